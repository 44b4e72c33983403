// Watches the bus for devices of one vendor and product id: a first pass over the attached
// devices, then arrival and removal callbacks, all on the watcher's own thread. Stop wakes the
// thread and joins it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/usb/UsbBus.h"

namespace hmusb {

class UsbDeviceWatcher {
public:
    using Callback = std::function<void(const UsbService&)>;

    UsbDeviceWatcher() = default;
    ~UsbDeviceWatcher();
    UsbDeviceWatcher(const UsbDeviceWatcher&) = delete;
    UsbDeviceWatcher& operator=(const UsbDeviceWatcher&) = delete;

    // firstPassDone runs once after the arrivals of the devices attached at start.
    IOReturn Start(uint16_t vendor, uint16_t product, Callback onArrival, Callback onRemoval,
                   std::function<void()> firstPassDone = nullptr);
    void Stop();

private:
    void Run();
    void Rescan();

    uint16_t m_vendor = 0;
    uint16_t m_product = 0;
    Callback m_onArrival;
    Callback m_onRemoval;
    std::function<void()> m_firstPassDone;
    std::set<std::string> m_known;
    std::thread m_thread;
    int m_wakeFd = -1;
    int m_inotifyFd = -1;
};

}  // namespace hmusb
