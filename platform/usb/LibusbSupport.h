// What the libusb backend's pieces share: the process's libusb context, the mapping of libusb
// errors onto the IOKit results the token driver tells apart, and the location id of a device.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/usb/UsbTypes.h"

namespace hmplat {

// One libusb context per process, shared by every backend object and every open device; it
// ends (libusb_exit) at process end, once the last of them is gone.
class LibusbContext {
public:
    // The process's context; null when libusb cannot start (no usbfs, no memory).
    static std::shared_ptr<LibusbContext> Get();
    ~LibusbContext();
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;

    libusb_context* Raw() const { return m_ctx; }

private:
    explicit LibusbContext(libusb_context* ctx) : m_ctx(ctx) {}
    libusb_context* const m_ctx;
};

// A libusb result as the IOKit result of the same meaning.
IOReturn IOReturnFromLibusb(int error);

// The 32-bit location id of a device: the bus number in the top byte, then one nibble per port
// of the path from the root hub (as IOKit numbers them), so it stays the same when the token is
// plugged into the same port again. A path deeper than six hubs or a port above 15 does not fit
// the nibbles: the low 24 bits are then a hash of the whole path, still stable per port.
uint32_t LocationIdOf(uint8_t bus, const uint8_t* ports, int depth);
uint32_t LocationIdOf(libusb_device* device);

// The backend address of a device: "usb:<bus>-<port>.<port>..." (its sysfs name).
std::string DevicePathOf(libusb_device* device);

}  // namespace hmplat
