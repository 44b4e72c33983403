/*
 * Runs the hotplug loop of one backend on a private thread. Start launches Run, which registers
 * hotplug, signals the first pass, then handles events one slice at a time. This goes on until
 * Stop sets m_stop, interrupts the backend and joins the thread.
 */
#include "platform/usb/UsbDeviceWatcher.h"

namespace hmplat {
namespace {

// How long one HandleEvents call may wait; Stop interrupts it sooner.
constexpr std::chrono::seconds kEventSlice(1);

}  // namespace

UsbDeviceWatcher::~UsbDeviceWatcher() { Stop(); }

IOReturn UsbDeviceWatcher::Start(uint16_t vendor, uint16_t product, Callback onArrival,
                                 Callback onRemoval, std::function<void()> firstPassDone,
                                 std::function<void()> afterEvents) {
    // Only one thread at a time: a second Start before Stop is refused.
    if (m_thread.joinable()) return kIOReturnBadArgument;
    // The backend is chosen once and kept, so a later restart reuses it.
    if (!m_backend) m_backend = SelectUsbBackend();
    m_stop = false;
    UsbHotplugCallbacks callbacks{std::move(onArrival), std::move(onRemoval)};
    try {
        m_thread = std::thread(&UsbDeviceWatcher::Run, this, vendor, product, std::move(callbacks),
                               std::move(firstPassDone), std::move(afterEvents));
    } catch (...) {
        return kIOReturnNoConnection;
    }
    return kIOReturnSuccess;
}

void UsbDeviceWatcher::Stop() {
    if (!m_thread.joinable()) return;
    m_stop = true;
    // Without the interrupt the thread could sleep out the rest of its one-second slice before it
    // sees m_stop.
    m_backend->Interrupt();
    m_thread.join();
}

void UsbDeviceWatcher::Run(uint16_t vendor, uint16_t product, UsbHotplugCallbacks callbacks,
                           std::function<void()> firstPassDone,
                           std::function<void()> afterEvents) {
    // Without hotplug (no bus to follow) the thread only waits for Stop.
    bool hotplug = m_backend->StartHotplug(vendor, product, std::move(callbacks)) ==
                   kIOReturnSuccess;
    // This runs even when StartHotplug failed, so anyone waiting for the first pass is released on
    // a machine without a bus.
    if (firstPassDone) firstPassDone();
    while (!m_stop) {
        m_backend->HandleEvents(kEventSlice);
        if (afterEvents && !m_stop) afterEvents();
    }
    // StopHotplug runs on this thread, after the last HandleEvents, so once Stop's join returns no
    // callback runs.
    if (hotplug) m_backend->StopHotplug();
}

}  // namespace hmplat
