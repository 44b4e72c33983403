// Stand-in for the token's unpublished block ciphers SSF33 (16-byte key) and SCB2 (32-byte
// key), both with 16-byte blocks: AES-128 and AES-256 of the same key, block and mode shapes.
// It exercises the driver's chunking, modes and padding; it is not the real algorithm.
#pragma once

#include "vtoken/card/CardBytes.h"

namespace vtoken {

class StandInBlockCipher {
public:
    // ECB, or CBC with a zero IV, over whole 16-byte blocks. False for a key of another size
    // than 16 or 32 bytes or data that is not a whole number of blocks.
    static bool Crypt(const Bytes& key, bool cbc, bool encrypt, const Bytes& in, Bytes& out);
};

}  // namespace vtoken
