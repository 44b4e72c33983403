// Software hash objects behind one interface: start, feed, finish, tell the length. Used by the
// session's digest operations, the signing code and the token driver. Not PKCS#11 objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/MbedCrypto.h"
#include "crypto/SM3Hash.h"
#include "runtime/pkcs11.h"

class CDigestObj {
public:
    CDigestObj() = default;
    virtual ~CDigestObj() = default;
    CDigestObj(const CDigestObj&) = delete;
    CDigestObj& operator=(const CDigestObj&) = delete;

    // Starts a new hash, discarding any earlier state.
    virtual void Init() = 0;
    virtual void Update(const CK_BYTE* data, CK_ULONG length) = 0;
    // Writes GetDigestLen() bytes; a further use needs Init().
    virtual void Final(CK_BYTE* output) = 0;
    virtual CK_ULONG GetDigestLen() const = 0;

    const std::string& GetTypeName() const { return m_strTypeName; }

protected:
    std::string m_strTypeName = "Digest Base Object";
};

// The mbed TLS hashes share one implementation; each class fixes kind, label and length.
class CMbedDigestObj : public CDigestObj {
public:
    void Init() override { m_digest.Start(); }
    void Update(const CK_BYTE* data, CK_ULONG length) override { m_digest.Update(data, length); }
    void Final(CK_BYTE* output) override { m_digest.Finish(output); }
    CK_ULONG GetDigestLen() const override { return m_digest.Size(); }

protected:
    CMbedDigestObj(MbedHashKind kind, const char* label) : m_digest(kind) { m_strTypeName = label; }

private:
    MbedDigest m_digest;
};

class CMD2Obj : public CMbedDigestObj {
public:
    CMD2Obj() : CMbedDigestObj(MbedHashKind::MD2, "MD2 Object") {}
};
class CMD5Obj : public CMbedDigestObj {
public:
    CMD5Obj() : CMbedDigestObj(MbedHashKind::MD5, "MD5 Object") {}
};
class CSHA1Obj : public CMbedDigestObj {
public:
    CSHA1Obj() : CMbedDigestObj(MbedHashKind::SHA1, "SHA-1 Object") {}
};
class CSHA224Obj : public CMbedDigestObj {
public:
    CSHA224Obj() : CMbedDigestObj(MbedHashKind::SHA224, "SHA-224 Object") {}
};
class CSHA256Obj : public CMbedDigestObj {
public:
    CSHA256Obj() : CMbedDigestObj(MbedHashKind::SHA256, "SHA-256 Object") {}
};
class CSHA384Obj : public CMbedDigestObj {
public:
    CSHA384Obj() : CMbedDigestObj(MbedHashKind::SHA384, "SHA-384 Object") {}
};
class CSHA512Obj : public CMbedDigestObj {
public:
    CSHA512Obj() : CMbedDigestObj(MbedHashKind::SHA512, "SHA-512 Object") {}
};

// SM3 with a 256-bit digest; keeps the base label.
class CSM3Obj : public CDigestObj {
public:
    CSM3Obj() { SM3HashInit(&m_ctx, 256); }
    void Init() override { SM3HashInit(&m_ctx, 256); }
    void Update(const CK_BYTE* data, CK_ULONG length) override;
    void Final(CK_BYTE* output) override { SM3HashFinal(&m_ctx, output); }
    CK_ULONG GetDigestLen() const override { return 32; }

private:
    SM3Context m_ctx;
};
