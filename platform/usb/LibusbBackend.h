// The backend over real USB devices, through libusb-1.0 (one context per process, shared by
// every backend object). Hotplug is libusb's: the arrivals and removals libusb reports while
// it registers the callback or handles events are queued by the callback and run after libusb
// returns, so the watcher's callbacks may open devices and transfer without running inside
// libusb's event handling. Interrupt is libusb_interrupt_event_handler.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/usb/LibusbSupport.h"
#include "platform/usb/UsbBackend.h"

namespace hmplat {

class LibusbBackend : public UsbBackend {
public:
    // Null when libusb cannot start.
    static std::shared_ptr<LibusbBackend> Create();
    explicit LibusbBackend(std::shared_ptr<LibusbContext> ctx) : m_ctx(std::move(ctx)) {}
    ~LibusbBackend() override;

    bool Available() override { return true; }
    IOReturn Enumerate(uint16_t vendor, uint16_t product,
                       std::vector<UsbService>* services) override;
    IOReturn Open(const UsbService& service, std::shared_ptr<IOUSBDeviceInterface>* out) override;
    IOReturn StartHotplug(uint16_t vendor, uint16_t product,
                          UsbHotplugCallbacks callbacks) override;
    void HandleEvents(std::chrono::milliseconds timeout) override;
    void Interrupt() override;
    void StopHotplug() override;

private:
    // Walks libusb's device list; `visit` returns true to stop. Fails only when the list does.
    IOReturn ForEachDevice(const std::function<bool(libusb_device*, const UsbService&)>& visit);
    struct Event {
        bool arrived;
        UsbService service;
    };
    static int LIBUSB_CALL OnHotplug(libusb_context* ctx, libusb_device* device,
                                     libusb_hotplug_event event, void* self);
    void Dispatch();

    const std::shared_ptr<LibusbContext> m_ctx;
    UsbHotplugCallbacks m_callbacks;
    bool m_registered = false;
    libusb_hotplug_callback_handle m_hotplug = 0;
    std::mutex m_queueMutex;
    std::deque<Event> m_queue;
    std::atomic<bool> m_interrupted{false};
};

// The service of a libusb device (its path, ids and location id); false when its descriptor
// cannot be read.
bool UsbServiceOf(libusb_device* device, UsbService* service);

}  // namespace hmplat
