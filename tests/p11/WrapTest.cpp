// C_WrapKey and C_UnwrapKey with software session keys: an AES key wrapped under an RSA public
// key comes back whole through the private key; the wrap never takes over the caller's
// encryption; an unwrap the unwrapping key's template refuses leaves nothing behind.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "BodyFixture.h"

namespace p11test {
namespace {

using Bytes = std::vector<CK_BYTE>;

Bytes Param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

class WrapTest : public BodyTest {
protected:
    void SetUp() override {
        BodyTest::SetUp();
        h = Open();
        ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
        EVP_PKEY* key = EVP_RSA_gen(1024);
        for (const char* name : {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1",
                                 "rsa-exponent2", "rsa-coefficient1"}) {
            parts.push_back(Param(key, name));
        }
        EVP_PKEY_free(key);
        CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, prvClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE pub[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                              {CKA_KEY_TYPE, &rsa, sizeof rsa},
                              {CKA_TOKEN, &no, 1},
                              {CKA_WRAP, &yes, 1},
                              {CKA_ENCRYPT, &yes, 1},
                              {CKA_MODULUS, parts[0].data(), parts[0].size()},
                              {CKA_PUBLIC_EXPONENT, parts[1].data(), parts[1].size()}};
        ASSERT_EQ(p11body::C_CreateObject(h, pub, 7, &wrapping), CKR_OK);
        std::vector<CK_ATTRIBUTE> prv = {{CKA_CLASS, &prvClass, sizeof prvClass},
                                         {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                         {CKA_TOKEN, &no, 1},
                                         {CKA_UNWRAP, &yes, 1},
                                         {CKA_DECRYPT, &yes, 1}};
        const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                           CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                           CKA_EXPONENT_2, CKA_COEFFICIENT};
        for (size_t i = 0; i < 8; ++i) prv.push_back({types[i], parts[i].data(), parts[i].size()});
        ASSERT_EQ(p11body::C_CreateObject(h, prv.data(), prv.size(), &unwrapping), CKR_OK);
        CK_ATTRIBUTE aes[] = {{CKA_CLASS, &secret, sizeof secret},
                              {CKA_KEY_TYPE, &aesType, sizeof aesType},
                              {CKA_TOKEN, &no, 1},
                              {CKA_EXTRACTABLE, &yes, 1},
                              {CKA_ENCRYPT, &yes, 1},
                              {CKA_VALUE, value.data(), value.size()}};
        ASSERT_EQ(p11body::C_CreateObject(h, aes, 6, &aesKey), CKR_OK);
    }

    CK_RV Unwrap(const Bytes& wrapped, CK_OBJECT_HANDLE* key) {
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        CK_ULONG len = 16;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &secret, sizeof secret},
                               {CKA_KEY_TYPE, &aesType, sizeof aesType},
                               {CKA_TOKEN, &no, 1},
                               {CKA_EXTRACTABLE, &yes, 1},
                               {CKA_VALUE_LEN, &len, sizeof len}};
        return p11body::C_UnwrapKey(h, &mech, unwrapping, const_cast<CK_BYTE*>(wrapped.data()),
                                    wrapped.size(), tmpl, 5, key);
    }
    CK_RV Wrap(Bytes* wrapped) {
        CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
        CK_ULONG len = 0;
        CK_RV rv = p11body::C_WrapKey(h, &mech, wrapping, aesKey, nullptr, &len);
        if (rv != CKR_OK) return rv;
        wrapped->resize(len);
        rv = p11body::C_WrapKey(h, &mech, wrapping, aesKey, wrapped->data(), &len);
        wrapped->resize(len);
        return rv;
    }

