/*
 * Chooses the backend and passes each IOKit-shaped call on to it. Every call builds a fresh
 * backend, so no state is kept between calls.
 */
#include "platform/usb/UsbBus.h"

#include <cstdlib>

#include "platform/usb/LibusbBackend.h"
#include "platform/usb/NullUsbBackend.h"
#include "platform/usb/VirtualBusProtocol.h"
#include "platform/usb/VirtualUsbBackend.h"

namespace hmplat {

std::shared_ptr<UsbBackend> SelectUsbBackend() {
    // secure_getenv yields null under secure execution, and an empty value counts as unset, so
    // both fall through to libusb.
    const char* dir = secure_getenv(vbus::kDirEnv);
    if (dir && *dir) return std::make_shared<VirtualUsbBackend>(dir);
    // Real devices through libusb; no bus at all when libusb cannot start (no usbfs).
    if (auto libusb = LibusbBackend::Create()) return libusb;
    return std::make_shared<NullUsbBackend>();
}

bool UsbBusAvailable() { return SelectUsbBackend()->Available(); }

IOReturn IOServiceGetMatchingServices(uint16_t vendor, uint16_t product,
                                      std::vector<UsbService>* services) {
    return SelectUsbBackend()->Enumerate(vendor, product, services);
}

IOReturn IOCreateDeviceInterface(const UsbService& service,
                                 std::shared_ptr<IOUSBDeviceInterface>* out) {
    return SelectUsbBackend()->Open(service, out);
}

}  // namespace hmplat
