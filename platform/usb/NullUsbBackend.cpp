/*
 * Answers every query as a bus with nothing on it. The only real behaviour is the wait in
 * HandleEvents, which Interrupt ends through a flag and a condition variable.
 */
#include "platform/usb/NullUsbBackend.h"

namespace hmplat {

IOReturn NullUsbBackend::Enumerate(uint16_t, uint16_t, std::vector<UsbService>* services) {
    if (!services) return kIOReturnBadArgument;
    services->clear();
    return kIOReturnNoConnection;
}

IOReturn NullUsbBackend::Open(const UsbService&, std::shared_ptr<IOUSBDeviceInterface>* out) {
    return out ? kIOReturnNoDevice : kIOReturnBadArgument;
}

IOReturn NullUsbBackend::StartHotplug(uint16_t, uint16_t, UsbHotplugCallbacks) {
    return kIOReturnSuccess;
}

void NullUsbBackend::HandleEvents(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns after timeout or once m_interrupted is set. Clearing the flag means one Interrupt
    // ends one wait, and an Interrupt made before the wait makes it return at once.
    m_wake.wait_for(lock, timeout, [this] { return m_interrupted; });
    m_interrupted = false;
}

void NullUsbBackend::Interrupt() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = true;
    m_wake.notify_all();
}

}  // namespace hmplat
