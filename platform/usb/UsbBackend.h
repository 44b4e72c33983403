// The contract every USB backend fulfils: finding devices by vendor and product id, opening
// their device plug-ins, and reporting arrivals and removals (hotplug).
//
// Backends: the virtual bus (VirtualUsbBackend, Unix sockets in HOLLOWMERE_VUSB_DIR), real
// devices through libusb (LibusbBackend) and the null backend (NullUsbBackend: no bus, no
// devices). The libusb backend maps the contract so: Enumerate walks libusb_get_device_list,
// Open finds the device there (USBDeviceOpen is libusb_open), StartHotplug is
// libusb_hotplug_register_callback with LIBUSB_HOTPLUG_ENUMERATE, HandleEvents is
// libusb_handle_events_timeout_completed, Interrupt is libusb_interrupt_event_handler and
// StopHotplug is libusb_hotplug_deregister_callback. SelectUsbBackend is the one place that
// chooses among them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/IOUSBDeviceInterface.h"
#include "platform/usb/UsbTypes.h"

namespace hmplat {

// One matched device, as an IOKit service object identifies it.
struct UsbService {
    std::string path;  // backend address of the device
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint32_t locationId = 0;
};

struct UsbHotplugCallbacks {
    std::function<void(const UsbService&)> onArrival;
    std::function<void(const UsbService&)> onRemoval;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    // True when the backend can reach a bus at all.
    virtual bool Available() = 0;
    // The devices attached now with this vendor and product id, in location id order.
    // kIOReturnNoConnection when there is no bus.
    virtual IOReturn Enumerate(uint16_t vendor, uint16_t product,
                               std::vector<UsbService>* services) = 0;
    // The device plug-in of an enumerated device, connected and ready for USBDeviceOpen.
    virtual IOReturn Open(const UsbService& service,
                          std::shared_ptr<IOUSBDeviceInterface>* out) = 0;

    // Hotplug, driven by one thread (the watcher's). StartHotplug reports every matching
    // device already attached as an arrival before it returns; later arrivals and removals are
    // reported from HandleEvents, on the thread that calls it. A bus that is missing at start,
    // goes away or comes back is followed: its devices are reported removed, then arrived.
    // One registration per backend object; StopHotplug ends it (no callback runs after).
    virtual IOReturn StartHotplug(uint16_t vendor, uint16_t product,
                                  UsbHotplugCallbacks callbacks) = 0;
    // Waits at most timeout for bus changes and runs the callbacks for them. Returns early
    // when Interrupt was called since the last return.
    virtual void HandleEvents(std::chrono::milliseconds timeout) = 0;
    // From any thread: makes a running (or the next) HandleEvents return at once.
    virtual void Interrupt() = 0;
    virtual void StopHotplug() = 0;
};

// The backend of this process: the virtual bus when HOLLOWMERE_VUSB_DIR is set, otherwise
// libusb, or the null backend when libusb cannot start. Read on every call, so a test may set
// the variable before it uses the bus.
std::shared_ptr<UsbBackend> SelectUsbBackend();

}  // namespace hmplat
