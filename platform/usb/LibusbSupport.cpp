#include "platform/usb/LibusbSupport.h"

#include <mutex>

namespace hmplat {
namespace {

constexpr int kMaxPortDepth = 7;  // the USB limit of tiers below the root hub

// Made on first use and kept for the life of the process: starting libusb walks the bus
// and starts its event thread, too much for every look at the bus.
std::mutex g_contextMutex;
std::shared_ptr<LibusbContext> g_context;

}  // namespace

std::shared_ptr<LibusbContext> LibusbContext::Get() {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    if (g_context) return g_context;
    libusb_context* raw = nullptr;
    if (libusb_init(&raw) != LIBUSB_SUCCESS) return nullptr;
    std::shared_ptr<LibusbContext> ctx(new LibusbContext(raw));
    g_context = ctx;
    return ctx;
}

LibusbContext::~LibusbContext() { libusb_exit(m_ctx); }

IOReturn IOReturnFromLibusb(int error) {
    switch (error) {
        case LIBUSB_SUCCESS:
            return kIOReturnSuccess;
        case LIBUSB_ERROR_TIMEOUT:
            return kIOUSBTransactionTimeout;
        case LIBUSB_ERROR_PIPE:
            return kIOUSBPipeStalled;
        case LIBUSB_ERROR_INTERRUPTED:
            return kIOReturnAborted;
        case LIBUSB_ERROR_OVERFLOW:
            return kIOReturnOverrun;
        case LIBUSB_ERROR_BUSY:
            return kIOReturnExclusiveAccess;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND:
            return kIOReturnNoDevice;
        case LIBUSB_ERROR_ACCESS:
            return kIOReturnNotPrivileged;
        case LIBUSB_ERROR_INVALID_PARAM:
            return kIOReturnBadArgument;
        case LIBUSB_ERROR_NO_MEM:
            return kIOReturnNoMemory;
        default:  // LIBUSB_ERROR_IO, _OTHER, _NOT_SUPPORTED
            return kIOReturnNotResponding;
    }
}

uint32_t LocationIdOf(uint8_t bus, const uint8_t* ports, int depth) {
    uint32_t id = static_cast<uint32_t>(bus) << 24;
    bool fits = depth <= 6;
    for (int i = 0; fits && i < depth; ++i) fits = ports[i] <= 15;
    if (fits) {
        for (int i = 0; i < depth; ++i) id |= static_cast<uint32_t>(ports[i]) << (20 - 4 * i);
        return id;
    }
    // FNV-1a over the path, folded to 24 bits.
    uint32_t hash = 2166136261u;
    for (int i = 0; i < depth; ++i) hash = (hash ^ ports[i]) * 16777619u;
    return id | ((hash ^ (hash >> 24)) & 0xffffffu);
}

uint32_t LocationIdOf(libusb_device* device) {
    uint8_t ports[kMaxPortDepth];
    int depth = libusb_get_port_numbers(device, ports, kMaxPortDepth);
    return LocationIdOf(libusb_get_bus_number(device), ports, depth < 0 ? 0 : depth);
}

std::string DevicePathOf(libusb_device* device) {
    uint8_t ports[kMaxPortDepth];
    int depth = libusb_get_port_numbers(device, ports, kMaxPortDepth);
    std::string path = "usb:" + std::to_string(libusb_get_bus_number(device));
    for (int i = 0; i < depth; ++i) path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return path;
}

}  // namespace hmplat
