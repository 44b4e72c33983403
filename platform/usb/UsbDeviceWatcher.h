// Watches the bus for devices of one vendor and product id: a first pass over the attached
// devices, then arrival and removal callbacks, all on the watcher's own thread. The events come
// from the backend (UsbBackend's hotplug); the watcher only runs the thread that drives it.
// Stop wakes the thread and joins it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/usb/UsbBackend.h"

namespace hmplat {

class UsbDeviceWatcher {
public:
    using Callback = std::function<void(const UsbService&)>;

    // The backend SelectUsbBackend chooses when Start runs, or the one given.
    UsbDeviceWatcher() = default;
    explicit UsbDeviceWatcher(std::shared_ptr<UsbBackend> backend)
        : m_backend(std::move(backend)) {}
    ~UsbDeviceWatcher();
    UsbDeviceWatcher(const UsbDeviceWatcher&) = delete;
    UsbDeviceWatcher& operator=(const UsbDeviceWatcher&) = delete;

    // firstPassDone runs once after the arrivals of the devices attached at start; afterEvents
    // after each round of events (at most one slice apart), on the same thread as the
    // callbacks.
    IOReturn Start(uint16_t vendor, uint16_t product, Callback onArrival, Callback onRemoval,
                   std::function<void()> firstPassDone = nullptr,
                   std::function<void()> afterEvents = nullptr);
    void Stop();

private:
    void Run(uint16_t vendor, uint16_t product, UsbHotplugCallbacks callbacks,
             std::function<void()> firstPassDone, std::function<void()> afterEvents);

    std::shared_ptr<UsbBackend> m_backend;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

}  // namespace hmplat
