/*
 * Implements the keys whose cipher runs on the token. One constant Params row per cipher holds
 * what differs between them: the label, the key type, the mechanisms, the algorithm code, the
 * accepted key lengths, the length error, the ECB block rule and the CTokenBase entry points.
 * UpdateInternalKey checks the mechanism and stores the padded key. Each ECB or CBC call gets the
 * token through TokenForOperation and calls the row's member-function pointer with the row's
 * algorithm code and key length.
 */
#include "object/CTokenCipherKeyObj.h"

#include <cstring>

#include "object/CSlotContext.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11_vendor.h"
#include "token/CTokenBase.h"

// One row per cipher; m_params refers to a namespace-scope constant, so the row outlives every
// object.
struct CTokenCipherKeyObj::Params {
    const char* label;
    CK_KEY_TYPE keyType;
    Mechanisms mechs;
    CK_BYTE algorithmCode;  // passed to the token with every call
    CK_ULONG keyLength;
    // A value of this length is taken followed by zero bytes up to keyLength; 0: none is.
    CK_ULONG shortKeyLength;
    // Returned by UpdateInternalKey for a value of neither accepted length.
    CK_RV keyLengthError;
    // SCB2 refuses an ECB encryption of no or partial blocks before asking the token.
    bool ecbEncryptWholeBlocks;
    // ECB entry: algorithm code, key, key length, input, output, length, then a direction flag and
    // a final flag.
    CK_RV (CTokenBase::*ecb)(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_BYTE*,
                             CK_ULONG, CK_BYTE, CK_BYTE);
    using CbcEntry = CK_RV (CTokenBase::*)(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_BYTE*,
                                           CK_BYTE*, CK_ULONG);
    CbcEntry cbcEncrypt;
    CbcEntry cbcDecrypt;
};

namespace {

using Params = CTokenCipherKeyObj::Params;

// SSF33 row: no short key, wrong lengths give CKR_KEY_SIZE_RANGE, and ECB lengths are left to the
// token.
const Params kSsf33 = {"SSF33 Obj",
                       CKK_SSF33,
                       {CKM_SSF33_ECB, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD},
                       SSF33_ALG_CODE,
                       SSF33_KEY_LEN,
                       0,
                       CKR_KEY_SIZE_RANGE,
                       false,
                       &CTokenBase::SSF33EcbCrypt,
                       &CTokenBase::SSF33CbcEncrypt,
                       &CTokenBase::SSF33CbcDecrypt};

// SCB2 row: a half-length key is accepted, wrong lengths give CKR_MECHANISM_PARAM_INVALID, and ECB
// encryption needs whole 16-byte blocks.
const Params kScb2 = {"SCB2 Obj",
                      CKK_SCB2,
                      {CKM_SCB2_ECB, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD},
                      SCB2_ALG_CODE,
                      SCB2_KEY_LEN,
                      SCB2_KEY_LEN / 2,
                      CKR_MECHANISM_PARAM_INVALID,
                      true,
                      &CTokenBase::SCB2EcbCrypt,
                      &CTokenBase::SCB2CbcEncrypt,
                      &CTokenBase::SCB2CbcDecrypt};

// Any kind other than SCB2 selects the SSF33 row.
const Params& ParamsOf(TokenCipherKind kind) {
    return kind == TokenCipherKind::SCB2 ? kScb2 : kSsf33;
}

}  // namespace

CTokenCipherKeyObj::CTokenCipherKeyObj(CK_SLOT_ID slotId, TokenCipherKind kind)
    : CSecretKeyObj(slotId), m_params(ParamsOf(kind)) {
    // m_key must hold the longer key, because UpdateInternalKey zeroes and fills up to keyLength
    // bytes.
    static_assert(sizeof(m_key) >= SCB2_KEY_LEN && sizeof(m_key) >= SSF33_KEY_LEN,
                  "the key buffer holds either cipher's key");
    m_strTypeName = m_params.label;
}

CTokenCipherKeyObj::~CTokenCipherKeyObj() { SecureWipe(m_key, sizeof(m_key)); }

CK_RV CTokenCipherKeyObj::InitDefaultAttrs() { return AddSecretKeyDefaults(m_params.keyType); }

// Both ciphers report 16 bytes, whatever the mechanism.
CK_RV CTokenCipherKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* size) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    *size = 16;
    return CKR_OK;
}

CTokenBase* CTokenCipherKeyObj::FindToken() const {
    CSlotContext* slot = GetSlot();
    return slot != nullptr ? slot->GetToken() : nullptr;
}

CK_RV CTokenCipherKeyObj::CheckLogin() const {
    CSlotContext* slot = GetSlot();
    if (slot == nullptr) return CKR_DEVICE_REMOVED;
    // A key that is not private can be used without a login; a missing slot reports
    // CKR_DEVICE_REMOVED.
    return !slot->IsUserLoggedIn() && IsPrivate() ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
}

