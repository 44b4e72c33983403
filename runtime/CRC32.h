// CRC-32 (the reflected polynomial 0x04C11DB7 of zlib and Ethernet) and the mapping of an
// inter-process name to a System V key. Every process must derive the same key from the same
// name, so both are an inter-process format.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/IpcKind.h"

class CCRC32 {
public:
    CCRC32();
    virtual ~CCRC32() = default;

    // 0 for an empty string.
    uint32_t FullCRC(const unsigned char* data, size_t length) const;
    uint32_t FullCRC(const std::string& text) const {
        return FullCRC(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    static uint32_t Reflect(uint32_t value, int bits);

private:
    void BuildTable();
    uint32_t m_table[256];
};

// The System V key of an inter-process name for the calling user, or -1 (no key). The user id
// is part of the keyed text, so every user has a set of objects of their own. Where the user
// has a random value of their own (UserIpcSecret), the key is the keyed hash of that text, which
// no other user can compute (and the key is noted in IpcKeyRecord with `kind`, the kind of
// object made or opened at it); where the user has no place for one, the CRC of the text
// (MakeIpcKeyForUser); where the user's value cannot be used, -1.
int32_t MakeIpcKey(const std::string& name, IpcKind kind);
// The key from the name and user id alone: the CRC-32 of IpcUserName.
int32_t MakeIpcKeyForUser(const std::string& name, uid_t uid);
// The key under a user's random value: SipHash-2-4 of IpcUserName.
int32_t MakeKeyedIpcKey(const std::string& name, uid_t uid, const uint8_t* secret);
// The text that is actually keyed: the name followed by the user id.
std::string IpcUserName(const std::string& name, uid_t uid);
