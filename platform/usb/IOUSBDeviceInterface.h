// One USB device: open and close, its location id, its interfaces, re-enumeration.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/usb/IOUSBInterfaceInterface.h"
#include "platform/usb/UsbTypes.h"

namespace hmplat {

class IOUSBDeviceInterface {
public:
    virtual ~IOUSBDeviceInterface() = default;

    virtual IOReturn USBDeviceOpen() = 0;
    virtual IOReturn USBDeviceClose() = 0;
    // Stable for the device, also across re-enumeration.
    virtual IOReturn GetLocationID(uint32_t* locationId) = 0;
    virtual IOReturn GetDeviceVendor(uint16_t* vendor) = 0;
    virtual IOReturn GetDeviceProduct(uint16_t* product) = 0;
    // The device's interface numbers (any class, subclass, protocol and setting).
    virtual IOReturn CreateInterfaceIterator(std::vector<uint8_t>* interfaces) = 0;
    // The plug-in of one interface, ready for USBInterfaceOpen.
    virtual IOReturn CreateInterfaceInterface(uint8_t interfaceNumber,
                                              std::shared_ptr<IOUSBInterfaceInterface>* out) = 0;
    // A reset: the device disappears and comes back; its handles become unusable.
    virtual IOReturn USBDeviceReEnumerate(uint32_t options) = 0;
};

}  // namespace hmplat
