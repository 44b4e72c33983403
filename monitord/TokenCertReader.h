// The agent's reading of a token's certificates: each certificate with its CKA_ID, and the
// usage text of its key: "sig" when its public key object does not encrypt, else "exh".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/pkcs11.h"

namespace hm {

struct TokenCert {
    std::vector<uint8_t> value;  // DER
    std::vector<uint8_t> id;
    std::string usage;
};

// At most this many certificates are read.
constexpr size_t kMaxTokenCerts = 20;

// The token certificates in search order; a failing call ends the reading early with what
// was read so far.
std::vector<TokenCert> ReadTokenCerts(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session);

}  // namespace hm
