// The IOKit-shaped entry points of the USB layer: finding devices by vendor and product id and
// creating their device plug-ins, through the backend SelectUsbBackend chooses.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/usb/IOUSBDeviceInterface.h"
#include "platform/usb/UsbBackend.h"
#include "platform/usb/UsbTypes.h"

namespace hmplat {

// True when a backend reaches a bus (for the virtual bus: HOLLOWMERE_VUSB_DIR names a folder
// of this user that is owner-only).
bool UsbBusAvailable();

// The devices currently attached with this vendor and product id, in location id order.
IOReturn IOServiceGetMatchingServices(uint16_t vendor, uint16_t product,
                                      std::vector<UsbService>* services);

// The device plug-in of a matched service (IOCreatePlugInInterfaceForService followed by
// QueryInterface for the device interface).
IOReturn IOCreateDeviceInterface(const UsbService& service,
                                 std::shared_ptr<IOUSBDeviceInterface>* out);

}  // namespace hmplat
