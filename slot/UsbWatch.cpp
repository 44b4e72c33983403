/*
 * Watches the USB bus for devices of one vendor and product id pair through the platform watcher,
 * and reports each device as a name made from its location id plus a kind from DeviceMap. Start
 * wraps the caller's callbacks so they take that name and kind instead of a raw service.
 * AttachedNow makes one matching query with no watcher. The destructor stops the watch.
 */
#include "slot/UsbWatch.h"

#include <cstdio>

#include "platform/usb/UsbBus.h"
#include "platform/usb/UsbDeviceWatcher.h"
#include "slot/DeviceMap.h"

namespace {
constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kProduct = 0x0713;
}  // namespace

struct UsbWatch::Impl {
    hmplat::UsbDeviceWatcher watcher;
};

UsbWatch::UsbWatch() : m_impl(std::make_unique<Impl>()) {}
UsbWatch::~UsbWatch() { Stop(); }

std::string UsbWatch::DeviceName(uint32_t locationId) {
    char text[16];
    // The location id printed as eight lowercase hex digits, zero-padded: 0x1A2B gives "00001a2b".
    // A 32-bit id needs at most eight digits plus the terminator, so 16 bytes always hold it.
    std::snprintf(text, sizeof(text), "%08lx", static_cast<unsigned long>(locationId));
    return text;
}

bool UsbWatch::Start(Arrived arrived, Removed removed, std::function<void()> firstPassDone,
                     std::function<void()> afterEvents) {
    auto onArrival = [arrived](const hmplat::UsbService& s) {
        arrived(DeviceName(s.locationId), DeviceMap::GetDeviceKind(s.vendor, s.product));
    };
    auto onRemoval = [removed](const hmplat::UsbService& s) { removed(DeviceName(s.locationId)); };
    // Only the watcher's kIOReturnSuccess counts as started.
    return m_impl->watcher.Start(kVendor, kProduct, onArrival, onRemoval, std::move(firstPassDone),
                                 std::move(afterEvents)) == hmplat::kIOReturnSuccess;
}

void UsbWatch::Stop() { m_impl->watcher.Stop(); }

std::vector<std::pair<std::string, uint8_t>> UsbWatch::AttachedNow() {
    std::vector<hmplat::UsbService> services;
    std::vector<std::pair<std::string, uint8_t>> attached;
    // A failed query gives the empty list, the same as no device attached.
    if (hmplat::IOServiceGetMatchingServices(kVendor, kProduct, &services) != hmplat::kIOReturnSuccess)
        return attached;
    for (const auto& s : services)
        attached.emplace_back(DeviceName(s.locationId), DeviceMap::GetDeviceKind(s.vendor, s.product));
    return attached;
}
