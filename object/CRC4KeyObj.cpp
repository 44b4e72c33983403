/*
 * Implements the RC4 secret key. UpdateInternalKey runs the key setup from CKA_VALUE into the
 * object, and each operation then advances its own CRC4Stream copy through the static Crypt, so
 * the object keeps only setup state.
 */
#include "object/CRC4KeyObj.h"

CRC4KeyObj::CRC4KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) { m_strTypeName = "RC4 Object"; }

CK_RV CRC4KeyObj::InitDefaultAttrs() { return AddSecretKeyDefaults(CKK_RC4); }

CK_RV CRC4KeyObj::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    // Only a null mechanism is refused; its type and parameter are never read.
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    const CP11ObjAttr* value = KeyValue(1, &rv);
    if (value == nullptr) return rv;
    m_setup.SetKey(value->Value(), value->Length());
    return CKR_OK;
}

// RC4 is a stream cipher, so a block of 1 makes every length a whole number of blocks.
CK_RV CRC4KeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* size) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    *size = 1;
    return CKR_OK;
}

CK_RV CRC4KeyObj::Crypt(CRC4Stream& stream, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    // A zero-length call needs no buffers and goes straight to the stream.
    if (length != 0 && (in == nullptr || out == nullptr)) return CKR_ARGUMENTS_BAD;
    stream.Crypt(in, out, length);
    return CKR_OK;
}
