/*
 * Finds, opens and watches USB devices through the shared libusb context. Enumerate and Open walk
 * libusb's device list with ForEachDevice, which turns each entry into a UsbService. Open finds
 * the device again by path and ids and wraps it in a LibusbDevice. StartHotplug registers
 * OnHotplug, which only queues events under m_queueMutex. Dispatch drains that queue into the
 * watcher's callbacks after libusb returns, from StartHotplug and HandleEvents. StopHotplug, also
 * run by the destructor, deregisters and drops queued events.
 */
#include "platform/usb/LibusbBackend.h"

#include <algorithm>

#include "platform/usb/LibusbDevice.h"

namespace hmplat {
namespace {

struct DeviceListFree {
    // The 1 also drops the list's reference on each device; a LibusbDevice keeps its device
    // through its own reference.
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListFree>;

}  // namespace

bool UsbServiceOf(libusb_device* device, UsbService* service) {
    libusb_device_descriptor desc{};
    // A device whose descriptor cannot be read is left out of every walk and every hotplug event.
    if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS) return false;
    service->vendor = desc.idVendor;
    service->product = desc.idProduct;
    service->locationId = LocationIdOf(device);
    service->path = DevicePathOf(device);
    return true;
}

std::shared_ptr<LibusbBackend> LibusbBackend::Create() {
    std::shared_ptr<LibusbContext> ctx = LibusbContext::Get();
    // Null when the shared context cannot be had, matching Create's null for a libusb that cannot
    // start.
    if (!ctx) return nullptr;
    return std::make_shared<LibusbBackend>(std::move(ctx));
}

LibusbBackend::~LibusbBackend() { StopHotplug(); }

IOReturn LibusbBackend::ForEachDevice(
    const std::function<bool(libusb_device*, const UsbService&)>& visit) {
    libusb_device** raw = nullptr;
    ssize_t count = libusb_get_device_list(m_ctx->Raw(), &raw);
    if (count < 0) return IOReturnFromLibusb(static_cast<int>(count));
    // Owning the list from here frees it on every return, including an early stop of the loop.
    DeviceList list(raw);
    for (ssize_t i = 0; i < count; ++i) {
        UsbService s;
        // A visit returning true ends the walk early; entries after it are not converted.
        if (UsbServiceOf(raw[i], &s) && visit(raw[i], s)) break;
    }
    return kIOReturnSuccess;
}

IOReturn LibusbBackend::Enumerate(uint16_t vendor, uint16_t product,
                                  std::vector<UsbService>* services) {
    if (!services) return kIOReturnBadArgument;
    services->clear();
    const IOReturn rc = ForEachDevice([&](libusb_device*, const UsbService& s) {
        if (s.vendor == vendor && s.product == product) services->push_back(s);
        // Never stops the walk, so every matching device is collected.
        return false;
    });
    if (rc != kIOReturnSuccess) return rc;
    // Sorting by location id gives a stable order across calls: ids 7 and 3 come back as 3, 7.
    std::sort(services->begin(), services->end(),
              [](const UsbService& a, const UsbService& b) { return a.locationId < b.locationId; });
    return kIOReturnSuccess;
}

IOReturn LibusbBackend::Open(const UsbService& service,
                             std::shared_ptr<IOUSBDeviceInterface>* out) {
    if (!out) return kIOReturnBadArgument;
    bool found = false;
    const IOReturn rc = ForEachDevice([&](libusb_device* device, const UsbService& s) {
        // Matching is on path and ids, not location id. A device gone since Enumerate gives
        // kIOReturnNoDevice. The LibusbDevice is built while the list still holds the device and
        // takes its own reference.
        if (s.path != service.path || s.vendor != service.vendor || s.product != service.product)
            return false;
        *out = std::make_shared<LibusbDevice>(m_ctx, device, s);
        found = true;
        return true;
    });
    if (rc != kIOReturnSuccess) return rc;
    return found ? kIOReturnSuccess : kIOReturnNoDevice;
}

int LIBUSB_CALL LibusbBackend::OnHotplug(libusb_context*, libusb_device* device,
                                         libusb_hotplug_event event, void* self) {
    auto* backend = static_cast<LibusbBackend*>(self);
    // Only arrival and departure are registered, so anything that is not an arrival is a removal.
    Event e{event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, {}};
    // Runs inside libusb's event handling, so it only queues; a device whose descriptor cannot be
    // read is dropped.
    if (UsbServiceOf(device, &e.service)) {
        std::lock_guard<std::mutex> lock(backend->m_queueMutex);
        backend->m_queue.push_back(std::move(e));
    }
    return 0;  // stay registered
}

IOReturn LibusbBackend::StartHotplug(uint16_t vendor, uint16_t product,
                                     UsbHotplugCallbacks callbacks) {
    // One registration per backend; a second StartHotplug is refused until StopHotplug.
    if (m_registered) return kIOReturnBadArgument;
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return kIOReturnNoConnection;
    // The callbacks are set before registering and cleared again if registration fails.
    m_callbacks = std::move(callbacks);
    // LIBUSB_HOTPLUG_ENUMERATE makes libusb report the matching devices already attached as
    // arrivals during this call; OnHotplug queues them for the Dispatch below.
    int rc = libusb_hotplug_register_callback(
        m_ctx->Raw(),
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_ENUMERATE, vendor, product, LIBUSB_HOTPLUG_MATCH_ANY, &OnHotplug, this,
        &m_hotplug);
    if (rc != LIBUSB_SUCCESS) {
        m_callbacks = UsbHotplugCallbacks();
        return IOReturnFromLibusb(rc);
    }
    m_registered = true;
    Dispatch();  // the devices attached now
    return kIOReturnSuccess;
}

void LibusbBackend::HandleEvents(std::chrono::milliseconds timeout) {
    // An Interrupt made before this call skips the wait once, and exchange clears the flag. A
    // timeout of 2500 ms becomes a timeval of 2 s and 500000 µs.
    if (!m_interrupted.exchange(false)) {
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        libusb_handle_events_timeout_completed(m_ctx->Raw(), &tv, nullptr);
        // Cleared after the wait too, so an Interrupt that woke this wait does not also skip the
        // next one.
        m_interrupted = false;
    }
    Dispatch();
}

void LibusbBackend::Interrupt() {
    m_interrupted = true;
    // The flag lets a HandleEvents that has not yet entered libusb skip its wait; the libusb call
    // wakes one already waiting.
    libusb_interrupt_event_handler(m_ctx->Raw());
}

void LibusbBackend::StopHotplug() {
    if (!m_registered) return;
    // Deregistered first, so OnHotplug queues nothing after the queue is cleared below.
    libusb_hotplug_deregister_callback(m_ctx->Raw(), m_hotplug);
    m_registered = false;
    m_callbacks = UsbHotplugCallbacks();
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Events queued but not yet dispatched are dropped along with the callbacks.
    m_queue.clear();
}

void LibusbBackend::Dispatch() {
    for (;;) {
        Event e;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.empty()) return;
            // Each event is taken out under the lock and its callback runs without it, so a
            // callback may open devices or let OnHotplug queue more.
            e = std::move(m_queue.front());
            m_queue.pop_front();
        }
        const auto& callback = e.arrived ? m_callbacks.onArrival : m_callbacks.onRemoval;
        // An unset callback simply drops its event.
        if (callback) callback(e.service);
    }
}

}  // namespace hmplat
