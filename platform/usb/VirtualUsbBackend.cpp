// Virtual-bus backend of the USB layer. A device plug-in and each interface plug-in hold their
// own connection; the server ties an interface claim to the connection, so a process that dies
// releases its claims.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/usb/VirtualUsbBackend.h"
#include "platform/usb/VirtualBusProtocol.h"

namespace hmplat {
namespace {

// A reply that does not come within this time marks the device as gone.
constexpr int kReplyGuardMs = 30000;

// One SEQPACKET connection to a device socket; one request at a time.
class Connection {
public:
    explicit Connection(const std::string& path) : m_path(path) {}
    ~Connection() { Close(); }

    IOReturn Connect() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return ConnectLocked();
    }

    // Also reached from Broken and ConnectLocked with m_mutex held. Afterwards m_fd is -1, which
    // Call reports as kIOReturnNoDevice.
    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // Sends one request and waits for its reply. out receives the reply payload (at most
    // room bytes; a longer payload is a protocol fault). Header and payload travel through
    // scatter/gather vectors, so no transfer is copied or staged on the way.
    IOReturn Call(uint32_t op, uint32_t pipe, const void* payload, uint32_t length,
                  uint32_t timeoutMs, void* out, uint32_t room, uint32_t* outLength) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (outLength) *outLength = 0;
        if (m_fd < 0) return kIOReturnNoDevice;
        // A payload above kMaxPayload is refused before anything is sent, so the connection stays
        // open.
        if (length > vbus::kMaxPayload) return kIOReturnBadArgument;
        // Without a buffer nothing of a reply payload can be kept. Any reply carrying data then
        // arrives truncated and breaks the connection.
        if (!out) room = 0;
        // A read sends no payload, so for a read the length field carries the room the caller
        // offers.
        vbus::Request req{op, pipe, op == vbus::kOpReadPipe ? room : length, timeoutMs};
        iovec request[2] = {{&req, sizeof(req)}, {const_cast<void*>(payload), length}};
        msghdr sendHeader{};
        sendHeader.msg_iov = request;
        // The empty second vector is left out when there is no payload.
        sendHeader.msg_iovlen = length ? 2 : 1;
        ssize_t sent;
        do {
            sent = ::sendmsg(m_fd, &sendHeader, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        // SEQPACKET sends a packet whole or not at all. A short count or an error, such as a
        // closed peer (EPIPE, with no SIGPIPE thanks to MSG_NOSIGNAL), means the device is gone.
        if (sent != static_cast<ssize_t>(sizeof(req) + length)) return Broken();

        vbus::Reply rep{};
        iovec reply[2] = {{&rep, sizeof(rep)}, {out, room}};
        msghdr recvHeader{};
        recvHeader.msg_iov = reply;
        recvHeader.msg_iovlen = 2;
        // Waits at most the reply guard (the socket's receive time-out).
        ssize_t got;
        // EINTR is retried. When the guard runs out, recvmsg returns -1, which the size check
        // below turns into Broken.
        do {
            got = ::recvmsg(m_fd, &recvHeader, 0);
        } while (got < 0 && errno == EINTR);
        // A packet longer than header and room comes truncated: a reply we cannot hold.
        if (got < static_cast<ssize_t>(sizeof(vbus::Reply)) || (recvHeader.msg_flags & MSG_TRUNC)) {
            return Broken();
        }
        // The header's length must match the bytes received and fit the room. With room 64, a
        // reply of 8 + 10 bytes claiming length 10 passes, while one claiming 12 for those 10
        // bytes breaks the connection.
        if (rep.length != static_cast<size_t>(got) - sizeof(rep) || rep.length > room) {
            return Broken();
        }
        if (outLength) *outLength = rep.length;
        // The server's result is passed through as it is, so a fault the device reports does not
        // close the connection.
        return rep.result;
    }

    IOReturn Simple(uint32_t op, uint32_t pipe = 0) {
        return Call(op, pipe, nullptr, 0, 0, nullptr, 0, nullptr);
    }

private:
    IOReturn ConnectLocked() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path with its terminating NUL must fit sun_path; a longer one is refused rather than
        // cut short.
        if (m_path.size() >= sizeof(addr.sun_path)) return kIOReturnBadArgument;
        memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
        m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return kIOReturnNoConnection;
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            Close();
            return kIOReturnNoDevice;
        }
        // The reply guard (30 s) becomes the receive time-out. It bounds every recvmsg in Call,
        // whatever timeoutMs a request carries.
        timeval guard{kReplyGuardMs / 1000, 0};
        if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard)) != 0) {
            Close();
            return kIOReturnNoConnection;
        }
        return kIOReturnSuccess;
    }

    // The device went away (unplugged or re-enumerated): every later call fails the same way.
    IOReturn Broken() {
        Close();
        return kIOReturnNoDevice;
    }

    std::string m_path;
    std::mutex m_mutex;
    int m_fd = -1;
};

