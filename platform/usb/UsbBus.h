// Finding USB devices by vendor and product id, and creating their device plug-ins.
// Backend: the virtual bus (VirtualBus.cpp), active when HOLLOWMERE_VUSB_DIR is set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/IOUSBDeviceInterface.h"
#include "platform/usb/UsbTypes.h"

namespace hmusb {

// One matched device, as an IOKit service object identifies it.
struct UsbService {
    std::string path;  // backend address of the device
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint32_t locationId = 0;
};

// True when a backend is active (for the virtual bus: HOLLOWMERE_VUSB_DIR names a folder of
// this user that is owner-only).
bool UsbBusAvailable();
// The virtual bus folder in use, or null.
const char* UsbBusDir();

// The devices currently attached with this vendor and product id, in location id order.
IOReturn IOServiceGetMatchingServices(uint16_t vendor, uint16_t product,
                                      std::vector<UsbService>* services);

// The device plug-in of a matched service (IOCreatePlugInInterfaceForService followed by
// QueryInterface for the device interface).
IOReturn IOCreateDeviceInterface(const UsbService& service,
                                 std::shared_ptr<IOUSBDeviceInterface>* out);

}  // namespace hmusb
