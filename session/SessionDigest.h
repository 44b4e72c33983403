// The digest operation of a session: its running hash, from DigestInit to the end.
#pragma once

#include <memory>

#include "crypto/CDigestObj.h"
#include "runtime/pkcs11.h"
#include "session/OperationFlags.h"

class SessionDigest {
public:
    // Holds the session's shared operation bits by reference, so the session's flags must outlive
    // this object; copying is refused.
    explicit SessionDigest(OperationFlags& flags) : m_flags(flags) {}
    SessionDigest(const SessionDigest&) = delete;
    SessionDigest& operator=(const SessionDigest&) = delete;

    CK_RV Init(const CK_MECHANISM* mechanism);
    CK_RV Digest(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* digest, CK_ULONG* digestLen);
    CK_RV Update(const CK_BYTE* part, CK_ULONG partLen);
    CK_RV Final(CK_BYTE* digest, CK_ULONG* digestLen);
    void End();

private:
    // Both must hold; End clears both.
    bool Active() const { return m_digest != nullptr && (m_flags.bits & OperationFlags::DIGEST); }
    CK_RV Once(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* digest, CK_ULONG* digestLen,
               bool* lengthQuery);

    OperationFlags& m_flags;
    std::unique_ptr<CDigestObj> m_digest;
};
