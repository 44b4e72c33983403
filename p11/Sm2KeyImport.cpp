/*
 * Decrypts the 192-byte body behind the envelope's three header bytes with the unwrapping key. It
 * tries the C1, C3, C2 order first, then the body as sent, and builds an SM2 key pair from the
 * result. The private key comes from the caller's template plus the point and scalar; the public
 * key comes from fixed attributes with the caller's label and ID. Each created handle goes into
 * CreatedObjects, whose destructor destroys them newest first unless Keep empties it.
 */
#include "p11/Sm2KeyImport.h"

#include <string.h>

#include <set>

#include "object/CP11AsymKeyObj.h"
#include "object/CP11ObjAttr.h"
#include "object/CP11ObjBase.h"
#include "p11/WrapTemplates.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"

using namespace p11frame;

namespace {

// 64 + 96 + 32 for the point, C2 and the 32-byte tail; with the 3 header bytes this makes the
// 195-byte envelope.
constexpr CK_ULONG kSm2BodySize = 192;
constexpr CK_ULONG kPointSize = 64;   // X then Y
constexpr CK_ULONG kC2Size = 96;
constexpr CK_ULONG kScalarSize = 32;

// A caller value copied for the public key: at most 100 bytes (refused, never cut); an absent
// attribute is 100 zero bytes.
CK_RV CallerValue(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                  std::vector<CK_BYTE>* value) {
    const CK_ATTRIBUTE* attr = nullptr;
    if (FindAttributeInTemplate(tmpl, count, type, &attr) != CKR_OK) {
        value->assign(kSm2CallerValueMax, 0);
        return CKR_OK;
    }
    // The length check comes first; a null pointer passes only with length zero, giving an empty
    // value.
    if (attr->ulValueLen > kSm2CallerValueMax) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (attr->pValue == nullptr && attr->ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto* bytes = static_cast<const CK_BYTE*>(attr->pValue);
    value->assign(bytes, bytes + attr->ulValueLen);
    return CKR_OK;
}

// C1 || C3 || C2 first (the order the token's decryption expects), then the body as it stands;
// not after an exchange that broke: the token may have carried the first out, and nothing more
// goes out after it.
CK_RV DecryptEnvelope(const SessionTarget& target, CK_MECHANISM_PTR mechanism,
                      CK_OBJECT_HANDLE key, const CK_BYTE* body, SecureBytes* plain) {
    CK_RV rv;
    {
        // Body bytes 0-63 stay at 0-63, bytes 160-191 move to 64-95 and bytes 64-159 to 96-191;
        // the block ends this copy before the second try.
        SecureArray<kSm2BodySize> reordered;
        memcpy(reordered.data(), body, kPointSize);
        memcpy(reordered.data() + kPointSize, body + kPointSize + kC2Size, kScalarSize);
        memcpy(reordered.data() + kPointSize + kScalarSize, body + kPointSize, kC2Size);
        rv = DecryptWithUnwrapKey(target, mechanism, key, reordered.data(), kSm2BodySize, plain);
    }
    if (rv != CKR_OK && rv != CKR_DEVICE_ERROR) {
        rv = DecryptWithUnwrapKey(target, mechanism, key, body, kSm2BodySize, plain);
    }
    if (rv != CKR_OK) {
        HM_LOG_ERROR("decrypt  error .");
        return rv;
    }
    // At least 96 bytes are needed: 64 point bytes and a 32-byte scalar, both read by the import.
    return plain->size() < kPointSize + kScalarSize ? CKR_WRAPPED_KEY_INVALID : CKR_OK;
}

bool ClassIs(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_CLASS a, CK_OBJECT_CLASS b) {
    const CK_ATTRIBUTE* cls = nullptr;
    // An absent class, a null value or a size other than CK_OBJECT_CLASS counts as no match.
    if (FindAttributeInTemplate(tmpl, count, CKA_CLASS, &cls) != CKR_OK ||
        cls->pValue == nullptr || cls->ulValueLen != sizeof(CK_OBJECT_CLASS)) {
        return false;
    }
    CK_OBJECT_CLASS value = *static_cast<const CK_OBJECT_CLASS*>(cls->pValue);
    return value == a || value == b;
}

}  // namespace

namespace {

// The unwrapping key's own public half shares its CKA_ID but must stay: signing with the
// unwrapping key takes Z from it. It is the key of the same token key slot or the same point.
bool IsHalfOf(const CP11ObjBase* obj, const CP11ObjBase* key) {
    const auto* a = dynamic_cast<const CP11AsymKeyObj*>(obj);
    const auto* b = dynamic_cast<const CP11AsymKeyObj*>(key);
    if (a == nullptr || b == nullptr) return false;
    // The token key index decides only when both objects are on the token and the key has an
    // index; otherwise equal, non-empty CKA_MODULUS bytes decide.
    if (a->IsOnToken() && b->IsOnToken() && b->GetKeyIndex() != CP11AsymKeyObj::kNoKeyIndex &&
        a->GetKeyIndex() == b->GetKeyIndex()) {
        return true;
    }
    const CP11ObjAttr* x = a->GetAttr(CKA_MODULUS);
    const CP11ObjAttr* y = b->GetAttr(CKA_MODULUS);
    return x != nullptr && y != nullptr && x->Length() != 0 && x->Length() == y->Length() &&
           memcmp(x->Value(), y->Value(), x->Length()) == 0;
}

}  // namespace

void RemoveOldExchangeObjects(const SessionTarget& target, CK_OBJECT_HANDLE hUnwrappingKey,
                              const std::vector<CK_OBJECT_HANDLE>& keep) {
    // The set holds the given handles, the unwrapping key and every object IsHalfOf matches; a
    // missing unwrapping key adds no halves.
    std::set<CK_OBJECT_HANDLE> kept(keep.begin(), keep.end());
    kept.insert(hUnwrappingKey);
    if (const CP11ObjBase* unwrapping = target.slot->GetObject(hUnwrappingKey)) {
        for (const auto& entry : target.slot->GetObjList()) {
            if (IsHalfOf(entry.second, unwrapping)) kept.insert(entry.first);
        }
    }
    // A failed delete is only logged; the import keeps its result.
    if (target.slot->DelExchangeKey(hUnwrappingKey, kept) != CKR_OK) {
        HM_LOG_ERROR("del ExchangeKey error ...");
    }
}

void CreatedObjects::DestroyAll() {
    SlotSessionRef ref = m_target.Ref();
    // Newest first: the public key, added last, is destroyed before its private key.
    for (auto it = m_handles.rbegin(); it != m_handles.rend(); ++it) {
        const CP11ObjBase* key = m_target.slot->GetObject(*it);
        // The key slot and point are read before the destroy, which removes the object they come
        // from.
        const CK_BYTE keySlot = CSlot::Sm2PrivateKeySlot(key);
        const CP11ObjAttr* point = key != nullptr ? key->GetAttr(CKA_MODULUS) : nullptr;
        const std::vector<CK_BYTE> pointBytes =
            point != nullptr ? std::vector<CK_BYTE>(point->Value(), point->Value() + point->Length())
                             : std::vector<CK_BYTE>();
        // A half left would be listed without its pair: a destroy that broke on the bus goes
        // once more.
        CK_RV rv = m_target.slot->DestroyObject(*it, &ref);
        if (rv == CKR_DEVICE_ERROR) rv = m_target.slot->DestroyObject(*it, &ref);
        if (rv == CKR_OK) {
            // The slot's key storage is wiped only after a successful destroy.
            m_target.slot->WipeUnusedSm2KeySlot(keySlot, pointBytes.data(), pointBytes.size());
        }
    }
    // Cleared even where destroys failed, so the destructor does not try them again.
    m_handles.clear();
}

CK_RV ImportSm2KeyPair(const SessionTarget& target, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hUnwrappingKey, const CK_BYTE* envelope,
                       CK_ULONG envelopeLength, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                       CreatedObjects* created, CK_OBJECT_HANDLE_PTR phKey) {
    HM_LOG_INFO("CKM_SM2 import encrypt/decrypt certificates 1");
    // Exactly 195 bytes: 3 header bytes and the 192-byte body.
    if (envelopeLength != kSm2EnvelopeSize) return CKR_WRAPPED_KEY_LEN_RANGE;
    if (envelope[0] != 0x04 || envelope[1] != 0x81 || envelope[2] != 0xC0) {
        HM_LOG_ERROR("the SM2 key envelope does not have the issuing authority's data style");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // The template's class must be CKO_PRIVATE_KEY or CKO_SECRET_KEY before anything is decrypted.
    if (!ClassIs(tmpl, count, CKO_PRIVATE_KEY, CKO_SECRET_KEY)) return CKR_TEMPLATE_INCOMPLETE;
    std::vector<CK_BYTE> label, id;
    CK_RV rv;
    // Label and ID are copied before the decryption, so a bad value fails with nothing created.
    if ((rv = CallerValue(tmpl, count, CKA_LABEL, &label)) != CKR_OK ||
        (rv = CallerValue(tmpl, count, CKA_ID, &id)) != CKR_OK) {
        return rv;
    }
    SecureBytes plain;
    if ((rv = DecryptEnvelope(target, pMechanism, hUnwrappingKey, envelope + 3, &plain)) != CKR_OK) {
        return rv;
    }
    // 65 bytes: 0x04, then X and Y from the first 64 plaintext bytes.
    CK_BYTE point[1 + kPointSize];
    point[0] = 0x04;
    memcpy(point + 1, plain.data(), kPointSize);
    // The caller's entries stay first; the point and the scalar at plaintext bytes 64-95 are
    // appended.
    std::vector<CK_ATTRIBUTE> prv(tmpl, tmpl + count);
    prv.push_back({CKA_MODULUS, point, sizeof(point)});
    prv.push_back({CKA_PRIVATE_EXPONENT, plain.data() + kPointSize, kScalarSize});
    SlotSessionRef ref = target.Ref();
    if ((rv = target.slot->CreateObject(prv.data(), prv.size(), phKey, &ref)) != CKR_OK) return rv;
    // Recorded at once, so a failed public key leaves the private key for CreatedObjects to
    // destroy.
    created->Add(*phKey);

    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_SM2;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // Label and ID are those CallerValue gave: 100 zero bytes each when the template lacks them.
    CK_ATTRIBUTE pub[] = {
        {CKA_CLASS, &pubClass, sizeof(pubClass)}, {CKA_TOKEN, &yes, 1},
        {CKA_PRIVATE, &no, 1},                    {CKA_LABEL, label.data(), label.size()},
        {CKA_ID, id.data(), id.size()},           {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
        {CKA_LOCAL, &no, 1},                      {CKA_VERIFY, &no, 1},
        {CKA_ENCRYPT, &yes, 1},                   {CKA_MODULUS, point, sizeof(point)},
    };
    // No key class holds CKA_SM2_CURVE_NAME: the public key goes without it (the curve is the
    // only one the token knows).
    HM_LOG_INFO("CreateObject ... public.");
    CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE;
    if ((rv = target.slot->CreateObject(pub, sizeof(pub) / sizeof(pub[0]), &hPublic, &ref)) != CKR_OK) {
        return rv;
    }
    created->Add(hPublic);
    return CKR_OK;
}
