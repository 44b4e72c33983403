// Software digests.
#include "session/SessionDigest.h"

#include "crypto/DigestFactory.h"
#include "runtime/MessageLogger.h"
#include "session/OutputLength.h"

CK_RV SessionDigest::Init(const CK_MECHANISM* mechanism) {
    // Encryption, decryption or data may run beside a digest; with the DIGEST bit alone set, a
    // second Init is refused.
    const CK_ULONG others = m_flags.bits;
    if (others != 0 && (others & (OperationFlags::ENCRYPT | OperationFlags::DECRYPT |
                                  OperationFlags::DATA)) == 0) {
        return CKR_OPERATION_ACTIVE;
    }
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    // Cleared first, so an unknown mechanism leaves no digest and no DIGEST bit.
    End();
    HM_LOG_INFO("DigestInit->Mechanishm: 0x%lx", mechanism->mechanism);
    m_digest = MakeDigest(mechanism->mechanism);
    if (m_digest == nullptr) return CKR_MECHANISM_INVALID;
    m_digest->Init();
    m_flags.bits |= OperationFlags::DIGEST;
    return CKR_OK;
}

void SessionDigest::End() {
    m_digest.reset();
    m_flags.Clear(OperationFlags::DIGEST);
}

// Shared by Digest and Final, which passes no data; lengthQuery is set first so the caller sees it
// even when the arguments fail.
CK_RV SessionDigest::Once(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* digest,
                          CK_ULONG* digestLen, bool* lengthQuery) {
    *lengthQuery = digest == nullptr;
    if (digestLen == nullptr || (data == nullptr && dataLen != 0)) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    // The length is answered before hashing, so a query or short buffer consumes no data and a
    // retry starts from the same state.
    if (AnswerLength(m_digest->GetDigestLen(), digest, digestLen, &rv)) return rv;
    if (dataLen != 0) m_digest->Update(data, dataLen);
    m_digest->Final(digest);
    *digestLen = m_digest->GetDigestLen();
    return CKR_OK;
}

CK_RV SessionDigest::Digest(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* digest,
                            CK_ULONG* digestLen) {
    if (!Active()) return CKR_OPERATION_NOT_INITIALIZED;
    bool lengthQuery;
    const CK_RV rv = Once(data, dataLen, digest, digestLen, &lengthQuery);
    if (!KeepsOperation(rv, lengthQuery)) End();
    return rv;
}

CK_RV SessionDigest::Update(const CK_BYTE* part, CK_ULONG partLen) {
    if (!Active()) return CKR_OPERATION_NOT_INITIALIZED;
    // A bad part ends the operation, unlike a successful one.
    if (part == nullptr && partLen != 0) {
        End();
        return CKR_ARGUMENTS_BAD;
    }
    if (partLen != 0) m_digest->Update(part, partLen);
    return CKR_OK;
}

CK_RV SessionDigest::Final(CK_BYTE* digest, CK_ULONG* digestLen) {
    if (!Active()) return CKR_OPERATION_NOT_INITIALIZED;
    bool lengthQuery;
    const CK_RV rv = Once(nullptr, 0, digest, digestLen, &lengthQuery);
    if (!KeepsOperation(rv, lengthQuery)) End();
    return rv;
}
