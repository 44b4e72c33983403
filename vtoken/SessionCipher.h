// The token's side of secure messaging: the chained DES session cipher under the session key,
// the padding of commands (to 64) and of answers (to 8).
#pragma once

#include <cstdint>
#include <vector>

namespace vtoken {

class SessionCipher {
public:
    // Running key K = SK; per block C = DES(K, P), then K = C xor SK. Length: multiple of 8.
    static std::vector<uint8_t> Encipher(const uint8_t sessionKey[8],
                                         const std::vector<uint8_t>& plain);
    static std::vector<uint8_t> Decipher(const uint8_t sessionKey[8],
                                         const std::vector<uint8_t>& cipher);
    // Deciphers a command and strips the trailing zeros and the 0x80 before them. False when
    // the length is not a multiple of 8 or the marker is missing.
    static bool OpenCommand(const uint8_t sessionKey[8], const std::vector<uint8_t>& cipher,
                            std::vector<uint8_t>* apdu);
    // Pads an answer with 80 00.. to the next multiple of 8 and enciphers it.
    static std::vector<uint8_t> SealAnswer(const uint8_t sessionKey[8],
                                           const std::vector<uint8_t>& answer);
};

}  // namespace vtoken
