// Byte layouts of the store's token files and their shared mirrors.
//
//   file A001 / segment 0 (474 bytes): TokenInfoRecord (0..113), public directory
//     (114..353, 60 entries), private directory (354..473, 30 entries)
//   file A002 / segment 1: public object blocks; file A003 / segment 2: private ones
//
// Every number is little-endian (host order) except the record's version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
struct TokenInfoRecord {
    char magic[4];          // "VZFS"
    uint8_t version[2];     // big-endian, 01 00
    uint32_t reserved;      // carried unchanged
    char label[32];         // blank padded
    char model[16];         // blank padded
    char serial[16];        // 16 upper-case hex digits
    uint32_t flags;         // CKF_USER_PIN_TO_BE_CHANGED / CKF_SO_PIN_TO_BE_CHANGED
    uint32_t maxPinLen;
    uint32_t minPinLen;
    uint32_t publicSize;    // size of A002 and segment 1
    uint32_t privateSize;   // size of A003 and segment 2
    uint8_t publicDirCount;   // 60
    uint8_t privateDirCount;  // 30
    uint8_t rsaKeyCount;      // number of on-token RSA key indexes
    uint8_t sm2KeyCount;      // number of on-token SM2 key indexes
    uint32_t timeoutMs;
    uint8_t hardwareVersion[2];
    uint8_t firmwareVersion[2];
    uint8_t extFlag;
    // Counts the blocks placed on the token by any process (24 bits, little-endian, wrapping):
    // two writes that leave the same directory behind (a block freed and another of its size
    // put at its place) still differ here.
    uint8_t writeSerial[3];
    // The highest id of the public range a record carries into the private area (a public object
    // made private keeps its id): a process that cannot read the private area (logged out, or of
    // another shared state) gives new public objects ids above it.
    uint16_t movedIdMark;
    // Both zero on tokens written before they were kept; the bytes were reserved.
    uint8_t reserved2[2];
};

struct DirEntry {
    uint16_t offset;
    uint16_t length;  // 0 = free
};

// The parameter block of low-level initialisation (numbers unaligned, host order except the
// version).
struct LowLevelInitParams {
    uint8_t version[2];  // big-endian 0x0100 or 0x0101
    uint64_t label;      // pointer to NUL-terminated text
    uint8_t unused1[16];
    uint64_t userPin;    // pointer to the new user PIN
    uint8_t unused2[2];
    uint8_t rsaKeyCount;
    uint8_t sm2KeyCount;
    uint64_t publicSize;
    uint64_t privateSize;
    uint8_t reserved[9];
    uint64_t timeoutMs;
    uint64_t storeType;
    uint8_t unused3[17];
};
#pragma pack(pop)

static_assert(sizeof(TokenInfoRecord) == 114, "record is 114 bytes");
static_assert(offsetof(TokenInfoRecord, label) == 10, "label at 10");
static_assert(offsetof(TokenInfoRecord, serial) == 58, "serial at 58");
static_assert(offsetof(TokenInfoRecord, flags) == 74, "flags at 74");
static_assert(offsetof(TokenInfoRecord, publicSize) == 86, "public size at 86");
static_assert(offsetof(TokenInfoRecord, rsaKeyCount) == 96, "key counts at 96");
static_assert(offsetof(TokenInfoRecord, timeoutMs) == 98, "time-out at 98");
static_assert(offsetof(TokenInfoRecord, extFlag) == 106, "ext flag at 106");
static_assert(offsetof(TokenInfoRecord, writeSerial) == 107, "write serial at 107");
static_assert(offsetof(TokenInfoRecord, movedIdMark) == 110, "moved id mark at 110");
static_assert(sizeof(DirEntry) == 4, "directory entry is 4 bytes");
static_assert(sizeof(LowLevelInitParams) == 96, "parameter block is 96 bytes");
static_assert(offsetof(LowLevelInitParams, userPin) == 26, "user PIN at 26");
static_assert(offsetof(LowLevelInitParams, rsaKeyCount) == 36, "key counts at 36");
static_assert(offsetof(LowLevelInitParams, publicSize) == 38, "area sizes at 38");
static_assert(offsetof(LowLevelInitParams, timeoutMs) == 63, "time-out at 63");
static_assert(offsetof(LowLevelInitParams, storeType) == 71, "store type at 71");

namespace StoreLayout {
constexpr size_t kInfoSize = 474;
constexpr size_t kRecordSize = sizeof(TokenInfoRecord);
constexpr size_t kPublicDirOffset = 114;
constexpr size_t kPrivateDirOffset = 354;
constexpr size_t kPublicEntries = 60;
constexpr size_t kPrivateEntries = 30;
constexpr size_t kPublicDirSize = kPublicEntries * sizeof(DirEntry);
constexpr size_t kPrivateDirSize = kPrivateEntries * sizeof(DirEntry);
// The general writer leaves the last two public entries to the labelled objects.
constexpr size_t kGeneralPublicEntries = 58;
constexpr size_t kLabel25Entry = 59;
constexpr size_t kLabel26Entry = 58;
constexpr uint32_t kMaxAreaSize = 0xFFFF;
// The most bytes of a file one read or write command carries.
constexpr size_t kMaxFileCommand = 232;
constexpr uint8_t kMaxKeyIndexCount = 8;
constexpr uint16_t kLowLevelVersion = 0x0101;
// Last reserved byte of the record, in the mirror only: non-zero while the mirror holds
// changes not yet on the token. Never written to the token.
constexpr size_t kAheadMark = 113;
// The byte before it, in the mirror only as well: non-zero while the private area's mirror must
// be read again from the token, which only a logged-in process does.
constexpr size_t kPrivateStaleMark = 112;
static_assert(kPrivateDirOffset + kPrivateDirSize == kInfoSize, "directories end the area");
static_assert(kPublicDirOffset + kPublicDirSize == kPrivateDirOffset, "private follows public");

// Where an area's directory starts in the information file, and how many entries it holds.
constexpr size_t DirOffset(bool isPublic) { return isPublic ? kPublicDirOffset : kPrivateDirOffset; }
constexpr size_t DirCount(bool isPublic) { return isPublic ? kPublicEntries : kPrivateEntries; }
// Entry i (below DirCount) of an area's directory in the information file `info`.
inline DirEntry ReadDirEntry(const uint8_t* info, bool isPublic, size_t i) {
    DirEntry e;
    std::memcpy(&e, info + DirOffset(isPublic) + i * sizeof(e), sizeof(e));
    return e;
}
}  // namespace StoreLayout
