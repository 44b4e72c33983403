// C_UnwrapKey: with CKM_RSA_X_509 or CKM_RSA_PKCS a wrapped secret-key value is decrypted and
// the key created with it; with CKM_SM2_CRYPT an SM2 key pair arrives in a fixed envelope
// (Sm2KeyImport). Anything created is destroyed again when a later step fails.
#include "object/SecretKeyKinds.h"
#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "p11/Sm2KeyImport.h"
#include "p11/WrapTemplates.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/SlotObjectFactory.h"

using namespace p11frame;

namespace {

// The value length a secret-key template asks for: CKA_VALUE_LEN, else what the key type fixes.
CK_RV RequiredValueLength(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ULONG* length) {
    const CK_ATTRIBUTE* attr = nullptr;
    if (FindAttributeInTemplate(tmpl, count, CKA_VALUE_LEN, &attr) == CKR_OK) {
        if (attr->pValue == nullptr || attr->ulValueLen != sizeof(CK_ULONG)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        *length = *static_cast<const CK_ULONG*>(attr->pValue);
        return *length == 0 ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
    }
    if (FindAttributeInTemplate(tmpl, count, CKA_KEY_TYPE, &attr) != CKR_OK ||
        attr->pValue == nullptr || attr->ulValueLen != sizeof(CK_KEY_TYPE)) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    struct Fixed {
        CK_KEY_TYPE type;
        CK_ULONG length;
    };
    static const Fixed kFixed[] = {{CKK_DES, 8},          {CKK_DES2, 16},      {CKK_DES3, 24},
                                   {CKK_SSF33, SSF33_KEY_LEN}, {CKK_SCB2, SCB2_KEY_LEN}};
    for (const Fixed& f : kFixed) {
        if (f.type == *static_cast<const CK_KEY_TYPE*>(attr->pValue)) {
            *length = f.length;
            return CKR_OK;
        }
    }
    return CKR_TEMPLATE_INCOMPLETE;
}

}  // namespace

CK_RV DecryptWithUnwrapKey(const SessionTarget& target, CK_MECHANISM_PTR mechanism,
                           CK_OBJECT_HANDLE key, const CK_BYTE* in, CK_ULONG inLength,
                           SecureBytes* out) {
    CSession& session = *target.session;
    CSlot& slot = *target.slot;
    // The caller's own cipher operation in this session is never taken over.
    if (session.GetOperationFlags() & (CSession::OP_ENCRYPT | CSession::OP_DECRYPT)) {
        return CKR_OPERATION_ACTIVE;
    }
    CK_RV rv = session.DecryptInit(slot, mechanism, key, CKA_UNWRAP);
    if (rv != CKR_OK) return rv;
    CK_ULONG length = 0;
    if ((rv = session.Decrypt(slot, in, inLength, nullptr, &length)) != CKR_OK) return rv;
    // Never an empty buffer: its null data would make a second length query, which keeps the
    // decryption and leaves nothing decrypted.
    out->resize(length != 0 ? length : 1);
    rv = session.Decrypt(slot, in, inLength, out->data(), &length);
    if (rv == CKR_OK) out->resize(length);
    return rv;
}

namespace {

CK_RV UnwrapSecretKey(const SessionTarget& target, CK_MECHANISM_PTR pMechanism,
                      CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                      CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR phKey) {
    SecureBytes plain;
    CK_RV rv = DecryptWithUnwrapKey(target, pMechanism, hUnwrappingKey, pWrappedKey,
                                    ulWrappedKeyLen, &plain);
    if (rv != CKR_OK) return rv;
    const CK_ATTRIBUTE* cls = nullptr;
    if (FindAttributeInTemplate(pTemplate, count, CKA_CLASS, &cls) != CKR_OK ||
        cls->pValue == nullptr || cls->ulValueLen != sizeof(CK_OBJECT_CLASS) ||
        *static_cast<const CK_OBJECT_CLASS*>(cls->pValue) != CKO_SECRET_KEY) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    const CK_ATTRIBUTE* given = nullptr;
    if (FindAttributeInTemplate(pTemplate, count, CKA_VALUE, &given) == CKR_OK) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    // A raw RSA decryption gives the modulus length: the value is its rightmost bytes.
    CK_ULONG offset = 0, length = plain.size();
    if (pMechanism->mechanism == CKM_RSA_X_509) {
        if ((rv = RequiredValueLength(pTemplate, count, &length)) != CKR_OK) return rv;
        if (length > plain.size()) return CKR_WRAPPED_KEY_INVALID;
        offset = plain.size() - length;
    } else {
        // The wrapped bytes are the value: one the key type cannot take is no wrapped key of it.
        CK_ULONG type = 0;
        if (SlotObjectFactory::TemplateULong(pTemplate, count, CKA_KEY_TYPE, &type) &&
            !SecretKeyValueFits(type, length)) {
            return CKR_WRAPPED_KEY_INVALID;
        }
    }
    std::vector<CK_ATTRIBUTE> full(pTemplate, pTemplate + count);
    full.push_back({CKA_VALUE, plain.data() + offset, length});
    SlotSessionRef ref = target.Ref();
    return target.slot->CreateObject(full.data(), full.size(), phKey, &ref);
}

}  // namespace

namespace p11body {

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                  CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey) {
    HM_FUNC_TRACE("_C_UnwrapKey");
    if (pMechanism == nullptr || phKey == nullptr || pWrappedKey == nullptr ||
        !TemplateReadable(pTemplate, ulAttributeCount)) {
        return CKR_ARGUMENTS_BAD;
    }
    *phKey = CK_INVALID_HANDLE;
    SessionFrame frame;
    CK_RV rv = frame.Enter(hSession, kNeedsInit | kReadWrite | kCheckUpdate);
    if (rv != CKR_OK) return rv;
    const SessionTarget& target = frame.target;

    CreatedObjects created(target);
    switch (pMechanism->mechanism) {
        case CKM_RSA_X_509:
        case CKM_RSA_PKCS:
            rv = UnwrapSecretKey(target, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                                 pTemplate, ulAttributeCount, phKey);
            if (*phKey != CK_INVALID_HANDLE) created.Add(*phKey);
            break;
        case CKM_SM2_CRYPT:
            rv = ImportSm2KeyPair(target, pMechanism, hUnwrappingKey, pWrappedKey,
                                  ulWrappedKeyLen, pTemplate, ulAttributeCount, &created, phKey);
            break;
        default:
            return CKR_MECHANISM_INVALID;
    }
    if (rv == CKR_OK) rv = CheckUnwrappingTemplate(target.slot, hUnwrappingKey, *phKey);
    if (rv != CKR_OK) {
        created.DestroyAll();
        *phKey = CK_INVALID_HANDLE;
        return rv;
    }
    if (pMechanism->mechanism == CKM_SM2_CRYPT) {
        RemoveOldExchangeObjects(target, hUnwrappingKey, created.Handles());
    }
    created.Keep();
    return CKR_OK;
}

}  // namespace p11body
