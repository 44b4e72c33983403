// A claim of the token's interface through a connection of its own, as the holder of the
// token lock in another process has it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/usb/IOUSBInterfaceInterface.h"
#include "platform/usb/UsbBus.h"
#include "runtime/ModuleConfig.h"

namespace tokentest {

// The claimed interface of the device at the location, or null when it cannot be claimed.
inline std::shared_ptr<hmplat::IOUSBInterfaceInterface> ClaimTokenInterface(uint32_t location) {
    const ModuleConfig& config = GetModuleConfig();
    std::vector<hmplat::UsbService> services;
    hmplat::IOServiceGetMatchingServices(config.usbVendorId, config.usbProductId, &services);
    for (const hmplat::UsbService& service : services) {
        if (service.locationId != location) continue;
        std::shared_ptr<hmplat::IOUSBDeviceInterface> device;
        std::shared_ptr<hmplat::IOUSBInterfaceInterface> usbInterface;
        if (hmplat::IOCreateDeviceInterface(service, &device) != hmplat::kIOReturnSuccess ||
            device->CreateInterfaceInterface(0, &usbInterface) != hmplat::kIOReturnSuccess ||
            usbInterface->USBInterfaceOpen() != hmplat::kIOReturnSuccess) {
            return nullptr;
        }
        return usbInterface;
    }
    return nullptr;
}

// The bulk-out pipe of a claimed interface, 0 when it has none.
inline uint8_t BulkOutPipe(hmplat::IOUSBInterfaceInterface& usbInterface) {
    uint8_t count = 0;
    usbInterface.GetNumEndpoints(&count);
    for (uint8_t pipe = 1; pipe <= count; ++pipe) {
        uint8_t direction = 0, number = 0, type = 0, interval = 0;
        uint16_t maxPacket = 0;
        if (usbInterface.GetPipeProperties(pipe, &direction, &number, &type, &maxPacket,
                                           &interval) == hmplat::kIOReturnSuccess &&
            type == hmplat::kUSBBulk && direction == hmplat::kUSBOut) {
            return pipe;
        }
    }
    return 0;
}

}  // namespace tokentest
