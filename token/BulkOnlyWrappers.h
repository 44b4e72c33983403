// The USB mass-storage bulk-only command and status wrappers that carry the APDUs.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct CommandBlockWrapper {
    uint8_t signature[4];       // "USBC"
    uint8_t tag[4];             // 44 33 22 11
    uint8_t transferLength[4];  // little-endian
    uint8_t flags;              // 0x00 data out, 0x80 data in
    uint8_t lun;
    uint8_t commandLength;  // 10
    uint8_t marker;         // 0xFF
    uint8_t product[5];     // "OTREL"
    uint8_t zero1[3];
    uint8_t u;  // 'U'
    uint8_t zero2[6];
};
struct CommandStatusWrapper {
    uint8_t signature[4];  // "USBS"
    uint8_t tag[4];
    uint8_t residue[4];
    uint8_t status;
};
#pragma pack(pop)

static_assert(sizeof(CommandBlockWrapper) == 31, "command wrapper is 31 bytes");
static_assert(offsetof(CommandBlockWrapper, transferLength) == 8, "command wrapper layout");
static_assert(offsetof(CommandBlockWrapper, flags) == 12, "command wrapper layout");
static_assert(offsetof(CommandBlockWrapper, product) == 16, "command wrapper layout");
static_assert(offsetof(CommandBlockWrapper, u) == 24, "command wrapper layout");
static_assert(sizeof(CommandStatusWrapper) == 13, "status wrapper is 13 bytes");
static_assert(offsetof(CommandStatusWrapper, status) == 12, "status wrapper layout");

constexpr uint8_t kCbwDataOut = 0x00;
constexpr uint8_t kCbwDataIn = 0x80;

// The only status wrapper that ends an answer, byte for byte.
constexpr uint8_t kStatusWrapperTemplate[13] = {0x55, 0x53, 0x42, 0x53, 0x44, 0x33, 0x22,
                                                0x11, 0x00, 0x00, 0x00, 0x00, 0x00};

CommandBlockWrapper MakeCommandBlockWrapper(uint8_t flags, uint32_t transferLength);
