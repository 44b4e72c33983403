#include "platform/usb/UsbDeviceWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/usb/VirtualBusProtocol.h"

namespace hmusb {

UsbDeviceWatcher::~UsbDeviceWatcher() { Stop(); }

IOReturn UsbDeviceWatcher::Start(uint16_t vendor, uint16_t product, Callback onArrival,
                                 Callback onRemoval, std::function<void()> firstPassDone) {
    if (m_thread.joinable()) return kIOReturnBadArgument;
    m_vendor = vendor;
    m_product = product;
    m_onArrival = std::move(onArrival);
    m_onRemoval = std::move(onRemoval);
    m_firstPassDone = std::move(firstPassDone);
    m_known.clear();
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) return kIOReturnNoConnection;
    // Without a bus folder there are no devices; the thread then only waits for Stop.
    const char* dir = UsbBusDir();
    if (dir) {
        m_inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_inotifyFd >= 0 &&
            inotify_add_watch(m_inotifyFd, dir,
                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                  IN_ATTRIB) < 0) {
            close(m_inotifyFd);
            m_inotifyFd = -1;
        }
    }
    try {
        m_thread = std::thread(&UsbDeviceWatcher::Run, this);
    } catch (...) {
        close(m_wakeFd);
        m_wakeFd = -1;
        if (m_inotifyFd >= 0) close(m_inotifyFd);
        m_inotifyFd = -1;
        return kIOReturnNoConnection;
    }
    return kIOReturnSuccess;
}

void UsbDeviceWatcher::Stop() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
        (void)ignored;
        m_thread.join();
    }
    if (m_wakeFd >= 0) close(m_wakeFd);
    if (m_inotifyFd >= 0) close(m_inotifyFd);
    m_wakeFd = m_inotifyFd = -1;
}

void UsbDeviceWatcher::Rescan() {
    std::vector<UsbService> now;
    IOServiceGetMatchingServices(m_vendor, m_product, &now);
    std::map<std::string, UsbService> present;
    for (const UsbService& s : now) present[s.path] = s;
    for (auto it = m_known.begin(); it != m_known.end();) {
        if (present.count(*it) == 0) {
            UsbService gone;
            gone.path = *it;
            std::string name = it->substr(it->rfind('/') + 1);
            vbus::ParseDeviceSocketName(name, &gone.vendor, &gone.product, &gone.locationId);
            it = m_known.erase(it);
            if (m_onRemoval) m_onRemoval(gone);
        } else {
            ++it;
        }
    }
    for (const auto& entry : present) {
        if (m_known.insert(entry.first).second && m_onArrival) m_onArrival(entry.second);
    }
}

void UsbDeviceWatcher::Run() {
    Rescan();
    if (m_firstPassDone) m_firstPassDone();
    for (;;) {
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_inotifyFd, POLLIN, 0}};
        int n = poll(fds, m_inotifyFd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        if (m_inotifyFd >= 0 && fds[1].revents) {
            char buffer[4096];
            while (read(m_inotifyFd, buffer, sizeof(buffer)) > 0) {
            }
            Rescan();
        }
    }
}

}  // namespace hmusb
