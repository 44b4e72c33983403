// The backend without a bus: no devices, no events. Chosen when no other backend applies, and
// used by tests that need a watcher without devices.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/usb/UsbBackend.h"

namespace hmplat {

class NullUsbBackend : public UsbBackend {
public:
    bool Available() override { return false; }
    IOReturn Enumerate(uint16_t vendor, uint16_t product,
                       std::vector<UsbService>* services) override;
    IOReturn Open(const UsbService& service, std::shared_ptr<IOUSBDeviceInterface>* out) override;
    IOReturn StartHotplug(uint16_t vendor, uint16_t product,
                          UsbHotplugCallbacks callbacks) override;
    void HandleEvents(std::chrono::milliseconds timeout) override;
    void Interrupt() override;
    void StopHotplug() override {}

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_interrupted = false;
};

}  // namespace hmplat
