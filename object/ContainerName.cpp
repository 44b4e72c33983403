/*
 * Derives CKA_CONTAINER_NAME for an object and stores it as a NUL-terminated string. The name is
 * either the label text, the label's bytes in upper-case hex, or the upper-case hex of a SHA-1
 * digest of the label. HasContainerName and CanMakeContainerName tell whether a name already
 * exists or could be made from the label.
 */
#include "object/ContainerName.h"

#include <cstdio>
#include <string>

#include "crypto/MbedCrypto.h"
#include "runtime/pkcs11_vendor.h"

namespace {

// Two digits per byte, high half first: the byte 0x3A gives "3A".
std::string UpperHex(const CK_BYTE* data, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * length + 1);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

}  // namespace

CK_RV SetHashedContainerName(CP11ObjBase& obj, const CK_BYTE* data, size_t length) {
    CK_BYTE digest[20];
    // SHA-1 yields 20 bytes, so the name is always 40 hex digits long.
    MbedDigest::Hash(MbedHashKind::SHA1, data, length, digest);
    const std::string name = UpperHex(digest, sizeof(digest));
    // The stored length counts the terminating NUL: 41 for a hashed name.
    return obj.SetAttr(CKA_CONTAINER_NAME, name.c_str(), CK_ULONG(name.size() + 1));
}

CK_RV SetHashedLabelContainerName(CP11ObjBase& obj) {
    const CP11ObjAttr* label = obj.GetAttr(CKA_LABEL);
    // A missing or empty label leaves the name unchanged and reports CKR_TEMPLATE_INCOMPLETE.
    if (label == nullptr || label->Length() == 0) return CKR_TEMPLATE_INCOMPLETE;
    // Copy first: the name is stored into the same object.
    const std::string bytes(reinterpret_cast<const char*>(label->Value()), label->Length());
    return SetHashedContainerName(obj, reinterpret_cast<const CK_BYTE*>(bytes.data()),
                                  bytes.size());
}

CK_RV SetLabelContainerName(CP11ObjBase& obj) {
    const CP11ObjAttr* label = obj.GetAttr(CKA_LABEL);
    if (label == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    // An empty label goes to SetHashedLabelContainerName, which also refuses it with
    // CKR_TEMPLATE_INCOMPLETE.
    if (label->Length() == 0) return SetHashedLabelContainerName(obj);
    std::string text(reinterpret_cast<const char*>(label->Value()), label->Length());
    // A label with an embedded NUL would end the stored string early, so its raw bytes are
    // hex-encoded instead: "A\0B" becomes "410042".
    if (text.find('\0') != std::string::npos) {
        text = UpperHex(label->Value(), label->Length());
    }
    return obj.SetAttr(CKA_CONTAINER_NAME, text.c_str(), CK_ULONG(text.size() + 1));
}

bool HasContainerName(const CP11ObjBase& obj) {
    const CP11ObjAttr* name = obj.GetAttr(CKA_CONTAINER_NAME);
    // The stored name includes its NUL, so a length of 1 is only a terminator and counts as no
    // name.
    return name != nullptr && name->Length() > 1;
}

bool CanMakeContainerName(const CP11ObjBase& obj) {
    const CP11ObjAttr* label = obj.GetAttr(CKA_LABEL);
    // True when a name already exists or the label is non-empty.
    return HasContainerName(obj) || (label != nullptr && label->Length() != 0);
}
