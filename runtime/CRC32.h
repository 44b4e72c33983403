// CRC-32 (the reflected polynomial 0x04C11DB7 of zlib and Ethernet) and the mapping of an
// inter-process name to a System V key. Every process must derive the same key from the same
// name, so both are an inter-process format.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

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
// is part of the keyed text, so every user has a set of objects of their own.
int32_t MakeIpcKey(const std::string& name);
int32_t MakeIpcKeyForUser(const std::string& name, uid_t uid);
// The text that is actually keyed: the name followed by the user id.
std::string IpcUserName(const std::string& name, uid_t uid);