// Each call is one request on the interface's own connection. The no-data time-out is dropped;
// only the completion time-out travels, as timeoutMs.
class VirtualInterface : public IOUSBInterfaceInterface {
public:
    explicit VirtualInterface(const std::string& path) : m_conn(path) {}
    IOReturn Connect() { return m_conn.Connect(); }

    IOReturn USBInterfaceOpen() override { return m_conn.Simple(vbus::kOpInterfaceOpen); }
    IOReturn USBInterfaceClose() override { return m_conn.Simple(vbus::kOpInterfaceClose); }
    IOReturn GetNumEndpoints(uint8_t* count) override {
        if (!count) return kIOReturnBadArgument;
        uint32_t got = 0;
        IOReturn rc = m_conn.Call(vbus::kOpNumEndpoints, 0, nullptr, 0, 0, count, 1, &got);
        // The reply must be exactly one byte; a success with no byte counts as an unresponsive
        // device.
        if (rc == kIOReturnSuccess && got != 1) rc = kIOReturnNotResponding;
        return rc;
    }
    IOReturn GetPipeProperties(uint8_t pipeRef, uint8_t* direction, uint8_t* number,
                               uint8_t* transferType, uint16_t* maxPacketSize,
                               uint8_t* interval) override {
        vbus::PipeProperties props{};
        uint32_t got = 0;
        IOReturn rc = m_conn.Call(vbus::kOpPipeProperties, pipeRef, nullptr, 0, 0, &props,
                                  sizeof(props), &got);
        if (rc != kIOReturnSuccess) return rc;
        if (got != sizeof(props)) return kIOReturnNotResponding;
        // Null output pointers are skipped, so a caller can ask for only some of the properties.
        if (direction) *direction = props.direction;
        if (number) *number = props.number;
        if (transferType) *transferType = props.transferType;
        if (maxPacketSize) *maxPacketSize = props.maxPacketSize;
        if (interval) *interval = props.interval;
        return kIOReturnSuccess;
    }
    IOReturn WritePipeTO(uint8_t pipeRef, const void* buffer, uint32_t size, uint32_t,
                         uint32_t completionTimeout) override {
        if (!buffer && size) return kIOReturnBadArgument;
        return m_conn.Call(vbus::kOpWritePipe, pipeRef, buffer, size, completionTimeout, nullptr, 0,
                           nullptr);
    }
    IOReturn ReadPipeTO(uint8_t pipeRef, void* buffer, uint32_t* size, uint32_t,
                        uint32_t completionTimeout) override {
        if (!buffer || !size) return kIOReturnBadArgument;
        // Room is capped at kMaxPayload. *size is the room on entry and the byte count of the
        // reply on return; Call sets it to 0 first, so it stays 0 when the exchange itself fails.
        uint32_t room = std::min(*size, vbus::kMaxPayload);
        return m_conn.Call(vbus::kOpReadPipe, pipeRef, nullptr, 0, completionTimeout, buffer, room,
                           size);
    }
    IOReturn GetPipeStatus(uint8_t pipeRef) override {
        return m_conn.Simple(vbus::kOpPipeStatus, pipeRef);
    }
    IOReturn ClearPipeStallBothEnds(uint8_t pipeRef) override {
        return m_conn.Simple(vbus::kOpClearStall, pipeRef);
    }

private:
    Connection m_conn;
};

