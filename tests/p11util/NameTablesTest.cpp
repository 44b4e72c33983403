/*
 * Checks the name lookups for PKCS#11 return codes, attribute types and mechanism types, including
 * values that share one name and values outside the tables, and the space padding of fixed-width
 * text fields.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "p11/NameTables.h"
#include "p11/PaddedText.h"
#include "runtime/pkcs11_vendor.h"

namespace {

TEST(NameTablesTest, KnownAndUnknownValues) {
    // CKR_OK has no name: the lookup returns null, not a string.
    EXPECT_EQ(CkrName(CKR_OK), nullptr);
    EXPECT_STREQ(CkrName(CKR_PIN_INCORRECT), "CKR_PIN_INCORRECT");
    EXPECT_STREQ(CkrName(CKR_MUTEX_NOT_LOCKED), "CKR_MUTEX_NOT_LOCKED");
    // Vendor-range codes get one shared name, while an unknown standard code gets the N/A text.
    EXPECT_STREQ(CkrName(0x80000000UL), "CKR_VENDOR_DEFINED");
    EXPECT_STREQ(CkrName(0x200), "N/A (Unknown PKCS#11 error code)");

    EXPECT_STREQ(CkaName(CKA_CLASS), "CKA_CLASS");
    EXPECT_STREQ(CkaName(CKA_HAS_RESET), "CKA_HAS_RESET");
    // Values defined under two names return both, joined in one string.
    EXPECT_STREQ(CkaName(0x134), "CKA_SUBPRIME_BITS && CKA_SUB_PRIME_BITS");
    EXPECT_STREQ(CkaName(0x180), "CKA_ECDSA_PARAMS && CKA_EC_PARAMS");
    EXPECT_STREQ(CkaName(CKA_SM2_Y), "CKA_SM2_Y");
    EXPECT_STREQ(CkaName(CKA_CONTAINER_NAME), "CKA_CONTAINER_NAME");
    // An attribute value missing from the table comes back as the vendor-defined name, not an N/A
    // text.
    EXPECT_STREQ(CkaName(0x7777), "CKA_VENDOR_DEFINED");

    EXPECT_STREQ(CkmName(CKM_RSA_PKCS_KEY_PAIR_GEN), "CKM_RSA_PKCS_KEY_PAIR_GEN");
    EXPECT_STREQ(CkmName(CKM_SHA_1_HMAC_GENERAL), "CKM_SHA_1_HMAC_GENERAL");
    EXPECT_STREQ(CkmName(0x323), "CKM_CAST5_MAC - CKM_CAST128_MAC");
    EXPECT_STREQ(CkmName(0x1040), "CKM_ECDSA_KEY_PAIR_GEN - CKM_EC_KEY_PAIR_GEN");
    EXPECT_STREQ(CkmName(0x100A), "CKM_SKIPJACK_RELAYX");
    EXPECT_STREQ(CkmName(CKM_AES_CBC_PAD), "CKM_AES_CBC_PAD");
    EXPECT_STREQ(CkmName(CKM_SM2_SM3_SIGN_VERIFY), "CKM_SM2_SM3_SIGN_VERIFY");
    EXPECT_STREQ(CkmName(0x80000000UL), "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED");
    EXPECT_STREQ(CkmName(CKM_SM2_KEY_PAIR_GEN), "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED");
}

TEST(PaddedTextTest, FillsCopiesAndRefuses) {
    unsigned char field[8];
    memset(field, 'x', sizeof(field));
    // An empty source fills the whole field with spaces; no NUL is written.
    EXPECT_TRUE(CopyPadded(field, "", sizeof(field)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), "        ");
    EXPECT_TRUE(CopyPadded(field, "abc", sizeof(field)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), "abc     ");
    EXPECT_TRUE(CopyPadded(field, "12345678", sizeof(field)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), "12345678");
    // A source longer than the field is refused with false.
    EXPECT_FALSE(CopyPadded(field, "123456789", sizeof(field)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), "12345678");
    EXPECT_FALSE(CopyPadded(field, nullptr, sizeof(field)));
}

}  // namespace
