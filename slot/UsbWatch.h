// The monitor's one contact with the USB layer: watch the display token's vendor and product
// id and report devices by their location text ("%08lx") and kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class UsbWatch {
public:
    using Arrived = std::function<void(const std::string& deviceName, uint8_t kind)>;
    using Removed = std::function<void(const std::string& deviceName)>;

    UsbWatch();
    ~UsbWatch();
    UsbWatch(const UsbWatch&) = delete;
    UsbWatch& operator=(const UsbWatch&) = delete;

    // firstPassDone runs once after the devices attached at start were reported; afterEvents
    // after each later round of events, at most a slice apart, on the thread of the reports.
    // False when the watch cannot start.
    bool Start(Arrived arrived, Removed removed, std::function<void()> firstPassDone,
               std::function<void()> afterEvents = nullptr);
    void Stop();

    static std::string DeviceName(uint32_t locationId);

    // The devices attached now by name, with their kind, as one look at the bus finds them (no
    // watch, no thread): empty without a bus.
    static std::vector<std::pair<std::string, uint8_t>> AttachedNow();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