// Each identity query asks the server again over this connection; nothing about the device is
// cached here.
class VirtualDevice : public IOUSBDeviceInterface {
public:
    VirtualDevice(const UsbService& service) : m_service(service), m_conn(service.path) {}
    IOReturn Connect() { return m_conn.Connect(); }

    IOReturn USBDeviceOpen() override { return m_conn.Simple(vbus::kOpDeviceOpen); }
    IOReturn USBDeviceClose() override { return m_conn.Simple(vbus::kOpDeviceClose); }
    IOReturn GetLocationID(uint32_t* locationId) override {
        vbus::DeviceInfo info{};
        IOReturn rc = Info(&info);
        if (rc == kIOReturnSuccess && locationId) *locationId = info.locationId;
        return rc;
    }
    IOReturn GetDeviceVendor(uint16_t* vendor) override {
        vbus::DeviceInfo info{};
        IOReturn rc = Info(&info);
        if (rc == kIOReturnSuccess && vendor) *vendor = info.vendor;
        return rc;
    }
    IOReturn GetDeviceProduct(uint16_t* product) override {
        vbus::DeviceInfo info{};
        IOReturn rc = Info(&info);
        if (rc == kIOReturnSuccess && product) *product = info.product;
        return rc;
    }
    IOReturn CreateInterfaceIterator(std::vector<uint8_t>* interfaces) override {
        if (!interfaces) return kIOReturnBadArgument;
        // Up to 32 interface numbers fit; a longer reply arrives truncated and breaks the
        // connection.
        uint8_t numbers[32];
        uint32_t got = 0;
        IOReturn rc =
            m_conn.Call(vbus::kOpInterfaces, 0, nullptr, 0, 0, numbers, sizeof(numbers), &got);
        // On failure the list is left empty rather than partly filled.
        interfaces->assign(numbers, numbers + (rc == kIOReturnSuccess ? got : 0));
        return rc;
    }
    IOReturn CreateInterfaceInterface(uint8_t,
                                      std::shared_ptr<IOUSBInterfaceInterface>* out) override {
        if (!out) return kIOReturnBadArgument;
        // The interface number is not sent. Each interface plug-in opens a separate connection to
        // the same device socket, and only a connected one is handed out.
        auto intf = std::make_shared<VirtualInterface>(m_service.path);
        IOReturn rc = intf->Connect();
        if (rc == kIOReturnSuccess) *out = std::move(intf);
        return rc;
    }
    IOReturn USBDeviceReEnumerate(uint32_t) override { return m_conn.Simple(vbus::kOpReEnumerate); }

private:
    IOReturn Info(vbus::DeviceInfo* info) {
        uint32_t got = 0;
        IOReturn rc = m_conn.Call(vbus::kOpDeviceInfo, 0, nullptr, 0, 0, info, sizeof(*info), &got);
        if (rc == kIOReturnSuccess && got != sizeof(*info)) rc = kIOReturnNotResponding;
        return rc;
    }

    UsbService m_service;
    Connection m_conn;
};

}  // namespace

// If eventfd fails, m_wakeFd is -1. HandleEvents then returns at once, Interrupt does nothing and
// StartHotplug fails.
VirtualUsbBackend::VirtualUsbBackend(std::string dir)
    : m_dir(std::move(dir)), m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

VirtualUsbBackend::~VirtualUsbBackend() {
    StopHotplug();
    if (m_wakeFd >= 0) close(m_wakeFd);
}

