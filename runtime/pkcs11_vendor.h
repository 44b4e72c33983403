// Vendor additions to PKCS#11 v2.20: SM2 mechanisms and attributes, the SM2 key type, the key
// container object class, the container and key-index attributes, and the token-run SSF33 and
// SCB2 ciphers. Values are CK_ULONGs (8 bytes in an application's template, 4 bytes in a token
// object block).
#pragma once

#include "runtime/pkcs11.h"

// ---- SM2 mechanisms ------------------------------------------------------------------------
#define CKM_SM2_CRYPT 0x00010001UL
#define CKM_SM2_SIGN_VERIFY 0x00010002UL
#define CKM_SM2_SM3_CRYPT 0x00010003UL
#define CKM_SM2_SM3_SIGN_VERIFY 0x00010004UL
#define CKM_SM2_KEY_PAIR_GEN 0x00010009UL

// ---- SM2 attributes (below CKA_VENDOR_DEFINED: refused by classes that do not define them) --
#define CKA_SM2_CURVE_NAME 0x00010001UL
#define CKA_SM2_X 0x00010002UL
#define CKA_SM2_Y 0x00010003UL

// ---- container and key slot attributes (added to any object whose template names them) ----
#define CKA_CONTAINER_NAME 0x80455053UL
// One byte: the token key index of an RSA or SM2 key; 0xFF and above mean none.
#define CKA_KEY_INDEX 0x80455054UL

// ---- key types and object classes ----------------------------------------------------------
#define CKK_SM2 0x800000A2UL
// Older name of the same value, used in log texts.
#define CKK_SM2_WIN CKK_SM2
#define CKO_CONTAINER 0x8043544EUL

// ---- token-run symmetric ciphers -----------------------------------------------------------
#define CKK_SSF33 0x80000021UL
#define CKK_SCB2 0x80000028UL
#define CKM_SSF33_CBC 0x80000023UL
#define CKM_SSF33_ECB 0x80000024UL
#define CKM_SSF33_CBC_PAD 0x80000025UL
// The token lists this mechanism when it can run SCB2 keys.
#define CKM_SCB2_KEY_ANNOUNCE 0x80000029UL
#define CKM_SCB2_CBC 0x8000002AUL
#define CKM_SCB2_ECB 0x8000002BUL
#define CKM_SCB2_CBC_PAD 0x8000002CUL

#define SSF33_KEY_LEN 16
#define SCB2_KEY_LEN 32

// Token algorithm codes passed with every SSF33 / SCB2 call.
#define SSF33_ALG_CODE 10
#define SCB2_ALG_CODE 11
