// RSA verification in software with the public key object.
#include "session/SessionVerify.h"
#include "crypto/CDigestObj.h"
#include "crypto/DigestFactory.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "runtime/MessageLogger.h"
#include "session/CSession.h"
#include "session/FinishDigestInfo.h"
#include "slot/CSlot.h"

namespace {

// A mechanism counts as hash-with-RSA exactly when MakeSignDigest gives a digest object for it;
// the object made for the test is dropped at once.
bool IsHashVerify(CK_MECHANISM_TYPE m) { return MakeSignDigest(m) != nullptr; }

}  // namespace

// Looks the stored handle up again on every call, so a key deleted or a slot gone since Init
// answers CKR_KEY_HANDLE_INVALID; unlike signing, no login rule applies to a public key.
CP11Obj_RSAPubKey* SessionVerify::Key(const CSlot* slot, CK_RV* rv) const {
    CP11ObjBase* obj = slot != nullptr ? slot->GetObject(m_key) : nullptr;
    auto* key = IsOperationKey(obj) && obj->IsObjOfClass("RSA Public Key Object")
                    ? dynamic_cast<CP11Obj_RSAPubKey*>(obj)
                    : nullptr;
    *rv = key != nullptr ? CKR_OK : CKR_KEY_HANDLE_INVALID;
    return key;
}

// Resets everything Init sets, including the digest, so a later operation never sees parts hashed
// for this one.
void SessionVerify::End() {
    DropKey();
    m_flags.Clear(OperationFlags::VERIFY);
    m_mech.Assign(static_cast<const CK_MECHANISM*>(nullptr));
    m_digest.reset();
}

CK_RV SessionVerify::Init(CSlot* slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                          bool recover) {
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->GetObject(key);
    // Only public objects may verify; a private one is refused as an invalid handle, before the
    // token and operation checks.
    if (obj == nullptr || obj->IsPrivate()) return CKR_OBJECT_HANDLE_INVALID;
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || slot->GetToken() == nullptr) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    // A verify starts only when no operation flag is set, or when a DECRYPT or DATA flag is among
    // those set.
    if (m_flags.bits != 0 &&
        (m_flags.bits & (OperationFlags::DECRYPT | OperationFlags::DATA)) == 0) {
        return CKR_OPERATION_ACTIVE;
    }
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (recover && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    HM_LOG_INFO("%s->Mechanishm: 0x%lx", recover ? "VerifyRecoverInit" : "VerifyInit",
                mechanism->mechanism);
    // A hash-with-RSA operation gets its digest object here, where the mechanism is checked.
    const bool raw = mechanism->mechanism == CKM_RSA_PKCS || mechanism->mechanism == CKM_RSA_X_509;
    std::unique_ptr<CDigestObj> digest;
    // With recovery only CKM_RSA_PKCS and CKM_RSA_X_509 pass; without it a non-raw mechanism must
    // map to a digest, e.g. CKM_SHA256_RSA_PKCS with recover is CKR_MECHANISM_INVALID.
    if (!raw && (recover || (digest = MakeSignDigest(mechanism->mechanism)) == nullptr)) {
        return CKR_MECHANISM_INVALID;
    }
    auto* pub = obj->IsObjOfClass("RSA Public Key Object") ? dynamic_cast<CP11Obj_RSAPubKey*>(obj)
                                                           : nullptr;
    if (pub == nullptr) return CKR_KEY_HANDLE_INVALID;
    const CP11ObjAttr* n = obj->GetAttr(CKA_MODULUS);
    const CP11ObjAttr* e = obj->GetAttr(CKA_PUBLIC_EXPONENT);
    if (n == nullptr || e == nullptr) return CKR_GENERAL_ERROR;
    // Recovery loads the modulus and exponent into the key object; either setter returning zero
    // fails the start.
    if (recover && (pub->SetModulus(n) == 0 || pub->SetPublicExponent(e) == 0)) {
        return CKR_GENERAL_ERROR;
    }
    CK_RV rv = CSession::CheckKeyUsage(obj, recover ? CKA_VERIFY_RECOVER : CKA_VERIFY);
    if (rv != CKR_OK) return rv;
    ByteBlob copy;
    if ((rv = copy.Assign(mechanism)) != CKR_OK) return rv;
    // End runs only after every check and the mechanism copy succeed, so a refused Init leaves a
    // running verify untouched.
    End();
    if (digest != nullptr) digest->Init();
    m_digest = std::move(digest);
    m_mech.Swap(copy);
    TakeKey(key, *obj);
    m_flags.bits |= OperationFlags::VERIFY;
    return CKR_OK;
}

// The operation ends on every result, since a single verify has no output whose length could be
// queried.
CK_RV SessionVerify::Verify(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen,
                            const CK_BYTE* sig, CK_ULONG sigLen) {
    if (!Active()) return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = Once(slot, data, dataLen, sig, sigLen);
    End();
    return rv;
}

