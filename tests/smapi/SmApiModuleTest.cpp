// libHMBANK against the real module and a fresh virtual token (buttons auto-OK): key pairs
// generated on the token through the module, certificates for them made by OpenSSL and stored
// in the same containers, then the signing API's certificate lookup and verification checked
// against OpenSSL, and the PIN retry counter left as it was.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "p11/AuxFunctionList.h"
#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "smapi/HMBANK.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/TestBytes.h"
#include "tests/common/VirtualTokenProcess.h"

namespace {

using namespace std::chrono_literals;
using hmtest::Bytes;
using hmtest::Str;

const char* UserPin() {
    const char* pin = std::getenv("HM_TEST_USER_PIN");
    return pin != nullptr && *pin != 0 ? pin : "730518";
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A DER certificate for subjectKey, issued by issuerKey.
Bytes MakeCertificate(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, const char* cn) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x2026);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, subjectKey);
    Bytes der;
    if (X509_sign(x, issuerKey, EVP_sha256()) > 0) {
        unsigned char* out = nullptr;
        const int length = i2d_X509(x, &out);
        if (length > 0) der.assign(out, out + length);
        OPENSSL_free(out);
    }
    X509_free(x);
    return der;
}

struct TokenKey {
    std::string container;
    CK_OBJECT_HANDLE privateKey = 0;
    Pkey publicKey;
    Bytes certificate;
};

class SmApiModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        s_token = new VirtualTokenProcess(VirtualTokenProcess::Options{{}, {"--fresh"}});
        ASSERT_TRUE(s_token->Start(&why)) << why;
        ASSERT_EQ(s_token->Control("buttons auto-ok").rfind("OK", 0), 0u);
        setenv("HOLLOWMERE_MODULE", HOLLOWMERE_MODULE_PATH, 1);
        ASSERT_TRUE(SM_initialize(nullptr));
        // The same file: the module the signing API loaded, already initialised by it.
        void* module = dlopen(HOLLOWMERE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
        auto aux = reinterpret_cast<E_GETAUXFUNCTIONLIST>(dlsym(module, "E_GetAuxFunctionList"));
        ASSERT_TRUE(get != nullptr && aux != nullptr);
        ASSERT_EQ(get(&f), CKR_OK);
        ASSERT_EQ(aux(&s_aux), CKR_OK);
        ASSERT_TRUE(WaitForSlot());
        ASSERT_EQ(f->C_OpenSession(s_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &s_session),
                  CKR_OK);
        const std::string pin = UserPin();
        ASSERT_EQ(f->C_Login(s_session, CKU_USER,
                             reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                             pin.size()),
                  CKR_OK);
        s_issuer.reset(EVP_RSA_gen(2048));
        ASSERT_TRUE(s_issuer);
        s_rsa = new TokenKey{"hmbank-e2e-rsa", 0, nullptr, {}};
        s_sm2 = new TokenKey{"hmbank-e2e-sm2", 0, nullptr, {}};
        ASSERT_NO_FATAL_FAILURE(GenerateOnToken(CKM_RSA_PKCS_KEY_PAIR_GEN, 1, s_rsa));
        ASSERT_NO_FATAL_FAILURE(GenerateOnToken(CKM_SM2_KEY_PAIR_GEN, 2, s_sm2));
        ASSERT_EQ(SM_getTokenCtx(&s_ctx, 0), 1);
        ASSERT_EQ(SM_getTokenCertificateNumber(s_ctx), 2);
    }

    static void TearDownTestSuite() {
        if (s_ctx != nullptr) {
            SM_freeTokenCtx(s_ctx);
            std::free(s_ctx);
        }
        SM_uninitialize(nullptr);
        delete s_rsa;
        delete s_sm2;
        s_issuer.reset();
        delete s_token;
    }

    static bool WaitForSlot() {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            CK_ULONG count = 1;
            if (f->C_GetSlotList(CK_TRUE, &s_slot, &count) == CKR_OK && count >= 1) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // A key pair in the container on the token, its public key rebuilt for OpenSSL, and a
    // certificate for it stored beside it with the same container and id.
    static void GenerateOnToken(CK_MECHANISM_TYPE type, CK_BYTE id, TokenKey* key) {
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 1024;
        CK_BYTE exponent[] = {1, 0, 1};
        auto* name = reinterpret_cast<CK_BYTE*>(key->container.data());
        const CK_ULONG nameLength = key->container.size();
        std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, 1},
                                         {CKA_VERIFY, &yes, 1},
                                         {CKA_ID, &id, 1},
                                         {CKA_CONTAINER_NAME, name, nameLength}};
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN) {
            pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
            pub.push_back({CKA_PUBLIC_EXPONENT, exponent, sizeof exponent});
        }
        CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_SIGN, &yes, 1},
                              {CKA_ID, &id, 1},
                              {CKA_CONTAINER_NAME, name, nameLength}};
        CK_MECHANISM mechanism = {type, nullptr, 0};
        CK_OBJECT_HANDLE pubKey = 0;
        ASSERT_EQ(f->C_GenerateKeyPair(s_session, &mechanism, pub.data(),
                                       static_cast<CK_ULONG>(pub.size()), prv, 5, &pubKey,
                                       &key->privateKey),
                  CKR_OK);
        const Bytes modulus = Attribute(pubKey, CKA_MODULUS);
        if (type == CKM_RSA_PKCS_KEY_PAIR_GEN) {
            key->publicKey.reset(hmtest::RsaPublic(modulus, Attribute(pubKey, CKA_PUBLIC_EXPONENT)));
        } else {
            ASSERT_EQ(modulus.size(), 65u) << "an SM2 public key is the uncompressed point";
            key->publicKey.reset(hmtest::Sm2Public(modulus));
        }
        ASSERT_TRUE(key->publicKey);
        key->certificate = MakeCertificate(key->publicKey.get(), s_issuer.get(), key->container.c_str());
        ASSERT_FALSE(key->certificate.empty());
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE certType = CKC_X_509;
        CK_ATTRIBUTE cert[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_ID, &id, 1},
                               {CKA_CONTAINER_NAME, name, nameLength},
                               {CKA_VALUE, key->certificate.data(),
                                static_cast<CK_ULONG>(key->certificate.size())}};
        CK_OBJECT_HANDLE certHandle = 0;
        ASSERT_EQ(f->C_CreateObject(s_session, cert, 6, &certHandle), CKR_OK);
    }

    static Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (f->C_GetAttributeValue(s_session, object, &a, 1) != CKR_OK) return {};
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        if (f->C_GetAttributeValue(s_session, object, &a, 1) != CKR_OK) return {};
        value.resize(a.ulValueLen);
        return value;
    }

    static CK_ULONG UserPinRetries() {
        CK_ULONG count = 0;
        EXPECT_EQ(s_aux->E_GetPinRetryCount(s_session, CKU_USER, &count), CKR_OK);
        return count;
    }

    // A signature made by the module itself, through the test's logged-in session.
    static Bytes ModuleSign(CK_MECHANISM_TYPE type, const TokenKey& key, const Bytes& data) {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        if (f->C_SignInit(s_session, &mechanism, key.privateKey) != CKR_OK) return {};
        Bytes sig(512);
        CK_ULONG length = sig.size();
        if (f->C_Sign(s_session, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(),
                      &length) != CKR_OK)
            return {};
        sig.resize(length);
        return sig;
    }

    static Bytes ActiveCertificate(int number) {
        EXPECT_EQ(SM_setTokenActiveCertificate(s_ctx, number), 1);
        int length = 0;
        if (SM_getTokenActiveCertificate(s_ctx, nullptr, &length) != 1) return {};
        Bytes der(static_cast<size_t>(length));
        if (SM_getTokenActiveCertificate(s_ctx, der.data(), &length) != 1) return {};
        der.resize(static_cast<size_t>(length));
        return der;
    }

    static inline VirtualTokenProcess* s_token = nullptr;
    static inline CK_FUNCTION_LIST* f = nullptr;
    static inline _AUX_FUNC_LIST* s_aux = nullptr;
    static inline CK_SLOT_ID s_slot = 0;
    static inline CK_SESSION_HANDLE s_session = 0;
    static inline Pkey s_issuer;
    static inline TokenKey* s_rsa = nullptr;
    static inline TokenKey* s_sm2 = nullptr;
    static inline SM_SLOT_ID* s_ctx = nullptr;
};

