// The wire form of the virtual USB bus. Every device is a SOCK_SEQPACKET Unix socket in the
// bus folder named "usb-<vendor>-<product>-<location>" (lower-case hex, 4, 4 and 8 digits).
// One packet is one request or one reply: a fixed header followed by its payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace hmplat {
namespace vbus {

constexpr const char* kDirEnv = "HOLLOWMERE_VUSB_DIR";
constexpr const char* kNamePrefix = "usb-";
constexpr uint32_t kMaxPayload = 16384;

enum Op : uint32_t {
    kOpDeviceInfo = 1,  // reply: DeviceInfo
    kOpDeviceOpen = 2,
    kOpDeviceClose = 3,
    kOpReEnumerate = 4,
    kOpInterfaces = 5,  // reply: one byte per interface number
    kOpInterfaceOpen = 6,
    kOpInterfaceClose = 7,
    kOpNumEndpoints = 8,    // reply: one byte
    kOpPipeProperties = 9,  // reply: PipeProperties
    kOpWritePipe = 10,      // payload: the transfer
    kOpReadPipe = 11,       // length: room; reply: the transfer
    kOpPipeStatus = 12,
    kOpClearStall = 13,
};

#pragma pack(push, 1)
struct Request {
    uint32_t op;
    uint32_t pipe;
    uint32_t length;  // payload bytes, or the room of a read
    uint32_t timeoutMs;
};
struct Reply {
    uint32_t result;  // an IOReturn
    uint32_t length;  // payload bytes
};
struct DeviceInfo {
    uint16_t vendor;
    uint16_t product;
    uint32_t locationId;
};
struct PipeProperties {
    uint8_t direction;
    uint8_t number;
    uint8_t transferType;
    uint8_t interval;
    uint16_t maxPacketSize;
};
#pragma pack(pop)

static_assert(sizeof(Request) == 16, "vbus request header");
static_assert(sizeof(Reply) == 8, "vbus reply header");
static_assert(sizeof(DeviceInfo) == 8 && offsetof(DeviceInfo, locationId) == 4, "vbus info");
static_assert(sizeof(PipeProperties) == 6, "vbus pipe properties");

inline std::string DeviceSocketName(uint16_t vendor, uint16_t product, uint32_t locationId) {
    char name[32];
    snprintf(name, sizeof(name), "usb-%04x-%04x-%08x", vendor, product, locationId);
    return name;
}

// Parses a socket name; false for anything that is not a device name.
inline bool ParseDeviceSocketName(const std::string& name, uint16_t* vendor, uint16_t* product,
                                  uint32_t* locationId) {
    unsigned v = 0, p = 0, l = 0;
    int used = 0;
    if (name.size() != 22) return false;
    if (sscanf(name.c_str(), "usb-%4x-%4x-%8x%n", &v, &p, &l, &used) != 3 || used != 22) {
        return false;
    }
    *vendor = static_cast<uint16_t>(v);
    *product = static_cast<uint16_t>(p);
    *locationId = l;
    return true;
}

}  // namespace vbus
}  // namespace hmplat
