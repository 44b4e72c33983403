// RSA PKCS#1 v1.5 signatures with each hash, through the built module and a fresh virtual
// token, checked by OpenSSL alone: a key made on the token and a session key the module signs
// with in software, each signing in one part, in parts, and as CKM_RSA_PKCS over the DigestInfo
// that OpenSSL writes for the hash.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "runtime/pkcs11.h"
#include "tests/common/ModuleTokenTest.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/OpenSslPtr.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/RsaTestKey.h"
#include "tests/common/TestBytes.h"

namespace {

using hmtest::Bytes;

enum class Way { OnePart, InParts, OverDigestInfo };

const char* Name(Way way) {
    switch (way) {
        case Way::OnePart: return "C_Sign";
        case Way::InParts: return "C_SignUpdate/C_SignFinal";
        case Way::OverDigestInfo: return "CKM_RSA_PKCS over OpenSSL's DigestInfo";
    }
    return "?";
}

struct HashRow {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* (*md)();
    int nid;
    // Whether a key on the token signs with the hash (the token's sign command has no
    // SHA-224); a session key signs with every hash in software.
    bool onToken;
};

const HashRow kHashes[] = {
    {"MD5", CKM_MD5_RSA_PKCS, EVP_md5, NID_md5, true},
    {"SHA-1", CKM_SHA1_RSA_PKCS, EVP_sha1, NID_sha1, true},
    {"SHA-224", CKM_SHA224_RSA_PKCS, EVP_sha224, NID_sha224, false},
    {"SHA-256", CKM_SHA256_RSA_PKCS, EVP_sha256, NID_sha256, true},
    {"SHA-384", CKM_SHA384_RSA_PKCS, EVP_sha384, NID_sha384, true},
    {"SHA-512", CKM_SHA512_RSA_PKCS, EVP_sha512, NID_sha512, true},
};

Bytes Hash(const EVP_MD* md, const Bytes& msg) {
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    EVP_Digest(msg.data(), msg.size(), out.data(), &length, md, nullptr);
    out.resize(length);
    return out;
}

class RsaDigestModuleTest : public hmtest::ModuleTokenTest {
protected:
    void SetUp() override {
        ModuleTokenTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(f->C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &m_session),
                  CKR_OK);
        ASSERT_EQ(hmtest::LoginUser(f, m_session, hmtest::TestUserPin()), CKR_OK);
    }

    // A key pair made on the token; its public half for OpenSSL.
    CK_OBJECT_HANDLE TokenKey(hmtest::Pkey* pub) {
        hmtest::RsaKeyPairRequest request("digests", 1024);
        CK_OBJECT_HANDLE pubKey = 0, prvKey = 0;
        EXPECT_EQ(request.Generate(f, m_session, &pubKey, &prvKey), CKR_OK);
        Bytes n(256), e(8);
        CK_ATTRIBUTE parts[] = {{CKA_MODULUS, n.data(), CK_ULONG(n.size())},
                                {CKA_PUBLIC_EXPONENT, e.data(), CK_ULONG(e.size())}};
        EXPECT_EQ(f->C_GetAttributeValue(m_session, pubKey, parts, 2), CKR_OK);
        n.resize(parts[0].ulValueLen);
        e.resize(parts[1].ulValueLen);
        pub->reset(hmtest::RsaPublic(n, e));
        return prvKey;
    }

    // OpenSSL's key as a private session key of the module, which signs with it in software.
    CK_OBJECT_HANDLE SessionKey(hmtest::RsaTestKey* key) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls},
                                          {CKA_KEY_TYPE, &type, sizeof type},
                                          {CKA_TOKEN, &no, 1},
                                          {CKA_PRIVATE, &yes, 1},
                                          {CKA_SIGN, &yes, 1}};
        for (const CK_ATTRIBUTE& part : key->Private()) tmpl.push_back(part);
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(f->C_CreateObject(m_session, tmpl.data(), CK_ULONG(tmpl.size()), &handle), CKR_OK);
        return handle;
    }

    // The signature one way; empty with the module's refusal in *rv.
    Bytes Sign(CK_OBJECT_HANDLE key, const HashRow& row, Way way, const Bytes& msg, CK_RV* rv) {
        Bytes data = msg;
        CK_MECHANISM mechanism = {row.mechanism, nullptr, 0};
        if (way == Way::OverDigestInfo) {
            mechanism.mechanism = CKM_RSA_PKCS;
            data = hmtest::DigestInfoDer(row.nid, Hash(row.md(), msg));
        }
        Bytes sig(512);
        CK_ULONG length = CK_ULONG(sig.size());
        *rv = f->C_SignInit(m_session, &mechanism, key);
        if (*rv == CKR_OK && way == Way::InParts) {
            const CK_ULONG half = CK_ULONG(data.size() / 2);
            *rv = f->C_SignUpdate(m_session, data.data(), half);
            if (*rv == CKR_OK)
                *rv = f->C_SignUpdate(m_session, data.data() + half, CK_ULONG(data.size()) - half);
            if (*rv == CKR_OK) *rv = f->C_SignFinal(m_session, sig.data(), &length);
        } else if (*rv == CKR_OK) {
            *rv = f->C_Sign(m_session, data.data(), CK_ULONG(data.size()), sig.data(), &length);
        }
        sig.resize(*rv == CKR_OK ? length : 0);
        return sig;
    }

    CK_SESSION_HANDLE m_session = 0;
};

// Each hash, each key, each way: what the module signs, OpenSSL verifies as that hash's
// signature of the message. A way the module does not offer is refused, never answered with a
// signature OpenSSL would not take.
TEST_F(RsaDigestModuleTest, EverySignatureVerifiesWithOpenSsl) {
    hmtest::Pkey tokenPublic;
    const CK_OBJECT_HANDLE onToken = TokenKey(&tokenPublic);
    ASSERT_NE(tokenPublic, nullptr);
    hmtest::RsaTestKey software(1024);
    const CK_OBJECT_HANDLE inSession = SessionKey(&software);
    ASSERT_NE(inSession, CK_INVALID_HANDLE);
    struct Key {
        const char* name;
        CK_OBJECT_HANDLE handle;
        EVP_PKEY* pub;
        bool token;
    } keys[] = {{"token key", onToken, tokenPublic.get(), true},
                {"session key", inSession, software.pkey.get(), false}};

    const Bytes msg = hmtest::Str("pay 1,250.00 to account 7741-0031, reference 0815");
    for (const Key& key : keys) {
        for (const HashRow& row : kHashes) {
            for (Way way : {Way::OnePart, Way::InParts, Way::OverDigestInfo}) {
                SCOPED_TRACE(std::string(key.name) + ", " + row.name + ", " + Name(way));
                const bool offered = !key.token || row.onToken;
                CK_RV rv = CKR_OK;
                const Bytes sig = Sign(key.handle, row, way, msg, &rv);
                if (!offered) {
                    EXPECT_NE(rv, CKR_OK);
                    continue;
                }
                EXPECT_EQ(rv, CKR_OK);
                EXPECT_TRUE(rv == CKR_OK && hmtest::RsaVerify(key.pub, row.md(), msg, sig));
            }
        }
    }
}

}  // namespace