// lstat does not follow links, so a link to a folder is rejected. The folder must belong to the
// effective user and grant no group or other bits: mode 0700 passes, 0750 fails.
bool VirtualUsbBackend::DirUsable() const {
    struct stat st;
    return !m_dir.empty() && lstat(m_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool VirtualUsbBackend::Available() { return DirUsable(); }

IOReturn VirtualUsbBackend::Enumerate(uint16_t vendor, uint16_t product,
                                      std::vector<UsbService>* services) {
    if (!services) return kIOReturnBadArgument;
    services->clear();
    if (!DirUsable()) return kIOReturnNoConnection;
    DIR* d = opendir(m_dir.c_str());
    if (!d) return kIOReturnNoConnection;
    // Names that do not parse, such as "." and "..", and devices of another id are skipped before
    // any stat.
    while (dirent* entry = readdir(d)) {
        UsbService s;
        if (!vbus::ParseDeviceSocketName(entry->d_name, &s.vendor, &s.product, &s.locationId)) {
            continue;
        }
        if (s.vendor != vendor || s.product != product) continue;
        s.path = m_dir + "/" + entry->d_name;
        struct stat st;
        // Only real sockets count; a regular file or a link with a device name is ignored.
        if (lstat(s.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        services->push_back(s);
    }
    closedir(d);
    // readdir returns entries in no set order, so the list is sorted into the location-id order
    // the contract promises.
    std::sort(services->begin(), services->end(),
              [](const UsbService& a, const UsbService& b) { return a.locationId < b.locationId; });
    return kIOReturnSuccess;
}

IOReturn VirtualUsbBackend::Open(const UsbService& service,
                                 std::shared_ptr<IOUSBDeviceInterface>* out) {
    if (!out) return kIOReturnBadArgument;
    auto device = std::make_shared<VirtualDevice>(service);
    IOReturn rc = device->Connect();
    // out is set only once the connection is made.
    if (rc == kIOReturnSuccess) *out = std::move(device);
    return rc;
}

IOReturn VirtualUsbBackend::StartHotplug(uint16_t vendor, uint16_t product,
                                         UsbHotplugCallbacks callbacks) {
    // One registration per backend object: a second StartHotplug fails until StopHotplug runs.
    if (m_hotplug) return kIOReturnBadArgument;
    if (m_wakeFd < 0) return kIOReturnNoConnection;
    // Without an inotify instance the folder is looked at every kRearmInterval: devices on the
    // bus are still seen, only later.
    m_inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_hotplug = true;
    m_vendor = vendor;
    m_product = product;
    m_callbacks = std::move(callbacks);
    m_known.clear();
    // The watch is armed before the first scan, so a device that appears between the two still
    // queues an event; Rescan skips a device it already knows.
    ArmWatch();
    // m_known is empty here, so every device present now is reported as an arrival before
    // StartHotplug returns.
    Rescan();
    return kIOReturnSuccess;
}

void VirtualUsbBackend::StopHotplug() {
    // Closing the inotify descriptor also drops its watch. Clearing the callbacks keeps any later
    // HandleEvents from reporting.
    if (m_inotifyFd >= 0) close(m_inotifyFd);
    m_inotifyFd = m_watch = -1;
    m_hotplug = false;
    m_callbacks = UsbHotplugCallbacks();
    m_known.clear();
}

bool VirtualUsbBackend::ArmWatch() {
    // A watch already armed is kept. Without inotify, or with an unusable folder, nothing is armed
    // and HandleEvents falls back to timed rescans.
    if (m_watch >= 0) return true;
    if (m_inotifyFd < 0 || !DirUsable()) return false;
    // IN_DONT_FOLLOW and IN_ONLYDIR: a link put in the folder's place is not followed.
    m_watch = inotify_add_watch(m_inotifyFd, m_dir.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
    return m_watch >= 0;
}

void VirtualUsbBackend::DropWatch() {
    if (m_watch >= 0) inotify_rm_watch(m_inotifyFd, m_watch);
    m_watch = -1;
}

bool VirtualUsbBackend::DrainEvents() {
    bool folderGone = false;
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    // The descriptor is non-blocking, so reading goes on until the queue is empty.
    while ((got = read(m_inotifyFd, buffer, sizeof(buffer))) > 0) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events of a watch dropped before (IN_IGNORED after inotify_rm_watch) are old news.
            if (event->wd == m_watch &&
                (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
                folderGone = true;
            }
            // Events vary in size: a header followed by len bytes of name. With len 16, the next
            // event starts 16 bytes past the end of this header.
            at += sizeof(inotify_event) + event->len;
        }
    }
    // True while the watched folder stands; false once it was deleted, moved away or lost its
    // watch.
    return !folderGone;
}

void VirtualUsbBackend::HandleEvents(std::chrono::milliseconds timeout) {
    if (m_wakeFd < 0) return;
    const bool hotplug = m_hotplug;
    const bool inotify = m_inotifyFd >= 0;
    // While the folder is missing (or not usable), or without inotify, look again every
    // kRearmInterval.
    if (hotplug && m_watch < 0 && timeout > kRearmInterval) timeout = kRearmInterval;
    // The wake descriptor comes first, so an Interrupt wins over pending bus events. With no
    // inotify descriptor, only the wake descriptor is polled.
    pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_inotifyFd, POLLIN, 0}};
    int n = poll(fds, inotify ? 2 : 1, static_cast<int>(timeout.count()));
    if (n < 0) return;  // EINTR: the caller comes back
    if (fds[0].revents) {
        uint64_t count;
        // Reading the eventfd returns its counter and zeroes it, so several Interrupts end only
        // this one wait. Queued bus events wait for the next call.
        ssize_t ignored = read(m_wakeFd, &count, sizeof(count));
        (void)ignored;
        return;
    }
    if (!hotplug) return;
    if (!inotify) {
        Rescan();  // a folder gone or unusable enumerates empty: its devices are reported removed
        return;
    }
    // All queued events are drained, since Rescan compares the whole folder rather than acting on
    // single events.
    if (fds[1].revents && !DrainEvents()) {
        // The folder was removed or moved away: its devices are gone with it.
        DropWatch();
        ReportAllRemoved();
    }
    // Re-arming fails while the folder is missing or unusable. Every known device is then reported
    // removed, and the next try comes within kRearmInterval.
    if (m_watch < 0 && !ArmWatch()) {
        ReportAllRemoved();
        return;
    }
    // Runs after a plain time-out as well as after events, so the folder is compared once in every
    // call that gets this far.
    Rescan();
}

void VirtualUsbBackend::Interrupt() {
    if (m_wakeFd < 0) return;
    uint64_t one = 1;
    // The write only adds to the eventfd counter. A HandleEvents not yet waiting sees it and
    // returns at once.
    ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
}

void VirtualUsbBackend::ReportAllRemoved() {
    std::set<std::string> gone;
    // m_known is emptied before any callback runs, so callbacks see no known device, and a later
    // Rescan reports any survivor as a new arrival.
    gone.swap(m_known);
    for (const std::string& path : gone) {
        UsbService s;
        s.path = path;
        // Vendor, product and location are rebuilt from the socket name after the last '/'.
        vbus::ParseDeviceSocketName(path.substr(path.rfind('/') + 1), &s.vendor, &s.product,
                                    &s.locationId);
        if (m_callbacks.onRemoval) m_callbacks.onRemoval(s);
    }
}

void VirtualUsbBackend::Rescan() {
    std::vector<UsbService> now;
    // A failed Enumerate (folder gone or unusable) leaves the list empty, so every known device is
    // reported removed.
    Enumerate(m_vendor, m_product, &now);
    std::map<std::string, UsbService> present;
    for (const UsbService& s : now) present[s.path] = s;
    // Removals are reported before arrivals, and each path leaves m_known before its callback
    // runs.
    for (auto it = m_known.begin(); it != m_known.end();) {
        if (present.count(*it) != 0) {
            ++it;
            continue;
        }
        UsbService gone;
        gone.path = *it;
        vbus::ParseDeviceSocketName(it->substr(it->rfind('/') + 1), &gone.vendor, &gone.product,
                                    &gone.locationId);
        it = m_known.erase(it);
        if (m_callbacks.onRemoval) m_callbacks.onRemoval(gone);
    }
    // The map is ordered by path. In one folder, with vendor and product fixed, the fixed-width
    // hex names make this the location-id order: usb-1234-abcd-00000002 comes before
    // usb-1234-abcd-00000010.
    for (const auto& entry : present) {
        // insert succeeds only for a path not known before, so a device is announced once until it
        // is removed.
        if (m_known.insert(entry.first).second && m_callbacks.onArrival) {
            m_callbacks.onArrival(entry.second);
        }
    }
}

}  // namespace hmplat
