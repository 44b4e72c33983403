/*
 * Implements an SCB2 secret key whose cipher runs on the token. UpdateInternalKey checks the
 * mechanism against kMechs through CheckMechanism and keeps a zero-padded copy of the value in
 * m_key. Each block operation finds the token and checks the login, then sends m_key with
 * SCB2_KEY_LEN and SCB2_ALG_CODE to the token. The key therefore used is whatever the last
 * successful UpdateInternalKey stored, and the destructor wipes it.
 */
#include "object/CSCB2KeyObj.h"

#include <strings.h>

#include <cstring>

#include "runtime/SecureBytes.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "token/CTokenBase.h"

namespace {
// The ECB, CBC and CBC-with-padding mechanisms that this key accepts; CheckMechanism matches the
// request against them.
constexpr CTokenCipherKeyObj::Mechanisms kMechs = {CKM_SCB2_ECB, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD};
}

CSCB2KeyObj::CSCB2KeyObj(CK_SLOT_ID slotId) : CTokenCipherKeyObj(slotId, "SCB2 Obj") {}

// The key bytes are overwritten before the object's memory is released.
CSCB2KeyObj::~CSCB2KeyObj() { SecureWipe(m_key, sizeof(m_key)); }

CK_RV CSCB2KeyObj::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    CTokenBase* token = FindToken();
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    const CP11ObjAttr* value = nullptr;
    const CK_RV rv = CheckMechanism(token, kMechs, mechanism, &value);
    if (rv != CKR_OK) return rv;
    // A full SCB2_KEY_LEN value and one of half that length are both accepted; any other length
    // gives CKR_MECHANISM_PARAM_INVALID.
    if (value->Length() != SCB2_KEY_LEN && value->Length() != SCB2_KEY_LEN / 2) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // Zeroing all of m_key first makes a half-length key act as its bytes followed by zeros,
    // because the token is always given SCB2_KEY_LEN bytes.
    std::memset(m_key, 0, sizeof(m_key));
    std::memcpy(m_key, value->Value(), value->Length());
    return CKR_OK;
}

CK_RV CSCB2KeyObj::ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    HM_FUNC_TRACE("ecb_Encrypt");
    // Encryption of no input or of a partial 16-byte block is refused before the token is asked.
    // For example, length 20 leaves 4 and fails with CKR_ARGUMENTS_BAD.
    if (length == 0 || length % 16 != 0) return CKR_ARGUMENTS_BAD;
    CTokenBase* token = FindToken();
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    // The login check follows the token lookup, so a missing token reports CKR_DEVICE_REMOVED
    // first.
    const CK_RV rv = CheckLogin();
    if (rv != CKR_OK) return rv;
    // The flag before the last is 1 for encryption; ecb_Decrypt passes 0 in the same place.
    return token->SCB2EcbCrypt(SCB2_ALG_CODE, m_key, SCB2_KEY_LEN, in, out, length, 1, 1);
}

CK_RV CSCB2KeyObj::ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    HM_FUNC_TRACE("ecb_Decrypt");
    CTokenBase* token = FindToken();
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    const CK_RV rv = CheckLogin();
    if (rv != CKR_OK) return rv;
    // Decryption sends any length to the token without a block check; the token's result code is
    // returned as is.
    return token->SCB2EcbCrypt(SCB2_ALG_CODE, m_key, SCB2_KEY_LEN, in, out, length, 0, 1);
}

CK_RV CSCB2KeyObj::cbc_Encrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    HM_FUNC_TRACE("cbc_Encrypt");
    CTokenBase* token = FindToken();
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    const CK_RV rv = CheckLogin();
    if (rv != CKR_OK) return rv;
    // The IV buffer goes to the token as given, and the token's result code is returned unchanged.
    return token->SCB2CbcEncrypt(SCB2_ALG_CODE, m_key, SCB2_KEY_LEN, iv, in, out, length);
}

CK_RV CSCB2KeyObj::cbc_Decrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    HM_FUNC_TRACE("cbc_Decrypt");
    CTokenBase* token = FindToken();
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    const CK_RV rv = CheckLogin();
    if (rv != CKR_OK) return rv;
    return token->SCB2CbcDecrypt(SCB2_ALG_CODE, m_key, SCB2_KEY_LEN, iv, in, out, length);
}
