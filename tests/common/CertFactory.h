// Certificates made with OpenSSL at test time, for the certificate decoding, the tool's token
// views and the signing tests. All are signed by one RSA issuer key of the process.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testcerts {

// Rsa2048 certifies the issuer's own key; every other kind gets a fresh key pair.
enum class KeyKind { Rsa2048, Sm2, P256, Rsa1024 };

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
// The certificate and its subject's private key (PKCS#8 DER).
std::vector<uint8_t> MakeCertWithKey(const CertSpec& spec, std::vector<uint8_t>* privateKey);

}  // namespace testcerts
