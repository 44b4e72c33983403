#include "token/MechanismTable.h"

// Only the RSA rows run on the token (CKF_HW); the rest are done in software.
const MechanismTableRow kMechanismTable[] = {
    {0x0, 1024, 2048, 0x10001},  // CKM_RSA_PKCS_KEY_PAIR_GEN
    {0x1, 1024, 2048, 0x67B01},  // CKM_RSA_PKCS
    {0x5, 1024, 2048, 0x2801},   // CKM_MD5_RSA_PKCS
    {0x6, 1024, 2048, 0x2801},   // CKM_SHA1_RSA_PKCS
    {0x40, 1024, 2048, 0x2801},  // CKM_SHA256_RSA_PKCS
    {0x3, 1024, 2048, 0x67B01},  // CKM_RSA_X_509
    {0x200, 0, 0, 0x400},        // CKM_MD2
    {0x210, 0, 0, 0x400},        // CKM_MD5
    {0x220, 0, 0, 0x400},        // CKM_SHA_1
    {0x111, 8, 2048, 0x300},     // CKM_RC4
    {0x101, 8, 1024, 0x60300},   // CKM_RC2_ECB
    {0x102, 8, 1024, 0x60300},   // CKM_RC2_CBC
    {0x121, 8, 8, 0x60300},      // CKM_DES_ECB
    {0x122, 8, 8, 0x60300},      // CKM_DES_CBC
    {0x132, 24, 24, 0x60300},    // CKM_DES3_ECB
    {0x133, 24, 24, 0x60300},    // CKM_DES3_CBC
    {0x1081, 16, 16, 0x300},     // CKM_AES_ECB
    {0x1082, 16, 16, 0x300},     // CKM_AES_CBC
    {0x250, 0, 0, 0x400},        // CKM_SHA256
    {0x260, 0, 0, 0x400},        // CKM_SHA384
    {0x270, 0, 0, 0x400},        // CKM_SHA512
    {0x110, 8, 2048, 0x8000},    // CKM_RC4_KEY_GEN
    {0x100, 8, 1024, 0x8000},    // CKM_RC2_KEY_GEN
    {0x120, 56, 56, 0x8000},     // CKM_DES_KEY_GEN
    {0x131, 112, 112, 0x8000},   // CKM_DES3_KEY_GEN
    {0x1080, 128, 128, 0x8000},  // CKM_AES_KEY_GEN
    {0x350, 8, 2048, 0x8000},    // CKM_GENERIC_SECRET_KEY_GEN
};
const size_t kMechanismTableSize = sizeof(kMechanismTable) / sizeof(kMechanismTable[0]);
static_assert(sizeof(kMechanismTable) / sizeof(kMechanismTable[0]) == 27, "27 token mechanisms");
