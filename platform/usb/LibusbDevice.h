// One USB device reached through libusb: the device plug-in the backend's Open hands out.
// USBDeviceOpen opens the device file (this is where missing permissions show: "not
// privileged"); interface plug-ins share that open file or open their own.
#pragma once

#include <memory>
#include <mutex>

#include "platform/usb/IOUSBDeviceInterface.h"
#include "platform/usb/LibusbHandle.h"
#include "platform/usb/UsbBackend.h"

namespace hmplat {

class LibusbDevice : public IOUSBDeviceInterface {
public:
    // Takes a reference on device.
    LibusbDevice(std::shared_ptr<LibusbContext> ctx, libusb_device* device,
                 const UsbService& service);
    ~LibusbDevice() override;
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    IOReturn USBDeviceOpen() override;
    IOReturn USBDeviceClose() override;
    IOReturn GetLocationID(uint32_t* locationId) override;
    IOReturn GetDeviceVendor(uint16_t* vendor) override;
    IOReturn GetDeviceProduct(uint16_t* product) override;
    IOReturn CreateInterfaceIterator(std::vector<uint8_t>* interfaces) override;
    IOReturn CreateInterfaceInterface(uint8_t interfaceNumber,
                                      std::shared_ptr<IOUSBInterfaceInterface>* out) override;
    // A bus reset of the device (libusb_reset_device): it leaves the bus and comes back, and
    // every handle opened before is gone.
    IOReturn USBDeviceReEnumerate(uint32_t options) override;

private:
    // The open handle of the device plug-in, or a fresh one when it is not open.
    IOReturn AnyHandle(std::shared_ptr<LibusbHandle>* out);

    const std::shared_ptr<LibusbContext> m_ctx;
    libusb_device* const m_device;
    const UsbService m_service;
    std::mutex m_mutex;
    std::shared_ptr<LibusbHandle> m_handle;
    bool m_gone = false;
};

}  // namespace hmplat
