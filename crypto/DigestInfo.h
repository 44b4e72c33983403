// PKCS#1 DigestInfo prefixes (the DER of AlgorithmIdentifier and the OCTET STRING header in
// front of a hash), one row per hash-with-RSA mechanism.
#pragma once

#include <cstddef>

#include "crypto/MbedCrypto.h"
#include "runtime/pkcs11.h"

struct DigestInfoPrefix {
    CK_MECHANISM_TYPE signMechanism;  // CKM_<hash>_RSA_PKCS
    CK_MECHANISM_TYPE digestMechanism;
    MbedHashKind hash;
    size_t hashLength;
    const CK_BYTE* prefix;
    size_t prefixLength;
};

// The row of a CKM_<hash>_RSA_PKCS or CKM_<hash> mechanism, or null.
const DigestInfoPrefix* FindDigestInfo(CK_MECHANISM_TYPE mechanism);
// All rows, MD2 first.
const DigestInfoPrefix* DigestInfoTable(size_t* count);
