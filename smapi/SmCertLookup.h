// The searches of the signing API: the active certificate of a token (the first certificate
// whose public key, found through their shared container name, has the modulus length of the
// chosen kind), and a key of that container.
#pragma once

#include <vector>

#include "runtime/pkcs11.h"

namespace hmbank {

using Bytes = std::vector<CK_BYTE>;

struct ActiveCert {
    Bytes value;      // the certificate (DER)
    Bytes container;  // its CKA_CONTAINER_NAME
    CK_ULONG modulusLength = 0;  // of its public key: 65 for an SM2 point
};

// Certificate number 1 selects the certificate whose public key has a 65-byte modulus (an SM2
// point), number 0 one with any other length (RSA). A certificate without a container name or
// without a public key is passed over. CKR_OK and the match; CKR_OBJECT_HANDLE_INVALID when none matches; or the
// error of a failed call. Nothing is written to the host's standard streams.
CK_RV FindActiveCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, int number,
                            ActiveCert* out);

// Number of token certificates.
CK_RV CountCertificates(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_ULONG* count);

enum class KeyUse {
    Sign,    // the private key of the container
    Verify,  // the container's token public key with CKA_ENCRYPT true, else without it
};

// The first key of the container: CKR_OK and its handle, CKR_KEY_HANDLE_INVALID when none
// matches, or the error of a failed call.
CK_RV FindContainerKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const Bytes& container,
                       KeyUse use, CK_OBJECT_HANDLE* key);

}  // namespace hmbank
