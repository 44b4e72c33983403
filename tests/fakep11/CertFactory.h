// Certificates made with OpenSSL at test time, for the certificate decoding and the tool's
// token views. All are signed by one RSA issuer key of the process.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testcerts {

enum class KeyKind { Rsa2048, Sm2, P256 };

struct CertSpec {
    KeyKind key = KeyKind::Rsa2048;
    // (short field name, UTF-8 value) in order, e.g. {"C","CN"},{"O","Bank"},{"CN","Alice"}.
    std::vector<std::pair<std::string, std::string>> subject{{"C", "CN"}, {"O", "Bank"}, {"CN", "Alice"}};
    std::vector<std::pair<std::string, std::string>> issuer{{"C", "CN"}, {"O", "Bank"}, {"CN", "Bank CA"}};
    long version = 2;  // 0 writes a v1 certificate without version field
    long serial = 0x1234ABCD;
    std::string notBefore = "200101000000Z";  // 13 characters: UTCTime, 15: GeneralizedTime
    std::string notAfter = "301231235959Z";
};

std::vector<uint8_t> MakeCert(const CertSpec& spec);

}  // namespace testcerts