    CK_SESSION_HANDLE h = 0;
    CK_OBJECT_HANDLE wrapping = 0, unwrapping = 0, aesKey = 0;
    std::vector<Bytes> parts;
    CK_KEY_TYPE rsa = CKK_RSA, aesType = CKK_AES;
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    Bytes value = Bytes{0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                        0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
};

TEST_F(WrapTest, AesKeyComesBackWholeThroughTheRsaPair) {
    Bytes wrapped;
    ASSERT_EQ(Wrap(&wrapped), CKR_OK);
    EXPECT_EQ(wrapped.size(), 128u);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(Unwrap(wrapped, &key), CKR_OK);
    ASSERT_NE(key, 0u);
    Bytes back(16);
    CK_ATTRIBUTE read = {CKA_VALUE, back.data(), back.size()};
    ASSERT_EQ(p11body::C_GetAttributeValue(h, key, &read, 1), CKR_OK);
    EXPECT_EQ(back, value);
}

TEST_F(WrapTest, WrapRefusesToTakeOverARunningEncryption) {
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(p11body::C_EncryptInit(h, &ecb, aesKey), CKR_OK);
    Bytes wrapped;
    EXPECT_EQ(Wrap(&wrapped), CKR_OPERATION_ACTIVE);
    // The caller's encryption is still there and works.
    CK_BYTE block[16] = {}, out[16];
    CK_ULONG len = sizeof out;
    EXPECT_EQ(p11body::C_Encrypt(h, block, 16, out, &len), CKR_OK);
    CK_OBJECT_HANDLE key = 77;
    Bytes wrappedBefore(128, 1);
    EXPECT_EQ(p11body::C_EncryptInit(h, &ecb, aesKey), CKR_OK);
    EXPECT_EQ(Unwrap(wrappedBefore, &key), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(p11body::C_Encrypt(h, block, 16, out, &len), CKR_OK);
    // A wrap's length query leaves no operation behind.
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11body::C_WrapKey(h, &mech, wrapping, aesKey, nullptr, &len), CKR_OK);
    EXPECT_EQ(p11body::C_EncryptInit(h, &ecb, aesKey), CKR_OK);
}

TEST_F(WrapTest, RefusedUnwrapLeavesNoKeyBehind) {
    Bytes wrapped;
    ASSERT_EQ(Wrap(&wrapped), CKR_OK);
    // Wrong mechanism, bad length: refused, nothing created.
    CK_OBJECT_HANDLE key = 77;
    Bytes shortened(wrapped.begin(), wrapped.end() - 1);
    EXPECT_NE(Unwrap(shortened, &key), CKR_OK);
    EXPECT_EQ(key, 0u);
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    key = 77;
    EXPECT_EQ(p11body::C_UnwrapKey(h, &ecb, unwrapping, wrapped.data(), wrapped.size(), nullptr,
                                   0, &key),
              CKR_MECHANISM_INVALID);
    EXPECT_EQ(key, 0u);
}

// Wrapped data of a wrong length is refused whatever the length, leaves no key and no
// decryption behind. Empty data once decrypted to nothing: a key with an empty value was made
// and the session kept a decryption it never started.
TEST_F(WrapTest, WrappedDataOfAWrongLengthIsRefused) {
    Bytes wrapped;
    ASSERT_EQ(Wrap(&wrapped), CKR_OK);
    for (size_t length : {size_t{0}, size_t{1}, wrapped.size() - 1, wrapped.size() + 1}) {
        Bytes data(wrapped);
        data.resize(length, 0x5A);
        CK_OBJECT_HANDLE key = 77;
        EXPECT_NE(Unwrap(data, &key), CKR_OK) << length << " bytes";
        EXPECT_EQ(key, 0u) << length << " bytes";
        // An operation left behind would refuse the next unwrap as active.
        EXPECT_EQ(Unwrap(wrapped, &key), CKR_OK) << "after " << length << " bytes";
    }
}

// A raw RSA wrap of an empty value encrypts to nothing; the second encryption call got the
// null data of an empty buffer, answered as a length query and kept the operation: every later
// wrap and unwrap in the session was refused as active.
TEST_F(WrapTest, WrapOfAnEmptyValueLeavesNoEncryptionBehind) {
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_ATTRIBUTE empty[] = {{CKA_CLASS, &secret, sizeof secret},
                            {CKA_KEY_TYPE, &generic, sizeof generic},
                            {CKA_TOKEN, &no, 1},
                            {CKA_EXTRACTABLE, &yes, 1},
                            {CKA_VALUE, nullptr, 0}};
    CK_OBJECT_HANDLE emptyKey = 0;
    ASSERT_EQ(p11body::C_CreateObject(h, empty, 5, &emptyKey), CKR_OK);
    CK_MECHANISM raw = {CKM_RSA_X_509, nullptr, 0};
    CK_BYTE out[128];
    CK_ULONG len = sizeof out;
    EXPECT_EQ(p11body::C_WrapKey(h, &raw, wrapping, emptyKey, out, &len), CKR_OK);
    EXPECT_EQ(len, 0u);
    Bytes wrapped;
    EXPECT_EQ(Wrap(&wrapped), CKR_OK);
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(Unwrap(wrapped, &key), CKR_OK);
}

// The wrapping key keeps its own copy of CKA_WRAP_TEMPLATE: the caller's records and values
// may be changed or freed right after C_CreateObject, the check and C_GetAttributeValue use the
// copy, and the array comes back by the attribute-array rule (length, then value lengths, then
// the values).
TEST_F(WrapTest, WrapTemplateIsTheKeysOwnCopy) {
    auto* wanted = new CK_KEY_TYPE(CKK_AES);
    auto* records = new CK_ATTRIBUTE[1]{{CKA_KEY_TYPE, wanted, sizeof(CK_KEY_TYPE)}};
    CK_ATTRIBUTE set = {CKA_WRAP_TEMPLATE, records, sizeof(CK_ATTRIBUTE)};
    ASSERT_EQ(p11body::C_SetAttributeValue(h, wrapping, &set, 1), CKR_OK);
    *wanted = CKK_DES3;  // what the caller's memory says now must not matter
    delete wanted;
    delete[] records;

    Bytes wrapped;
    EXPECT_EQ(Wrap(&wrapped), CKR_OK);

    CK_ATTRIBUTE read = {CKA_WRAP_TEMPLATE, nullptr, 0};
    ASSERT_EQ(p11body::C_GetAttributeValue(h, wrapping, &read, 1), CKR_OK);
    ASSERT_EQ(read.ulValueLen, sizeof(CK_ATTRIBUTE));
    CK_ATTRIBUTE back[1] = {{0, nullptr, 0}};
    read.pValue = back;
    ASSERT_EQ(p11body::C_GetAttributeValue(h, wrapping, &read, 1), CKR_OK);
    EXPECT_EQ(back[0].type, CKA_KEY_TYPE);
    ASSERT_EQ(back[0].ulValueLen, sizeof(CK_KEY_TYPE));
    CK_KEY_TYPE value = 0;
    back[0].pValue = &value;
    back[0].ulValueLen = 1;
    EXPECT_EQ(p11body::C_GetAttributeValue(h, wrapping, &read, 1), CKR_BUFFER_TOO_SMALL);
    back[0].ulValueLen = sizeof value;
    ASSERT_EQ(p11body::C_GetAttributeValue(h, wrapping, &read, 1), CKR_OK);
    EXPECT_EQ(value, CKK_AES);

    // A template that asks for another key type refuses the AES key; a malformed one is
    // refused when the key is made.
    CK_KEY_TYPE des3 = CKK_DES3;
    CK_ATTRIBUTE other[] = {{CKA_KEY_TYPE, &des3, sizeof des3}};
    CK_ATTRIBUTE change = {CKA_WRAP_TEMPLATE, other, sizeof other};
    ASSERT_EQ(p11body::C_SetAttributeValue(h, wrapping, &change, 1), CKR_OK);
    EXPECT_EQ(Wrap(&wrapped), CKR_OBJECT_HANDLE_INVALID);
    CK_ATTRIBUTE ragged = {CKA_WRAP_TEMPLATE, other, sizeof other + 1};
    EXPECT_EQ(p11body::C_SetAttributeValue(h, wrapping, &ragged, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_ATTRIBUTE dangling[] = {{CKA_KEY_TYPE, nullptr, sizeof des3}};
    CK_ATTRIBUTE bad = {CKA_WRAP_TEMPLATE, dangling, sizeof dangling};
    EXPECT_EQ(p11body::C_SetAttributeValue(h, wrapping, &bad, 1), CKR_ATTRIBUTE_VALUE_INVALID);
}

}  // namespace
}  // namespace p11test
