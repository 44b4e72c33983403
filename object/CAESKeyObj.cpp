/*
 * An AES key object. UpdateInternalKey checks the mechanism and its IV, then loads CKA_VALUE into
 * m_aes; SetKey loads raw bytes instead. Either one sets m_keyReady, which every cipher call
 * checks first, so a call before any key is loaded answers CKR_KEY_HANDLE_INVALID. ECB splits the
 * data into blocks here, while CBC hands the whole run to m_aes.
 */
#include "object/CAESKeyObj.h"

namespace {
constexpr CK_ULONG kBlock = 16;
}

CAESKeyObj::CAESKeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) { m_strTypeName = "AES Object"; }

CK_RV CAESKeyObj::InitDefaultAttrs() { return AddSecretKeyDefaults(CKK_AES); }

CK_RV CAESKeyObj::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    switch (mechanism->mechanism) {
        case CKM_AES_ECB:
            break;
        case CKM_AES_CBC:
        case CKM_AES_CBC_PAD:
            // CBC needs a 16-byte IV as its parameter. ECB takes none, and any other mechanism is
            // refused before the key is touched.
            if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != kBlock) {
                return CKR_MECHANISM_INVALID;
            }
            break;
        default:
            return CKR_MECHANISM_INVALID;
    }
    CK_RV rv;
    const CP11ObjAttr* value = KeyValue(1, &rv);
    if (value == nullptr) return rv;
    // m_aes.SetKey judges the key length: a nonzero answer clears m_keyReady and becomes
    // CKR_KEY_SIZE_RANGE.
    m_keyReady = m_aes.SetKey(value->Value(), value->Length()) == 0;
    return m_keyReady ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

CK_RV CAESKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* size) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    *size = kBlock;
    return CKR_OK;
}

CK_RV CAESKeyObj::SetKey(const CK_BYTE* key, CK_ULONG length) {
    if (key == nullptr || length != 16) return CKR_ATTRIBUTE_VALUE_INVALID;
    m_keyReady = m_aes.SetKey(key, length) == 0;
    return m_keyReady ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV CAESKeyObj::Ecb(bool encrypt, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    if (!m_keyReady) return CKR_KEY_HANDLE_INVALID;
    // Only whole 16-byte blocks are accepted: 48 bytes run three blocks, while 40 bytes fail with
    // nothing written. A zero length succeeds even with null buffers.
    if (length % kBlock != 0) return CKR_DATA_LEN_RANGE;
    if (length != 0 && (in == nullptr || out == nullptr)) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG off = 0; off < length; off += kBlock)
        m_aes.EcbBlock(encrypt, in + off, out + off);
    return CKR_OK;
}

CK_RV CAESKeyObj::ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return Ecb(true, in, out, length);
}
CK_RV CAESKeyObj::ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    return Ecb(false, in, out, length);
}
CK_RV CAESKeyObj::cbc_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    if (!m_keyReady) return CKR_KEY_HANDLE_INVALID;
    if (iv == nullptr) return CKR_ARGUMENTS_BAD;
    // Any nonzero engine result is reported as CKR_DATA_LEN_RANGE; the length is not checked here
    // before the call.
    return m_aes.Cbc(true, length, iv, in, out) == 0 ? CKR_OK : CKR_DATA_LEN_RANGE;
}
CK_RV CAESKeyObj::cbc_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    if (!m_keyReady) return CKR_KEY_HANDLE_INVALID;
    if (iv == nullptr) return CKR_ARGUMENTS_BAD;
    return m_aes.Cbc(false, length, iv, in, out) == 0 ? CKR_OK : CKR_DATA_LEN_RANGE;
}
