// Byte layout of the module's shared segment: a base area (the shared slot table) followed by
// ten 64 KiB blocks of up to three areas each. Read and written by every process of the user.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct ShareAreaHeader {
    uint8_t inUse;  // 1 while the area exists
    uint8_t blockIndex;
    uint8_t slotIndex;
    uint8_t check;  // XOR of the three bytes before it
    uint32_t size;  // data bytes that follow the header
    uint32_t changeCount;
};

struct ShareAreaDirectory {
    uint32_t sizes[3];  // 0 = slot not registered
    uint8_t check;      // XOR of the 12 bytes before it
};
#pragma pack(pop)

static_assert(sizeof(ShareAreaHeader) == 12, "area header is 12 bytes");
static_assert(offsetof(ShareAreaHeader, size) == 4, "size at byte 4");
static_assert(offsetof(ShareAreaHeader, changeCount) == 8, "change counter at byte 8");
static_assert(sizeof(ShareAreaDirectory) == 13, "directory is 13 bytes");
static_assert(offsetof(ShareAreaDirectory, check) == 12, "directory check at byte 12");

namespace ShareLayout {
constexpr size_t kBlockSize = 65536;
constexpr size_t kBlockCount = 10;
constexpr size_t kMaxAreaSize = 65536;
constexpr uint8_t kBaseBlock = 0;
constexpr uint8_t kBaseSlot = 3;
constexpr uint8_t kNoIndex = 255;
// Segment size for a base area of `baseSize` bytes: header + base data + ten blocks.
constexpr size_t SegmentSize(size_t baseSize) {
    return sizeof(ShareAreaHeader) + baseSize + kBlockCount * kBlockSize;
}
static_assert(SegmentSize(4096) == 659468, "segment size for the slot table");

inline uint8_t HeaderCheck(const ShareAreaHeader& h) {
    return static_cast<uint8_t>(h.inUse ^ h.blockIndex ^ h.slotIndex);
}
inline uint8_t DirectoryCheck(const ShareAreaDirectory& d) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
    uint8_t x = 0;
    for (size_t i = 0; i < 12; ++i) x ^= p[i];
    return x;
}
}  // namespace ShareLayout