// Certificate 0 is found through the RSA container and 1 through the SM2 one (by the length
// of the container's public key), each the DER that was stored.
TEST_F(SmApiModuleTest, ActiveCertificatesAreTheStoredOnes) {
    EXPECT_EQ(ActiveCertificate(0), s_rsa->certificate);
    EXPECT_EQ(ActiveCertificate(1), s_sm2->certificate);
    SM_setTokenActiveCertificate(s_ctx, 0);
}

// SM_verify agrees with OpenSSL on the module's RSA signatures: accepted as made, refused
// with one byte of the signature or of the data flipped. The PIN retry counter is untouched.
TEST_F(SmApiModuleTest, VerifyAcceptsTokenSignaturesAndRefusesFlippedBytes) {
    const CK_ULONG retriesBefore = UserPinRetries();
    const struct {
        int alg;
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* (*md)();
    } cases[] = {{SM_ALG_SHA1, CKM_SHA1_RSA_PKCS, EVP_sha1}, {SM_ALG_MD5, CKM_MD5_RSA_PKCS, EVP_md5}};
    ASSERT_EQ(SM_setTokenActiveCertificate(s_ctx, 0), 1);
    const Bytes data = Str("<?xml version=\"1.0\"?><T><amount>12.50</amount></T>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        Bytes sig = ModuleSign(c.mechanism, *s_rsa, data);
        ASSERT_EQ(sig.size(), 128u);
        EXPECT_TRUE(hmtest::RsaVerify(s_rsa->publicKey.get(), c.md(), data, sig));
        EXPECT_EQ(SM_verify(s_ctx, data.data(), static_cast<int>(data.size()), c.alg, sig.data(),
                            static_cast<int>(sig.size())),
                  1);
        Bytes changed = data;
        changed[10] ^= 0x01;
        EXPECT_EQ(SM_verify(s_ctx, changed.data(), static_cast<int>(changed.size()), c.alg,
                            sig.data(), static_cast<int>(sig.size())),
                  -1);
        sig[sig.size() / 2] ^= 0x80;
        EXPECT_FALSE(hmtest::RsaVerify(s_rsa->publicKey.get(), c.md(), data, sig));
        EXPECT_EQ(SM_verify(s_ctx, data.data(), static_cast<int>(data.size()), c.alg, sig.data(),
                            static_cast<int>(sig.size())),
                  -1);
    }
    EXPECT_EQ(UserPinRetries(), retriesBefore);
}

// The SM2 key signs through the module and OpenSSL verifies it against the certificate's key;
// SM_verify takes no SM2 signatures.
TEST_F(SmApiModuleTest, Sm2SignatureVerifiesWithTheCertificateKey) {
    const Bytes data = Str("transfer 100 to 6222 0000 1111");
    const Bytes sig = ModuleSign(CKM_SM2_SM3_SIGN_VERIFY, *s_sm2, data);
    ASSERT_EQ(sig.size(), 64u);
    const unsigned char* p = s_sm2->certificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(s_sm2->certificate.size()));
    ASSERT_NE(cert, nullptr);
    Pkey certKey(X509_get_pubkey(cert));
    X509_free(cert);
    ASSERT_TRUE(certKey);
    EXPECT_TRUE(hmtest::Sm2VerifyMessage(certKey.get(), data, sig));
    ASSERT_EQ(SM_setTokenActiveCertificate(s_ctx, 1), 1);
    EXPECT_EQ(SM_verify(s_ctx, data.data(), static_cast<int>(data.size()), SM_ALG_SM3, sig.data(),
                        static_cast<int>(sig.size())),
              -1);
    SM_setTokenActiveCertificate(s_ctx, 0);
}

}  // namespace
