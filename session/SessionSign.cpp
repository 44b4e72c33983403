// Signing with RSA and SM2 private keys: single-part, multi-part (transaction XML shown on the
// token), and signing with recovery.
#include <cstring>

#include "crypto/CDigestObj.h"
#include "crypto/DigestFactory.h"
#include "crypto/DigestInfo.h"
#include "crypto/SM2Z.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/pkcs11_vendor.h"
#include "session/CSession.h"
#include "session/FinishDigestInfo.h"
#include "session/KeyUseFailure.h"
#include "session/OutputLength.h"
#include "session/SessionSign.h"
#include "session/SignerPublicKey.h"
#include "slot/CSlot.h"
#include "token/CTokenBase.h"

namespace {

constexpr CK_ULONG kSm2SignatureLen = 64;
// The default user id of the SM2 signature standard.
const CK_BYTE kSm2DefaultId[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                   '1', '2', '3', '4', '5', '6', '7', '8'};

bool IsSm2Sign(CK_MECHANISM_TYPE m) {
    return m == CKM_SM2_SIGN_VERIFY || m == CKM_SM2_SM3_SIGN_VERIFY;
}
bool IsRsaSign(CK_MECHANISM_TYPE m) {
    return m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || MakeSignDigest(m) != nullptr;
}

bool IsXmlStart(const CK_BYTE* part, CK_ULONG len) {
    return len >= 5 && std::memcmp(part, "<?xml", 5) == 0;
}

// A transaction the token would have to sign without showing it is refused as invalid data;
// a broken exchange, a key gone and a token lock that could not be had answer as every key use
// does (KeyUseFailure); any other failure is a general error.
CK_RV SignFailure(CK_RV tokenResult) {
    return tokenResult == CKR_DATA_INVALID ? tokenResult
                                           : KeyUseFailure(tokenResult, CKR_GENERAL_ERROR);
}

// The slot and token checks of the sign data steps.
CK_RV CheckSignSlot(const CSlot* slot) {
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    return slot->IsTokenUsable() ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV SignRawX509(CP11Obj_RSAPrvKey* key, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                  CK_ULONG* sigLen, bool* lengthQuery) {
    const CK_ULONG n = key->GetModulusLen();
    if (n == 0) return CKR_KEY_SIZE_RANGE;
    CK_RV rv;
    *lengthQuery = sig == nullptr;
    if (AnswerLength(n, sig, sigLen, &rv)) return rv;
    if (dataLen > n) return CKR_DATA_LEN_RANGE;
    CK_RV tokenResult = CKR_OK;
    if (key->Sign_Pad_None(data, dataLen, sig, sigLen, &tokenResult)) return CKR_OK;
    return KeyUseFailure(tokenResult, CKR_SIGNATURE_INVALID);
}

// The bytes an SM2 signature covers: Z of the signer's public key, then the data. The point is
// the signer's own where it keeps one (a token key's is its key slot's, which the key check
// compares before the key is used), so a key whose public half went signs alone; else the
// point of its pair's public key. A key without either cannot sign.
CK_RV BuildSM2Message(const CSlot* slot, const CP11Obj_RSAPrvKey* key, const CK_BYTE* data,
                      CK_ULONG dataLen, SecureBytes* message) {
    const CP11ObjAttr* point = key->GetAttr(CKA_MODULUS);
    if (point == nullptr || point->Length() == 0) {
        const CP11ObjBase* pub = FindSignerPublicKey(slot, key, CKK_SM2);
        point = pub != nullptr ? pub->GetAttr(CKA_MODULUS) : nullptr;
    }
    if (point == nullptr || point->Length() < 65 || point->Value()[0] != 0x04) {
        HM_LOG_ERROR("getRSAPublicKey error: no public point for the SM2 key");
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    CK_BYTE z[32];
    CK_ULONG zLen = sizeof(z);
    CK_RV rv = ComputeSM2Z(point->Value(), point->Length(), kSm2DefaultId, sizeof(kSm2DefaultId), z,
                           &zLen);
    if (rv != CKR_OK) return rv;
    HM_LOG_HEX("ZZZZZZZZ", z, zLen);
    message->assign(z, z + zLen);
    message->insert(message->end(), data, data + dataLen);
    return CKR_OK;
}

}  // namespace

CK_RV SessionSign::LoginRule(const CSlot* slot, const CP11Obj_RSAPrvKey* key) const {
    if (!key->IsPrivate() || m_flags.contextLogin != 0) return CKR_OK;
    return slot != nullptr && slot->IsUserLoggedIn() ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CP11Obj_RSAPrvKey* SessionSign::Key(const CSlot* slot, CK_RV* rv) const {
    CP11ObjBase* obj = slot != nullptr ? slot->GetObject(m_key) : nullptr;
    auto* key = IsOperationKey(obj) && obj->IsObjOfClass("RSA Private Key Object")
                    ? dynamic_cast<CP11Obj_RSAPrvKey*>(obj)
                    : nullptr;
    if (key == nullptr) {
        *rv = CKR_KEY_HANDLE_INVALID;
        return nullptr;
    }
    *rv = LoginRule(slot, key);
    return *rv == CKR_OK ? key : nullptr;
}

void SessionSign::End() {
    DropKey();
    m_flags.Clear(OperationFlags::SIGN);
    m_flags.contextLogin = 0;
    m_mech.Assign(static_cast<const CK_MECHANISM*>(nullptr));
    m_digest.reset();
    m_txData = SecureBytes();  // releasing the storage wipes it
    m_txFlag = 0;
}

CK_RV SessionSign::Init(CSlot* slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                        bool recover) {
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->GetObject(key);
    if (obj == nullptr || !obj->IsPrivate()) return CKR_OBJECT_HANDLE_INVALID;
    if (!slot->IsTokenUsable()) return CKR_TOKEN_NOT_PRESENT;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (recover && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    if (m_flags.bits != 0 && (m_flags.bits & OperationFlags::ENCRYPT) == 0) {
        return CKR_OPERATION_ACTIVE;
    }
    HM_LOG_INFO("%s->Mechanishm: 0x%lx", recover ? "SignRecoverInit" : "SignInit",
                mechanism->mechanism);
    const CK_MECHANISM_TYPE mech = mechanism->mechanism;
    const bool sm2 = !recover && IsSm2Sign(mech);
    const bool rsa = recover ? (mech == CKM_RSA_PKCS || mech == CKM_RSA_X_509) : IsRsaSign(mech);
    if (!sm2 && !rsa) return CKR_MECHANISM_INVALID;
    // Both roads need a private-key object; SM2 also its key type.
    auto* prv = obj->IsObjOfClass("RSA Private Key Object") ? dynamic_cast<CP11Obj_RSAPrvKey*>(obj)
                                                            : nullptr;
    if (prv == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (sm2) {
        const CP11ObjAttr* type = obj->GetAttr(CKA_KEY_TYPE);
        if (type == nullptr || type->ULONGValue() != CKK_SM2) {
            HM_LOG_ERROR("pAttr->ULONGValue() = [%08X] != CKK_SM2 or CKK_SM2_WIN",
                         type != nullptr ? unsigned(type->ULONGValue()) : 0u);
            return CKR_KEY_HANDLE_INVALID;
        }
    }
    CK_RV rv = CSession::CheckKeyUsage(obj, recover ? CKA_SIGN_RECOVER : CKA_SIGN);
    if (rv != CKR_OK) return rv;
    if (recover && slot->GetToken()->IsHWMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN)) {
        if (!prv->IsOnToken()) return CKR_TEMPLATE_INCONSISTENT;
        prv->SetKeyIndex(prv->GetKeyIndex());
    } else if (recover && (rv = prv->UpdateInternalKey(mechanism)) != CKR_OK) {
        return rv;
    }
    ByteBlob copy;
    if ((rv = copy.Assign(mechanism)) != CKR_OK) return rv;
    End();
    m_mech.Swap(copy);
    TakeKey(key, *obj);
    m_flags.bits |= OperationFlags::SIGN;
    return CKR_OK;
}

CK_RV SessionSign::Sign(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                        CK_ULONG* sigLen, bool wholeMessage) {
    HM_FUNC_TRACE("CP11Session_Sign");
    if (!Active()) return CKR_OPERATION_NOT_INITIALIZED;
    bool lengthQuery = false;
    CK_RV rv = CheckSignSlot(slot);
    if (rv == CKR_OK) rv = Once(slot, data, dataLen, sig, sigLen, wholeMessage, &lengthQuery);
    // A token lock the call could not have (another user's set at its key, or its set removed)
    // kept it from the token, nothing sent: the operation stays as it was, so the same call
    // signs once the cause is gone. Every answer of the operation itself ends it as PKCS#11
    // says. (A final step keeps to that rule: its digest is spent by then.)
    if (!KeepsOperation(rv, lengthQuery) && rv != CKR_CANT_LOCK) End();
    return rv;
}

CK_RV SessionSign::Once(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                        CK_ULONG* sigLen, bool wholeMessage, bool* lengthQuery) {
    if (sigLen == nullptr || (data == nullptr && dataLen != 0)) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    CP11Obj_RSAPrvKey* key = Key(slot, &rv);
    if (key == nullptr) return rv;
    const CK_MECHANISM_TYPE mech = m_mech.tag;
    HM_LOG_INFO("-----Sign->Mechanishm: 0x%lx, %lu bytes", mech, dataLen);
    if (mech == CKM_RSA_X_509) return SignRawX509(key, data, dataLen, sig, sigLen, lengthQuery);
    const bool sm2 = IsSm2Sign(mech);
    if (!sm2 && mech != CKM_RSA_PKCS && MakeSignDigest(mech) == nullptr) {
        return CKR_MECHANISM_INVALID;
    }
    const CK_ULONG n = sm2 ? kSm2SignatureLen : key->GetModulusLen();
    if (n == 0) return CKR_KEY_SIZE_RANGE;
    *lengthQuery = sig == nullptr;
    if (AnswerLength(n, sig, sigLen, &rv)) return rv;
    CTokenBase* token = slot->GetToken();
    if (mech == CKM_RSA_PKCS && token != nullptr && token->IsHWMechanism(CKM_RSA_PKCS) &&
        dataLen > n) {
        return CKR_DATA_LEN_RANGE;
    }
    if (sm2 && data == nullptr) return CKR_DATA_INVALID;
    SecureBytes message;
    if (sm2 && (rv = BuildSM2Message(slot, key, data, dataLen, &message)) != CKR_OK) return rv;
    const CK_MECHANISM mechanism = m_mech.AsMechanism();
    const CK_BYTE* bytes = sm2 ? message.data() : data;
    const CK_ULONG length = sm2 ? CK_ULONG(message.size()) : dataLen;
    CK_RV tokenResult = CKR_OK;
    const bool ok =
        key->Sign_Pad_PKCS(&mechanism, bytes, length, sig, sigLen, wholeMessage, &tokenResult);
    HM_LOG_ERROR(ok ? "Session::Sign ok " : "Session::Sign error ");
    return ok ? CKR_OK : SignFailure(tokenResult);
}

CK_RV SessionSign::Update(const CSlot* slot, const CK_BYTE* part, CK_ULONG partLen) {
    return UpdateCall(this, [&] { return UpdateStep(slot, part, partLen); });
}

CK_RV SessionSign::UpdateStep(const CSlot* slot, const CK_BYTE* part, CK_ULONG partLen) {
    if (part == nullptr && partLen != 0) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    CP11Obj_RSAPrvKey* key = Key(slot, &rv);
    if (key == nullptr) return rv;
    if ((rv = HashPart(&m_digest, part, partLen)) != CKR_OK) return rv;
    if (IsXmlStart(part, partLen)) m_txFlag = 1;
    if (m_txFlag != 0) m_txData.insert(m_txData.end(), part, part + partLen);
    return CKR_OK;
}

CK_RV SessionSign::Final(const CSlot* slot, CK_BYTE* sig, CK_ULONG* sigLen) {
    if (!Active()) return CKR_OPERATION_NOT_INITIALIZED;
    bool lengthQuery = false;
    const CK_RV rv = FinalStep(slot, sig, sigLen, &lengthQuery);
    if (!KeepsOperation(rv, lengthQuery)) End();
    return rv;
}

CK_RV SessionSign::FinalStep(const CSlot* slot, CK_BYTE* sig, CK_ULONG* sigLen, bool* lengthQuery) {
    if (sigLen == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CheckSignSlot(slot);
    if (rv != CKR_OK) return rv;
    CP11Obj_RSAPrvKey* key = Key(slot, &rv);
    if (key == nullptr) return rv;
    const CK_MECHANISM_TYPE mech = m_mech.tag;
    if (MakeSignDigest(mech) == nullptr) return CKR_MECHANISM_INVALID;
    const CK_ULONG n = key->GetModulusLen();
    if (n == 0) return CKR_KEY_SIZE_RANGE;
    *lengthQuery = sig == nullptr;
    if (AnswerLength(n, sig, sigLen, &rv)) return rv;
    std::vector<CK_BYTE> digestInfo;
    CK_ULONG offset = 0;
    if ((rv = FinishDigestInfo(&m_digest, mech, &digestInfo, &offset)) != CKR_OK) return rv;
    const CK_MECHANISM mechanism = m_mech.AsMechanism();
    bool ok;
    CK_RV tokenResult = CKR_OK;
    if (m_txFlag != 0) {
        ok = key->Sign_Pad_PKCS(&mechanism, m_txData.data(), m_txData.size(), sig, sigLen, true,
                                &tokenResult);
    } else {
        // MD2 goes as the whole DigestInfo; the others as the bare digest.
        const CK_ULONG skip = mech == CKM_MD2_RSA_PKCS ? 0 : offset;
        ok = key->Sign_Pad_PKCS(&mechanism, digestInfo.data() + skip, digestInfo.size() - skip, sig,
                                sigLen, false, &tokenResult);
        // Only a key gone and a broken exchange are told apart on this path; any other failure
        // stays a general error.
        tokenResult = KeyUseFailure(tokenResult, CKR_OK);
    }
    return ok ? CKR_OK : SignFailure(tokenResult);
}

CK_RV SessionSign::Recover(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                           CK_ULONG* sigLen) {
    HM_FUNC_TRACE("CP11Session_Sign");
    if (!Active()) return CKR_OPERATION_NOT_INITIALIZED;
    bool lengthQuery = false;
    CK_RV rv = CheckSignSlot(slot);
    if (rv == CKR_OK) rv = RecoverStep(slot, data, dataLen, sig, sigLen, &lengthQuery);
    if (!KeepsOperation(rv, lengthQuery)) End();
    return rv;
}

CK_RV SessionSign::RecoverStep(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen,
                               CK_BYTE* sig, CK_ULONG* sigLen, bool* lengthQuery) {
    if (sigLen == nullptr || (data == nullptr && dataLen != 0)) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    CP11Obj_RSAPrvKey* key = Key(slot, &rv);
    if (key == nullptr) return rv;
    const CK_MECHANISM_TYPE mech = m_mech.tag;
    if (mech == CKM_RSA_X_509) return SignRawX509(key, data, dataLen, sig, sigLen, lengthQuery);
    if (mech != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
    const CK_ULONG n = key->GetModulusLen();
    if (n == 0) return CKR_KEY_SIZE_RANGE;
    CTokenBase* token = slot->GetToken();
    const CK_ULONG limit = token != nullptr && token->IsHWMechanism(CKM_RSA_PKCS) ? n : n - 3;
    *lengthQuery = sig == nullptr;
    if (AnswerLength(n, sig, sigLen, &rv)) return rv;
    if (dataLen > limit) return CKR_DATA_LEN_RANGE;
    const CK_MECHANISM mechanism = m_mech.AsMechanism();
    CK_RV tokenResult = CKR_OK;
    if (key->Sign_Pad_PKCS(&mechanism, data, dataLen, sig, sigLen, true, &tokenResult)) return CKR_OK;
    return KeyUseFailure(tokenResult, CKR_GENERAL_ERROR);
}
