// The virtual-bus backend: each device is a Unix socket in the bus folder, served by the
// virtual token (wire form in VirtualBusProtocol.h). The folder counts only when it is a real
// folder of this user that nobody else can reach: a socket planted by someone else must never
// pass for a token. Hotplug watches the folder with inotify and follows a folder that appears
// late, is removed or is re-created (re-checked every kRearmInterval while it is missing). Where
// no inotify instance can be had (the user's limit reached on a busy machine), the folder is
// looked at every kRearmInterval instead.
#pragma once

#include <set>
#include <string>

#include "platform/usb/UsbBackend.h"

namespace hmplat {

class VirtualUsbBackend : public UsbBackend {
public:
    static constexpr std::chrono::milliseconds kRearmInterval{250};

    explicit VirtualUsbBackend(std::string dir);
    ~VirtualUsbBackend() override;

    bool Available() override;
    IOReturn Enumerate(uint16_t vendor, uint16_t product,
                       std::vector<UsbService>* services) override;
    IOReturn Open(const UsbService& service, std::shared_ptr<IOUSBDeviceInterface>* out) override;
    IOReturn StartHotplug(uint16_t vendor, uint16_t product,
                          UsbHotplugCallbacks callbacks) override;
    void HandleEvents(std::chrono::milliseconds timeout) override;
    void Interrupt() override;
    void StopHotplug() override;

private:
    bool DirUsable() const;
    bool ArmWatch();
    void DropWatch();
    // Reads the pending inotify events; false when the watched folder itself went away.
    bool DrainEvents();
    // Compares the folder with the devices known and reports the differences.
    void Rescan();
    void ReportAllRemoved();

    const std::string m_dir;
    uint16_t m_vendor = 0;
    uint16_t m_product = 0;
    UsbHotplugCallbacks m_callbacks;
    std::set<std::string> m_known;
    const int m_wakeFd;  // Interrupt's eventfd, made at construction so no wake is lost
    int m_inotifyFd = -1;
    int m_watch = -1;
    bool m_hotplug = false;  // between StartHotplug and StopHotplug, with or without inotify
};

}  // namespace hmplat