CK_RV CTokenCipherKeyObj::CheckMechanism(CTokenBase* token, const CK_MECHANISM* mechanism,
                                         const CP11ObjAttr** value) const {
    const Mechanisms& mechs = m_params.mechs;
    // The token's support for the cipher's ECB mechanism is checked first, so an unsupported
    // cipher gives CKR_MECHANISM_INVALID even for a null mechanism.
    if (!token->IsHWMechanism(mechs.ecb)) return CKR_MECHANISM_INVALID;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    if (type != mechs.ecb && type != mechs.cbc && type != mechs.cbcPad) {
        return CKR_MECHANISM_INVALID;
    }
    // The CBC forms need a 16-byte parameter. A missing or differently sized one gives
    // CKR_MECHANISM_INVALID, not a parameter error.
    if (type != mechs.ecb &&
        (mechanism->pParameter == nullptr || mechanism->ulParameterLen != 16)) {
        return CKR_MECHANISM_INVALID;
    }
    const CP11ObjAttr* attr = GetAttr(CKA_VALUE);
    // An empty value counts as missing; *value is set only on success.
    if (attr == nullptr || attr->Length() == 0) return CKR_TEMPLATE_INCOMPLETE;
    *value = attr;
    return CKR_OK;
}

CK_RV CTokenCipherKeyObj::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    CTokenBase* token = FindToken();
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    const CP11ObjAttr* value = nullptr;
    const CK_RV rv = CheckMechanism(token, mechanism, &value);
    if (rv != CKR_OK) return rv;
    const CK_ULONG length = value->Length();
    // Example: for SCB2, a value of SCB2_KEY_LEN/2 bytes passes through shortKeyLength. For SSF33,
    // shortKeyLength is 0, so only SSF33_KEY_LEN passes.
    if (length != m_params.keyLength &&
        (m_params.shortKeyLength == 0 || length != m_params.shortKeyLength)) {
        return m_params.keyLengthError;
    }
    // Zeroing the first keyLength bytes pads a short key, since the token always receives
    // keyLength bytes.
    std::memset(m_key, 0, m_params.keyLength);
    std::memcpy(m_key, value->Value(), length);
    return CKR_OK;
}

// The token lookup comes before the login check, so a missing token reports CKR_DEVICE_REMOVED
// rather than a login error.
CTokenBase* CTokenCipherKeyObj::TokenForOperation(CK_RV* rv) const {
    CTokenBase* token = FindToken();
    if (token == nullptr) {
        *rv = CKR_DEVICE_REMOVED;
        return nullptr;
    }
    *rv = CheckLogin();
    return *rv == CKR_OK ? token : nullptr;
}

CK_RV CTokenCipherKeyObj::Ecb(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt) {
    CK_RV rv = CKR_OK;
    CTokenBase* token = TokenForOperation(&rv);
    if (token == nullptr) return rv;
    // Calls the row's ECB entry on the token; encrypt becomes the 1/0 direction flag.
    return (token->*m_params.ecb)(m_params.algorithmCode, m_key, m_params.keyLength, in, out,
                                  length, encrypt ? 1 : 0, 1);
}

CK_RV CTokenCipherKeyObj::ecb_Encrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    HM_FUNC_TRACE("ecb_Encrypt");
    // Only SCB2 sets this rule. For example, length 20 leaves 4 and gives CKR_ARGUMENTS_BAD before
    // the token is asked.
    if (m_params.ecbEncryptWholeBlocks && (length == 0 || length % 16 != 0)) {
        return CKR_ARGUMENTS_BAD;
    }
    return Ecb(in, out, length, true);
}

CK_RV CTokenCipherKeyObj::ecb_Decrypt(const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
    HM_FUNC_TRACE("ecb_Decrypt");
    // Decryption applies no length rule for either cipher.
    return Ecb(in, out, length, false);
}

CK_RV CTokenCipherKeyObj::Cbc(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv,
                              bool encrypt) {
    CK_RV rv = CKR_OK;
    CTokenBase* token = TokenForOperation(&rv);
    if (token == nullptr) return rv;
    // Picks the row's encrypt or decrypt entry; the IV goes to the token as given.
    const auto entry = encrypt ? m_params.cbcEncrypt : m_params.cbcDecrypt;
    return (token->*entry)(m_params.algorithmCode, m_key, m_params.keyLength, iv, in, out, length);
}

CK_RV CTokenCipherKeyObj::cbc_Encrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    HM_FUNC_TRACE("cbc_Encrypt");
    return Cbc(in, out, length, iv, true);
}

CK_RV CTokenCipherKeyObj::cbc_Decrypt(CK_BYTE* in, CK_BYTE* out, CK_ULONG length, CK_BYTE* iv) {
    HM_FUNC_TRACE("cbc_Decrypt");
    return Cbc(in, out, length, iv, false);
}
