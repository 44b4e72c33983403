// Software digests.
#include "crypto/CDigestObj.h"
#include "crypto/DigestFactory.h"
#include "runtime/MessageLogger.h"
#include "session/CSession.h"
#include "session/OutputLength.h"

CK_RV CSession::DigestInit(const CK_MECHANISM* mechanism) {
    // Refused when some operation runs and none of the running bits is encryption, decryption or
    // operation data: OP_SIGN alone refuses, while no flags or OP_ENCRYPT allows the start.
    if (m_flags != 0 && (m_flags & (OP_ENCRYPT | OP_DECRYPT | OP_DATA)) == 0) {
        return CKR_OPERATION_ACTIVE;
    }
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    // Any earlier digest is dropped before the mechanism is looked up, so an unknown mechanism
    // leaves no digest running.
    EndDigest();
    HM_LOG_INFO("DigestInit->Mechanishm: 0x%lx", mechanism->mechanism);
    m_digest = MakeDigest(mechanism->mechanism);
    if (m_digest == nullptr) return CKR_MECHANISM_INVALID;
    m_digest->Init();
    m_flags |= OP_DIGEST;
    return CKR_OK;
}

void CSession::EndDigest() {
    m_digest.reset();
    m_flags &= ~static_cast<CK_ULONG>(OP_DIGEST);
}

// Shared by Digest and DigestFinal, with Final passing no data; lengthQuery tells the caller
// whether the output buffer was null.
CK_RV CSession::DigestOnce(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* digest,
                           CK_ULONG* digestLen, bool* lengthQuery) {
    *lengthQuery = digest == nullptr;
    if (digestLen == nullptr || (data == nullptr && dataLen != 0)) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    // When AnswerLength answers a null output or short buffer, nothing is hashed, so the digest
    // state stays intact for the real call.
    if (AnswerLength(m_digest->GetDigestLen(), digest, digestLen, &rv)) return rv;
    if (dataLen != 0) m_digest->Update(data, dataLen);
    m_digest->Final(digest);
    *digestLen = m_digest->GetDigestLen();
    return CKR_OK;
}

CK_RV CSession::Digest(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* digest,
                       CK_ULONG* digestLen) {
    if (m_digest == nullptr || (m_flags & OP_DIGEST) == 0) return CKR_OPERATION_NOT_INITIALIZED;
    bool lengthQuery;
    const CK_RV rv = DigestOnce(data, dataLen, digest, digestLen, &lengthQuery);
    // KeepsOperation decides from the code and the length-query flag; otherwise the digest ends.
    if (!KeepsOperation(rv, lengthQuery)) EndDigest();
    return rv;
}

CK_RV CSession::DigestUpdate(const CK_BYTE* part, CK_ULONG partLen) {
    if (m_digest == nullptr || (m_flags & OP_DIGEST) == 0) return CKR_OPERATION_NOT_INITIALIZED;
    // A null part with a nonzero length ends the digest as well as failing.
    if (part == nullptr && partLen != 0) {
        EndDigest();
        return CKR_ARGUMENTS_BAD;
    }
    if (partLen != 0) m_digest->Update(part, partLen);
    return CKR_OK;
}

CK_RV CSession::DigestFinal(CK_BYTE* digest, CK_ULONG* digestLen) {
    if (m_digest == nullptr || (m_flags & OP_DIGEST) == 0) return CKR_OPERATION_NOT_INITIALIZED;
    bool lengthQuery;
    const CK_RV rv = DigestOnce(nullptr, 0, digest, digestLen, &lengthQuery);
    if (!KeepsOperation(rv, lengthQuery)) EndDigest();
    return rv;
}