CK_RV SessionVerify::Once(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen,
                          const CK_BYTE* sig, CK_ULONG sigLen) {
    if (sig == nullptr || (data == nullptr && dataLen != 0)) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    CP11Obj_RSAPubKey* key = Key(slot, &rv);
    if (key == nullptr) return rv;
    const CK_MECHANISM_TYPE mech = m_mech.tag;
    // The digest object made at the start doubles as the mechanism check.
    const bool raw = mech == CKM_RSA_PKCS || mech == CKM_RSA_X_509;
    // Takes over the digest made at Init; it is made afresh only when none is stored.
    std::unique_ptr<CDigestObj> digest = raw ? nullptr : std::move(m_digest);
    if (!raw && digest == nullptr) digest = MakeSignDigest(mech);
    if (!raw && digest == nullptr) return CKR_MECHANISM_INVALID;
    // The signature must be exactly the modulus length, e.g. 256 bytes for a 2048-bit key, before
    // any mechanism branch runs.
    if (sigLen != key->GetModulusLen()) return CKR_SIGNATURE_LEN_RANGE;
    if (mech == CKM_RSA_PKCS) return key->Verify_Pad_PKCS(sig, sigLen, data, dataLen);
    if (mech == CKM_RSA_X_509) return key->Verify_Pad_None(sig, sigLen, data, dataLen);
    // Re-initialising drops anything Update fed in before, so the single-part verify hashes only
    // this data.
    digest->Init();
    if (dataLen != 0) digest->Update(data, dataLen);
    std::vector<CK_BYTE> digestInfo;
    CK_ULONG offset;
    if ((rv = FinishDigestInfo(&digest, mech, &digestInfo, &offset)) != CKR_OK) return rv;
    // The whole DigestInfo is compared; the offset FinishDigestInfo returns is not used here.
    return key->Verify_Pad_PKCS(sig, sigLen, digestInfo.data(), digestInfo.size());
}

CK_RV SessionVerify::Update(const CSlot* slot, const CK_BYTE* part, CK_ULONG partLen) {
    return UpdateCall(this, [&] { return UpdateStep(slot, part, partLen); });
}

// The key is looked up on each part, so a key removed mid-operation fails at the next update.
CK_RV SessionVerify::UpdateStep(const CSlot* slot, const CK_BYTE* part, CK_ULONG partLen) {
    if (part == nullptr && partLen != 0) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    if (Key(slot, &rv) == nullptr) return rv;
    return HashPart(&m_digest, part, partLen);
}

// Like Verify, ends the operation whatever FinalStep answers.
CK_RV SessionVerify::Final(const CSlot* slot, const CK_BYTE* sig, CK_ULONG sigLen) {
    if (!Active()) return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = FinalStep(slot, sig, sigLen);
    End();
    return rv;
}

CK_RV SessionVerify::FinalStep(const CSlot* slot, const CK_BYTE* sig, CK_ULONG sigLen) {
    if (sig == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    CP11Obj_RSAPubKey* key = Key(slot, &rv);
    if (key == nullptr) return rv;
    const CK_MECHANISM_TYPE mech = m_mech.tag;
    // Multi-part verify needs a hash mechanism; an operation started with CKM_RSA_PKCS or
    // CKM_RSA_X_509 fails here.
    if (!IsHashVerify(mech)) return CKR_MECHANISM_INVALID;
    if (sigLen != key->GetModulusLen()) return CKR_SIGNATURE_LEN_RANGE;
    std::vector<CK_BYTE> digestInfo;
    CK_ULONG offset;
    if ((rv = FinishDigestInfo(&m_digest, mech, &digestInfo, &offset)) != CKR_OK) return rv;
    return key->Verify_Pad_PKCS(sig, sigLen, digestInfo.data(), digestInfo.size());
}

CK_RV SessionVerify::Recover(const CSlot* slot, const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* data,
                             CK_ULONG* dataLen) {
    if (!Active()) return CKR_OPERATION_NOT_INITIALIZED;
    bool lengthQuery = false;
    // A null data buffer marks a length query; KeepsOperation decides from that and the result
    // whether the operation survives.
    const CK_RV rv = RecoverStep(slot, sig, sigLen, data, dataLen, &lengthQuery);
    if (!KeepsOperation(rv, lengthQuery)) End();
    return rv;
}

CK_RV SessionVerify::RecoverStep(const CSlot* slot, const CK_BYTE* sig, CK_ULONG sigLen,
                                 CK_BYTE* data, CK_ULONG* dataLen, bool* lengthQuery) {
    if (sig == nullptr || dataLen == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    CP11Obj_RSAPubKey* key = Key(slot, &rv);
    if (key == nullptr) return rv;
    if (sigLen != key->GetModulusLen()) return CKR_SIGNATURE_LEN_RANGE;
    *lengthQuery = data == nullptr;
    // A plain verify started with a hash mechanism is also active here and lands in the default
    // branch.
    switch (m_mech.tag) {
        case CKM_RSA_PKCS:
            return key->VerifyRecover_Pad_PKCS(sig, sigLen, data, dataLen);
        case CKM_RSA_X_509:
            return key->VerifyRecover_Pad_None(sig, sigLen, data, dataLen);
        default:
            return CKR_MECHANISM_INVALID;
    }
}
