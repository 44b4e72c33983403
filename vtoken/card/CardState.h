// The card's persistent state: files, PINs with retry counters, key slots, symmetric keys,
// serial and parameters. Saved as a blob of length-prefixed fields.
#pragma once

#include <array>
#include <map>

#include "vtoken/card/CardBytes.h"
#include "vtoken/card/CardRsa.h"

namespace vtoken {

enum class KeyType : uint8_t { Empty = 0, Rsa = 1, Sm2 = 2 };

struct KeySlot {
    KeyType type = KeyType::Empty;
    RsaKeyMaterial rsa;
    Bytes sm2d;      // 32 bytes
    Bytes sm2Point;  // 04 || X || Y
};

struct CardState {
    static constexpr size_t kA001Size = 474;
    static constexpr size_t kKeySlots = 8;  // kid 02..09
    static constexpr uint8_t kMinPin = 4;
    static constexpr uint8_t kMaxPin = 16;

    Bytes a001, a002, a003;
    Bytes userPin;
    uint8_t userMax = 6, userLeft = 6;
    uint8_t soMax = 6, soLeft = 6;
    std::array<KeySlot, kKeySlots> keys;
    Bytes ssf33Key;  // kid 0A
    Bytes scb2Key;   // kid 0B
    Bytes serial;    // 8 bytes
    std::map<uint16_t, Bytes> params;

    // A token as it leaves the factory: formatted, default user PIN, fresh serial.
    static CardState Factory();
    // Recreates the PKI application (same area sizes), empties the keys and sets the PIN.
    void Format(const Bytes& newUserPin);
    // Serial as 16 upper-case hex digits.
    std::string SerialHex() const;
    // Area sizes recorded in A001 (offsets 86 and 90).
    static uint32_t AreaSize(const Bytes& a001, size_t offset);

    Bytes Save() const;
    bool Load(const Bytes& blob);

    void Wipe();
};

}  // namespace vtoken
