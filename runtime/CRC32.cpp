/*
 * Builds the CRC-32 table and maps a user's inter-process name to a System V key. MakeIpcKey asks
 * UserIpcSecret which method applies. It then keys the name plus user id with SipHash under the
 * user's secret, or uses the CRC of that text. Keyed keys are noted in IpcKeyRecord before use.
 */
#include "runtime/CRC32.h"

#include <string.h>
#include <unistd.h>

#include "runtime/IpcKeyRecord.h"
#include "runtime/SipHash.h"
#include "runtime/UserIpcSecret.h"

CCRC32::CCRC32() { BuildTable(); }

// Mirrors the low `bits` bits. E.g. Reflect(0b0001, 4) gives 0b1000; bits above `bits` are
// dropped.
uint32_t CCRC32::Reflect(uint32_t value, int bits) {
    uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
        if (value & (1u << i)) result |= 1u << (bits - 1 - i);
    }
    return result;
}

// Each entry is computed MSB-first on the reflected byte and then reflected back, which gives the
// table for the LSB-first loop in FullCRC.
void CCRC32::BuildTable() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t t = Reflect(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit) t = (t << 1) ^ ((t & 0x80000000u) ? 0x04C11DB7u : 0);
        m_table[i] = Reflect(t, 32);
    }
}

uint32_t CCRC32::FullCRC(const unsigned char* data, size_t length) const {
    // Null data and zero length both give 0, not the CRC of no bytes.
    if (data == nullptr || length == 0) return 0;
    uint32_t crc = 0xFFFFFFFFu;
    // One table step per byte; the all-ones start and the final inversion make leading zero bytes
    // change the result.
    for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ m_table[(crc ^ data[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

std::string IpcUserName(const std::string& name, uid_t uid) {
    return name + "#uid" + std::to_string(static_cast<unsigned long>(uid));
}

// -1 for an empty name, so no key is derived from the user id alone.
int32_t MakeIpcKeyForUser(const std::string& name, uid_t uid) {
    if (name.empty()) return -1;
    uint32_t crc = CCRC32().FullCRC(IpcUserName(name, uid));
    // 0 is IPC_PRIVATE and -1 means "no key": neither may name a shared object.
    if (crc == 0 || crc == 0xFFFFFFFFu) return -1;
    return static_cast<int32_t>(crc);
}

int32_t MakeKeyedIpcKey(const std::string& name, uid_t uid, const uint8_t* secret) {
    if (name.empty()) return -1;
    const std::string text = IpcUserName(name, uid);
    const uint64_t hash = SipHash24(secret, text.data(), text.size());
    // Either half of the hash will do; neither may be IPC_PRIVATE or "no key".
    for (const uint32_t half : {static_cast<uint32_t>(hash), static_cast<uint32_t>(hash >> 32)}) {
        if (half != 0 && half != 0xFFFFFFFFu) return static_cast<int32_t>(half);
    }
    return -1;
}

int32_t MakeIpcKey(const std::string& name, IpcKind kind) {
    if (name.empty()) return -1;
    const uid_t uid = geteuid();
    uint8_t secret[UserIpcSecret::kSize];
    switch (UserIpcSecret::Get(secret)) {
        case UserIpcSecret::Use::kNamesOnly:
            return MakeIpcKeyForUser(name, uid);
        case UserIpcSecret::Use::kRefused:
            return -1;
        case UserIpcSecret::Use::kKeyed:
            break;
    }
    const int32_t key = MakeKeyedIpcKey(name, uid, secret);
    const uint64_t tag = IpcKeyRecord::Tag(secret);
    // The secret is wiped from the stack as soon as the key and tag are derived; explicit_bzero
    // keeps that store from being optimized away.
    explicit_bzero(secret, sizeof(secret));
    // Noted before any object is made at it: the user's next first process looks there for
    // another user's objects.
    if (key != -1) IpcKeyRecord::Note(key, kind, tag, [tag] { return UserIpcSecret::InUse(tag); });
    return key;
}
