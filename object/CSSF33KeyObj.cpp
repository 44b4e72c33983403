/*
 * Implements an SSF33 secret key whose cipher runs on the token. UpdateInternalKey checks the
 * mechanism against kMechs and copies a value of exactly SSF33_KEY_LEN into m_key. The shared Ecb
 * helper and the CBC methods each find the token and check the login before sending m_key,
 * SSF33_ALG_CODE and the data to the token. The destructor wipes m_key.
 */
#include "object/CSSF33KeyObj.h"

#include <strings.h>

#include <cstring>

#include "runtime/SecureBytes.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "token/CTokenBase.h"

namespace {
// The ECB, CBC and CBC-with-padding mechanisms that this key accepts, checked by CheckMechanism.
constexpr CTokenCipherKeyObj::Mechanisms kMechs = {CKM_SSF33_ECB, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD};
}

CSSF33KeyObj::CSSF33KeyObj(CK_SLOT_ID slotId) : CTokenCipherKeyObj(slotId, "SSF33 Obj") {}

// The key bytes are overwritten before the object's memory is released.
CSSF33KeyObj::~CSSF33KeyObj() { SecureWipe(m_key, sizeof(m_key)); }

CK_RV CSSF33KeyObj::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    CTokenBase* token = FindToken();
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    const CP11ObjAttr* value = nullptr;
    const CK_RV rv = CheckMechanism(token, kMechs, mechanism, &value);
    if (rv != CKR_OK) return rv;
    // No shorter form is accepted: any length other than SSF33_KEY_LEN gives CKR_KEY_SIZE_RANGE.
    if (value->Length() != SSF33_KEY_LEN) return CKR_KEY_SIZE_RANGE;
    // The length was just checked, so the copy fills exactly the bytes later sent to the token.
    std::memcpy(m_key, value->Value(), SSF33_KEY_LEN);
    return CKR_OK;
}

// Shared by both ECB directions; encrypt becomes the 1/0 flag for the token.
CK_RV CSSF33KeyObj::Ecb(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt) {
    CTokenBase* token = FindToken();
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    const CK_RV rv = CheckLogin();
    if (rv != CKR_OK) return rv;
    // Neither direction checks for whole blocks here, so the length goes to the token as given.
    return token->SSF33EcbCrypt(SSF33_ALG_CODE, m_key, SSF33_KEY_LEN, in, out, length,
                                encrypt ? 1 : 0, 1);
}

CK_RV CSSF33KeyObj::ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    HM_FUNC_TRACE("ecb_Encrypt");
    return Ecb(in, out, length, true);
}

CK_RV CSSF33KeyObj::ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    HM_FUNC_TRACE("ecb_Decrypt");
    return Ecb(in, out, length, false);
}

// Follows the same steps as Ecb: token lookup, then login, then the token's CBC entry with the
// caller's IV.
CK_RV CSSF33KeyObj::cbc_Encrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    CTokenBase* token = FindToken();
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    const CK_RV rv = CheckLogin();
    if (rv != CKR_OK) return rv;
    return token->SSF33CbcEncrypt(SSF33_ALG_CODE, m_key, SSF33_KEY_LEN, iv, in, out, length);
}

CK_RV CSSF33KeyObj::cbc_Decrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    CTokenBase* token = FindToken();
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    const CK_RV rv = CheckLogin();
    if (rv != CKR_OK) return rv;
    return token->SSF33CbcDecrypt(SSF33_ALG_CODE, m_key, SSF33_KEY_LEN, iv, in, out, length);
}
