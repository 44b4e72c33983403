// C_WrapKey: a secret key's value encrypted under an RSA key. The wrap runs its own encrypt
// operation and always ends it before returning.
#include <string.h>

#include <vector>

#include "object/CP11ObjAttr.h"
#include "object/CP11ObjBase.h"
#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "p11/WrapTemplates.h"
#include "runtime/SecureBytes.h"

using namespace p11frame;

namespace {

// The attribute's 1-byte flag: CKR_OBJECT_HANDLE_INVALID when the object or attribute is
// missing, else *value set.
CK_RV FlagOf(CSlot* slot, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, bool* value) {
    CP11ObjBase* object = slot->GetObject(handle);
    CP11ObjAttr* attr = object == nullptr ? nullptr : object->GetAttr(type);
    if (attr == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    *value = attr->Length() > 0 && attr->BoolValue() != 0;
    return CKR_OK;
}

CK_RV CheckWrapRights(CSlot* slot, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey) {
    bool flag = false;
    CK_RV rv = FlagOf(slot, hWrappingKey, CKA_WRAP, &flag);
    if (rv != CKR_OK) return rv;
    if (!flag) return CKR_KEY_NOT_WRAPPABLE;
    if ((rv = FlagOf(slot, hKey, CKA_EXTRACTABLE, &flag)) != CKR_OK) return rv;
    if (!flag) return CKR_KEY_NOT_WRAPPABLE;
    if ((rv = FlagOf(slot, hKey, CKA_WRAP_WITH_TRUSTED, &flag)) != CKR_OK) return rv;
    if (flag) {
        bool trusted = false;
        if (FlagOf(slot, hWrappingKey, CKA_TRUSTED, &trusted) != CKR_OK || !trusted) {
            return CKR_OBJECT_HANDLE_INVALID;
        }
    }
    return CheckWrappingTemplate(slot, hWrappingKey, hKey);
}

// The key's class and value, through the object's own attribute read (which refuses the value
// of a sensitive or non-extractable key).
CK_RV ReadSecretValue(CSlot* slot, CK_OBJECT_HANDLE hKey, SecureBytes* value) {
    CP11ObjBase* key = slot->GetObject(hKey);
    if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    CK_RV rv = key->GetAttributeValue(tmpl, 2);
    if (rv != CKR_OK) return rv;
    if (tmpl[0].ulValueLen != sizeof(cls)) return CKR_ARGUMENTS_BAD;
    value->resize(tmpl[1].ulValueLen);
    tmpl[0].pValue = &cls;
    tmpl[1].pValue = value->data();
    rv = key->GetAttributeValue(tmpl, 2);
    if (rv != CKR_OK) return rv;
    return cls == CKO_SECRET_KEY ? CKR_OK : CKR_ARGUMENTS_BAD;
}

// Encrypts the whole value into our own buffer (which ends the operation in every case) and
// hands out the result by the usual length rules.
CK_RV EncryptToCaller(CSession& session, CSlot& slot, const SecureBytes& value, CK_BYTE_PTR pOut,
                      CK_ULONG_PTR pulOutLen) {
    CK_ULONG length = 0;
    CK_RV rv = session.Encrypt(slot, value.data(), value.size(), nullptr, &length);
    if (rv != CKR_OK) return rv;
    // Never an empty buffer: its null data would make a second length query, which keeps the
    // operation.
    SecureBytes wrapped;
    wrapped.resize(length != 0 ? length : 1);
    rv = session.Encrypt(slot, value.data(), value.size(), wrapped.data(), &length);
    if (rv != CKR_OK) return rv;
    if (pOut == nullptr) {
        *pulOutLen = length;
        return CKR_OK;
    }
    if (*pulOutLen < length) {
        *pulOutLen = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (length != 0) memcpy(pOut, wrapped.data(), length);
    *pulOutLen = length;
    return CKR_OK;
}

}  // namespace

namespace p11body {

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                CK_ULONG_PTR pulWrappedKeyLen) {
    if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
    SessionFrame frame;
    CK_RV rv = frame.Enter(hSession, kNeedsInit | kReadWrite | kCheckUpdate);
    if (rv != CKR_OK) return rv;
    const SessionTarget& target = frame.target;
    if (pMechanism->mechanism != CKM_RSA_PKCS && pMechanism->mechanism != CKM_RSA_X_509) {
        return CKR_MECHANISM_INVALID;
    }
    if ((rv = CheckWrapRights(target.slot, hWrappingKey, hKey)) != CKR_OK) return rv;
    SecureBytes value;
    if ((rv = ReadSecretValue(target.slot, hKey, &value)) != CKR_OK) return rv;
    CSession& session = *target.session;
    // A cipher operation the caller runs in this session is never taken over (encryption and
    // decryption share the session's cipher state).
    if (session.GetOperationFlags() & (CSession::OP_ENCRYPT | CSession::OP_DECRYPT)) {
        return CKR_OPERATION_ACTIVE;
    }
    rv = session.EncryptInit(*target.slot, pMechanism, hWrappingKey, CKA_WRAP);
    if (rv != CKR_OK) return rv;
    return EncryptToCaller(session, *target.slot, value, pWrappedKey, pulWrappedKeyLen);
}

}  // namespace p11body
