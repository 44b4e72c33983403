/*
 * Runs the virtual bus: a private folder holds a listening socket for each plugged device plus one
 * control socket. A single poll thread in Run accepts connections, replugs devices whose timer ran
 * out and answers control lines inline. Each device connection gets its own thread in
 * ServeConnection, which checks each request packet, runs it past the gap and hold hooks and the
 * device, and sends a reply header with the payload. The recursive m_mutex guards the device map
 * and the connection list. Start must run before the thread exists, and Stop ends the loop, joins
 * every connection thread and saves state when a state file is set.
 */
#include "vtoken/VirtualBusServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <sstream>

#include "platform/usb/VirtualBusProtocol.h"
#include "vtoken/StateFile.h"

namespace vtoken {

namespace vbus = hmplat::vbus;

namespace {

// Uses the steady clock, so replug deadlines do not move when the wall clock is changed.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Binds and listens under a hidden name in the same folder, then renames the socket into
// place: a client that sees the name can connect at once. (A connect between bind and listen
// is refused, which a watcher of the folder would take for a broken device.)
int ListenOn(const std::string& path, std::string* error) {
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the staging name is just "." +
    // path + ".new". With a slash, "dir/ctl" stages as "dir/.ctl.new".
    const size_t slash = path.rfind('/');
    const std::string staging =
        path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".new";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, which is why a name of exactly its size is
    // refused.
    if (staging.size() >= sizeof(addr.sun_path)) {
        *error = "socket path too long: " + path;
        return -1;
    }
    memcpy(addr.sun_path, staging.c_str(), staging.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so one recv gets one whole request. The listening
    // socket is nonblocking, so an accept whose peer already left fails instead of blocking Run.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    struct stat st;
    // Only a leftover socket is removed, so any other file at the staging name makes bind fail
    // instead of being deleted.
    if (lstat(staging.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(staging.c_str());
    // The mode is narrowed before the rename, so the public name never appears with wider
    // permissions. The rename replaces any socket already at the path.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0 ||
        chmod(staging.c_str(), 0600) != 0 || rename(staging.c_str(), path.c_str()) != 0) {
        *error = "bind " + path + ": " + strerror(errno);
        unlink(staging.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> SplitWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

bool ParseHex32(const std::string& text, uint32_t* value) {
    // Ten characters allow a "0x" prefix, which strtoul in base 16 accepts. The range check
    // matters where unsigned long is 64 bits.
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 16);
    if (*end != '\0' || v > 0xFFFFFFFFUL) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Bytes written as hex digits, two a byte; false for anything else.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.empty() || text.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint32_t value = 0;
        // strtoul would also take a sign or a leading space, as in "+f", so both digits are
        // checked before converting.
        if (!isxdigit(static_cast<unsigned char>(text[i])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !ParseHex32(text.substr(i, 2), &value)) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(value));
    }
    return true;
}

pid_t PeerPid(int fd) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    // Reads the pid of the connecting process from the socket credentials, or 0 when the query
    // fails.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : 0;
}

std::string Hex8(uint32_t v) {
    char text[16];
    // Zero-padded to 8 lowercase digits, e.g. 0x1a becomes "0000001a", the form the list and error
    // replies use.
    snprintf(text, sizeof(text), "%08x", v);
    return text;
}

}  // namespace

// A connection's record, shared by the connection list and the thread that serves it.
struct VirtualBusServer::Conn {
    uint64_t id = 0;
    uint32_t locationId = 0;
    int fd = -1;
    pid_t peerPid = 0;  // the client process, for the exchange hold
    std::thread thread;
    // Atomic because the connection thread sets it and the poll thread reads it when reaping.
    std::atomic<bool> done{false};
};

VirtualBusServer::VirtualBusServer(std::string dir, AppletFactory factory, std::string stateFile)
    : m_dir(std::move(dir)), m_factory(std::move(factory)), m_stateFile(std::move(stateFile)) {}

VirtualBusServer::~VirtualBusServer() { Stop(); }

// The location is only recorded here, and Start creates the device.
void VirtualBusServer::AddDevice(uint32_t locationId) { m_initial.push_back(locationId); }

std::string VirtualBusServer::SocketPath(uint32_t locationId) const {
    return m_dir + "/" +
           vbus::DeviceSocketName(GetModuleConfig().usbVendorId, GetModuleConfig().usbProductId,
                                  locationId);
}

bool VirtualBusServer::Start(bool fresh, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    struct stat st;
    // A missing folder is created owner-only. An existing one must be a directory owned by the
    // effective user with no group or other permission bits.
    if (lstat(m_dir.c_str(), &st) != 0) {
        if (mkdir(m_dir.c_str(), 0700) != 0) {
            *error = "cannot create " + m_dir + ": " + strerror(errno);
            return false;
        }
    } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        *error = m_dir + " must be a folder of this user, owner-only (0700)";
        return false;
    }

    std::vector<DeviceState> saved;
    // With no state file, or one that is missing or malformed, saved stays empty and only the
    // devices added beforehand come up.
    if (!fresh && !m_stateFile.empty()) ReadStateFile(m_stateFile, &saved);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const DeviceState& s : saved) {
        auto device = std::make_shared<VirtualTokenDevice>(s.locationId, m_factory());
        // A blob the applet refuses puts that device in factory state instead of aborting the
        // start.
        if (!device->LoadState(s.appletState)) device->ResetToFactory();
        device->SetEncryption(s.encryption);
        m_devices[s.locationId].device = device;
        m_devices[s.locationId].plugged = s.plugged;
    }
    for (uint32_t loc : m_initial) {
        // A device restored from the state file takes precedence over the same location in the
        // added list.
        if (m_devices.count(loc)) continue;
        m_devices[loc].device = std::make_shared<VirtualTokenDevice>(loc, m_factory());
        m_devices[loc].plugged = true;
    }
    for (auto& entry : m_devices) {
        if (!entry.second.plugged) {
            // A device saved as unplugged is detached with power cycling and gets no socket until
            // a plug command.
            entry.second.device->Detach(true);
            continue;
        }
        // Cleared because Plug returns at once for a slot already marked plugged, and here the
        // listening socket has yet to be opened.
        entry.second.plugged = false;
        if (!Plug(entry.first, error)) return false;
    }
    m_controlFd = ListenOn(m_dir + "/" + kControlSocketName, error);
    if (m_controlFd < 0) return false;
    // Other threads write to this counter to break Run out of poll.
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        *error = "eventfd failed";
        return false;
    }
    m_stop = false;
    // The poll thread starts only after every socket it polls exists.
    m_thread = std::thread(&VirtualBusServer::Run, this);
    return true;
}

bool VirtualBusServer::Plug(uint32_t locationId, std::string* error) {
    // Called with m_mutex held. Plugging a plugged device does nothing and succeeds.
    DeviceSlot& slot = m_devices[locationId];
    if (slot.plugged) return true;
    slot.listenFd = ListenOn(SocketPath(locationId), error);
    if (slot.listenFd < 0) return false;
    slot.device->Attach();
    slot.plugged = true;
    // Cancels any pending replug timer.
    slot.replugAtMs = -1;
    // Wakes WaitUntilPlugged callers so they check their condition again.
    m_pluggedCv.notify_all();
    return true;
}

void VirtualBusServer::Unplug(uint32_t locationId, bool powerCycle, int replugAfterMs) {
    auto it = m_devices.find(locationId);
    if (it == m_devices.end()) return;
    DeviceSlot& slot = it->second;
    slot.device->Detach(powerCycle);
    if (slot.listenFd >= 0) {
        // Removing the name first means no new client can find the device while the socket closes.
        unlink(SocketPath(locationId).c_str());
        close(slot.listenFd);
        slot.listenFd = -1;
    }
    slot.plugged = false;
    // A negative delay leaves the device unplugged until a plug command. For example, 500 ms at
    // now 10000 gives replugAtMs 10500, which Run acts on.
    slot.replugAtMs = replugAfterMs >= 0 ? NowMs() + replugAfterMs : -1;
    for (auto& conn : m_conns) {
        // Shutting down the open connections of this device makes their blocked recv return, so
        // their threads end. Finished connections are skipped because the reaper may be closing
        // their descriptors.
        if (conn->locationId == locationId && !conn->done) shutdown(conn->fd, SHUT_RDWR);
    }
    // Run must rebuild its poll set without the closed socket and take in the new replug deadline.
    Wake();
}

void VirtualBusServer::Wake() {
    if (m_wakeFd < 0) return;
    uint64_t one = 1;
    // eventfd adds to a counter, so several wakes before Run reads collapse into one readable
    // event.
    ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
}

// Must be called with m_mutex held once: the lock is dropped around each join and taken back
// afterwards.
void VirtualBusServer::ReapConnections(bool all) {
    for (auto it = m_conns.begin(); it != m_conns.end();) {
        if (all || (*it)->done) {
            // With all set, shutting down unblocks a thread still waiting in recv so the join can
            // finish.
            if (all) shutdown((*it)->fd, SHUT_RDWR);
            std::shared_ptr<Conn> conn = *it;
            it = m_conns.erase(it);
            // The thread may need the lock to finish its last request.
            m_mutex.unlock();
            if (conn->thread.joinable()) conn->thread.join();
            m_mutex.lock();
            // The descriptor is closed only after the join, so a finished thread can never act on
            // a reused descriptor number.
            close(conn->fd);
        } else {
            ++it;
        }
    }
}

void VirtualBusServer::Run() {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<uint32_t> owners;
        int timeout = -1;
        {
            // The lock covers only building the poll set. Poll itself runs unlocked so control
            // handlers and connection threads can take the lock meanwhile.
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            ReapConnections(false);
            int64_t now = NowMs();
            for (auto& entry : m_devices) {
                DeviceSlot& slot = entry.second;
                if (!slot.plugged && slot.replugAtMs >= 0) {
                    if (slot.replugAtMs <= now) {
                        std::string error;
                        Plug(entry.first, &error);
                    } else {
                        int wait = static_cast<int>(slot.replugAtMs - now);
                        // The nearest replug deadline bounds the wait. For example, timers due in
                        // 300 and 120 ms give a timeout of 120, and no timers leave -1, which
                        // waits indefinitely.
                        timeout = timeout < 0 ? wait : std::min(timeout, wait);
                    }
                }
                if (slot.listenFd >= 0) {
                    fds.push_back({slot.listenFd, POLLIN, 0});
                    owners.push_back(entry.first);
                }
            }
        }
        // The control and wake descriptors always go last, so they sit at fds.size() - 2 and
        // fds.back().
        fds.push_back({m_controlFd, POLLIN, 0});
        fds.push_back({m_wakeFd, POLLIN, 0});
        int n = poll(fds.data(), fds.size(), timeout);
        // Drain the wake-up before looking at the stop flag: Stop sets the flag first and
        // wakes second, so no stop request is lost between the two.
        if (n > 0 && fds.back().revents) {
            uint64_t value;
            ssize_t ignored = read(m_wakeFd, &value, sizeof(value));
            (void)ignored;
        }
        if (m_stop) break;
        // A failed poll, such as one interrupted by a signal, just starts a new round.
        if (n < 0) continue;
        if (fds[fds.size() - 2].revents) {
            int fd = accept4(m_controlFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The control client is served on this thread, so a silent one delays all accepts
                // by up to the 2 s wait in HandleControlClient.
                HandleControlClient(fd);
                close(fd);
            }
        }
        for (size_t i = 0; i < owners.size(); ++i) {
            if (!fds[i].revents) continue;
            int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            auto conn = std::make_shared<Conn>();
            conn->id = m_nextConnId++;
            conn->locationId = owners[i];
            conn->fd = fd;
            conn->peerPid = PeerPid(fd);
            auto it = m_devices.find(owners[i]);
            // The device may have been unplugged or removed since the poll set was built, and then
            // the new connection is dropped.
            if (it == m_devices.end() || !it->second.plugged) {
                close(fd);
                continue;
            }
            // The thread starts under the lock, but its first Device call blocks until this round
            // releases the lock, so it never sees a half-built list.
            conn->thread = std::thread(&VirtualBusServer::ServeConnection, this, conn);
            m_conns.push_back(conn);
        }
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Once stopped, every device socket name is removed and all connection threads are shut down
    // and joined.
    for (auto& entry : m_devices) {
        if (entry.second.listenFd >= 0) {
            unlink(SocketPath(entry.first).c_str());
            close(entry.second.listenFd);
            entry.second.listenFd = -1;
        }
    }
    ReapConnections(true);
}

void VirtualBusServer::ServeConnection(std::shared_ptr<Conn> conn) {
    // Keeps its own reference to the device, so the device outlives a later change to its slot. An
    // unknown location skips the loop entirely.
    std::shared_ptr<VirtualTokenDevice> device = Device(conn->locationId);
    std::vector<uint8_t> packet(sizeof(vbus::Request) + vbus::kMaxPayload);
    std::vector<uint8_t> reply;
    std::vector<uint8_t> out;
    while (device) {
        ssize_t got = recv(conn->fd, packet.data(), packet.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        // A packet shorter than the request header ends the connection, and so does the 0 returned
        // on hang-up or shutdown.
        if (got < static_cast<ssize_t>(sizeof(vbus::Request))) break;
        vbus::Request request;
        memcpy(&request, packet.data(), sizeof(request));
        const size_t payloadLength = static_cast<size_t>(got) - sizeof(request);
        hmplat::IOReturn result;
        VirtualTokenDevice::BusAction action = VirtualTokenDevice::BusAction::None;
        const bool isRead = request.op == vbus::kOpReadPipe;
        // A write must carry exactly request.length payload bytes, a read must carry none, and
        // neither may ask for more than kMaxPayload.
        if ((!isRead && request.length != payloadLength) || (isRead && payloadLength != 0) ||
            request.length > vbus::kMaxPayload) {
            result = hmplat::kIOReturnBadArgument;
            reply.clear();
        } else if (m_gap.Refuses(conn->locationId, conn->peerPid, request) ||
                   (request.op == vbus::kOpInterfaceOpen &&
                    m_hold.Barred(conn->locationId, conn->peerPid))) {
            // A request the gap hook refuses, or an interface open from a barred process, gets
            // exclusive access as though another process held the interface, and the device never
            // sees it.
            result = hmplat::kIOReturnExclusiveAccess;
            reply.clear();
        } else {
            result =
                device->Handle(conn->id, request, packet.data() + sizeof(request), &reply, &action);
            m_gap.Note(conn->locationId, conn->peerPid, request, result);
            // The count callback reads the device's command count when Catch asks for it. A caught
            // wrapper blocks this thread, without holding m_mutex, before its already computed
            // reply is sent.
            if (m_hold.Catch(conn->locationId, conn->peerPid, request,
                             packet.data() + sizeof(request),
                             [&device](uint32_t header) { return device->CommandCount(header); })) {
                m_hold.WaitForHangUp(conn->locationId, conn->fd);
            }
        }
        // The reply header and payload go out as one packet, which the sequenced socket delivers
        // whole.
        vbus::Reply header{result, static_cast<uint32_t>(reply.size())};
        out.resize(sizeof(header) + reply.size());
        memcpy(out.data(), &header, sizeof(header));
        if (!reply.empty()) memcpy(out.data() + sizeof(header), reply.data(), reply.size());
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
        if (send(conn->fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        // The bus action is carried out only after the reply is sent, so the client gets its
        // answer first. The Unplug then shuts down this connection too, and the next recv ends the
        // loop.
        if (action != VirtualTokenDevice::BusAction::None) {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (action == VirtualTokenDevice::BusAction::ReEnumerate) {
                // Re-enumeration unplugs without power cycling and plugs back in after
                // kReEnumerateMs, and any other action unplugs with power cycling and stays
                // unplugged.
                Unplug(conn->locationId, false, kReEnumerateMs);
            } else {
                Unplug(conn->locationId, true, -1);
            }
        }
    }
    if (device) device->ConnectionClosed(conn->id);
    // Marked done only after the device has forgotten the connection. The wake then lets Run reap
    // this thread on its next round.
    conn->done = true;
    Wake();
}

std::shared_ptr<VirtualTokenDevice> VirtualBusServer::Device(uint32_t locationId) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_devices.find(locationId);
    // Returns a shared reference so the caller keeps the device alive after the lock is released,
    // or null for an unknown location.
    return it == m_devices.end() ? nullptr : it->second.device;
}

bool VirtualBusServer::WaitUntilPlugged(uint32_t locationId, std::chrono::milliseconds timeout) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    // The condition is checked again at each notify from Plug. It also requires the device itself
    // to report attached, not only the slot.
    return m_pluggedCv.wait_for(lock, timeout, [&] {
        auto it = m_devices.find(locationId);
        return it != m_devices.end() && it->second.plugged && it->second.device->IsAttached();
    });
}

void VirtualBusServer::HandleControlClient(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    // Waits at most 2 s for the line and gives no reply when none arrives.
    if (poll(&pfd, 1, 2000) <= 0) return;
    char line[4096];
    // One packet of at most 4095 bytes is one command line. The buffer is NUL-terminated so it
    // converts to a string.
    ssize_t got = recv(fd, line, sizeof(line) - 1, 0);
    if (got <= 0) return;
    line[got] = '\0';
    std::string reply = Control(line);
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

std::string VirtualBusServer::Control(const std::string& line) {
    // The line is split before the lock is taken.
    std::vector<std::string> words = SplitWords(line);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return ControlLocked(words);
}

// Commands of the bus as a whole: "- list", "- save", "- stop".
const VirtualBusServer::BusCommand VirtualBusServer::kBusCommands[] = {
    {"stop", &VirtualBusServer::ctlStop},
    {"save", &VirtualBusServer::ctlSave},
    {"list", &VirtualBusServer::ctlList},
};

// Commands of one device, "<location> <command> [args]"; all but "add" need the device.
const VirtualBusServer::DeviceCommand VirtualBusServer::kDeviceCommands[] = {
    {"add", false, &VirtualBusServer::ctlAdd},
    {"plug", true, &VirtualBusServer::ctlPlug},
    {"unplug", true, &VirtualBusServer::ctlUnplug},
    {"fresh", true, &VirtualBusServer::ctlFresh},
    {"fault", true, &VirtualBusServer::ctlFault},
    {"clear-faults", true, &VirtualBusServer::ctlClearFaults},
    {"encryption", true, &VirtualBusServer::ctlEncryption},
    {"stats", true, &VirtualBusServer::ctlStats},
    {"count", true, &VirtualBusServer::ctlCount},
    {"hold", true, &VirtualBusServer::ctlHold},
    {"held", true, &VirtualBusServer::ctlHeld},
    {"gap", true, &VirtualBusServer::ctlGap},
    {"gapped", true, &VirtualBusServer::ctlGapped},
    {"gap-end", true, &VirtualBusServer::ctlGapEnd},
    {"release", true, &VirtualBusServer::ctlRelease},
    {"bar", true, &VirtualBusServer::ctlBar},
};

std::string VirtualBusServer::ControlLocked(const std::vector<std::string>& words) {
    if (words.size() < 2) return "ERR usage: <location|-> <command> [args]";
    // Bus command names match whatever the first word is, so "x stop" stops just as "- stop" does.
    const std::string& command = words[1];
    for (const BusCommand& c : kBusCommands) {
        if (command == c.name) return (this->*c.handler)();
    }
    uint32_t loc = 0;
    if (words[0] == "-") {
        if (m_devices.empty()) return "ERR no device";
        // "-" picks the first entry in the device map's order.
        loc = m_devices.begin()->first;
    } else if (!ParseHex32(words[0], &loc)) {
        return "ERR bad location id " + words[0];
    }
    const std::vector<std::string> args(words.begin() + 2, words.end());
    auto it = m_devices.find(loc);
    for (const DeviceCommand& c : kDeviceCommands) {
        if (command != c.name) continue;
        if (c.needsDevice && it == m_devices.end()) return "ERR no device " + Hex8(loc);
        // Only "add" can reach its handler with a null device, and it relies on that to tell a new
        // location from a taken one.
        VirtualTokenDevice* device = it == m_devices.end() ? nullptr : it->second.device.get();
        return (this->*c.handler)(loc, device, args);
    }
    if (it == m_devices.end()) return "ERR no device " + Hex8(loc);
    // Anything else is the card's business (buttons and the like).
    std::vector<std::string> appletArgs(words.begin() + 1, words.end());
    std::string reply;
    // An applet that refuses the words yields unknown command.
    if (it->second.device->AppletControl(appletArgs, &reply)) return "OK " + reply;
    return "ERR unknown command " + command;
}

// Only raises the flag WaitForStop waits on. This handler runs on the poll thread, which Stop
// would try to join.
std::string VirtualBusServer::ctlStop() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stopRequested = true;
    m_stopCv.notify_all();
    return "OK stopping";
}

std::string VirtualBusServer::ctlSave() {
    std::string error;
    // SaveState takes the recursive lock again on this thread, which is already locked by Control.
    return SaveState(&error) ? "OK saved" : "ERR " + error;
}

std::string VirtualBusServer::ctlList() {
    std::string out = "OK";
    for (auto& entry : m_devices) {
        // For example, two devices give "OK\n0000001a plugged\n0000001b unplugged".
        out += "\n" + Hex8(entry.first) + (entry.second.plugged ? " plugged" : " unplugged");
    }
    return out;
}

std::string VirtualBusServer::ctlAdd(uint32_t loc, VirtualTokenDevice* device,
                                     const std::vector<std::string>&) {
    // A taken location is refused. If plugging fails, the new device stays in the map unplugged.
    if (device) return "ERR device exists";
    m_devices[loc].device = std::make_shared<VirtualTokenDevice>(loc, m_factory());
    std::string error;
    if (!Plug(loc, &error)) return "ERR " + error;
    // Wakes Run so the new listening socket joins the poll set.
    Wake();
    return "OK added " + Hex8(loc);
}

std::string VirtualBusServer::ctlPlug(uint32_t loc, VirtualTokenDevice*,
                                      const std::vector<std::string>&) {
    std::string error;
    if (!Plug(loc, &error)) return "ERR " + error;
    Wake();
    return "OK plugged";
}

std::string VirtualBusServer::ctlUnplug(uint32_t loc, VirtualTokenDevice*,
                                        const std::vector<std::string>&) {
    // Always power-cycles and schedules no replug.
    Unplug(loc, true, -1);
    return "OK unplugged";
}

std::string VirtualBusServer::ctlFresh(uint32_t, VirtualTokenDevice* device,
                                       const std::vector<std::string>&) {
    // Resets the card state without unplugging or closing connections.
    device->ResetToFactory();
    return "OK fresh";
}

std::string VirtualBusServer::ctlFault(uint32_t, VirtualTokenDevice* device,
                                       const std::vector<std::string>& args) {
    Fault fault;
    if (args.empty() || !ParseFault(args[0], &fault)) return "ERR unknown fault";
    // "fault <kind> [count [skip]] [after <hex header>] [before <hex header>]"
    std::vector<std::string> numbers(args.begin() + 1, args.end());
    std::vector<uint8_t> after, before;
    // "before" is looked for first, and each keyword must be followed by exactly one word up to
    // the end. For example, "fault write-timeout 2 1 after 00a4 before 00b0" parses to count 2,
    // skip 1; with "before" written ahead of "after" the parse is refused.
    for (const char* name : {"before", "after"}) {
        const auto word = std::find(numbers.begin(), numbers.end(), name);
        if (word == numbers.end()) continue;
        std::vector<uint8_t>& bytes = std::string(name) == "after" ? after : before;
        if (word + 2 != numbers.end() || !ParseHexBytes(*(word + 1), &bytes)) {
            return "ERR fault <kind> [count [skip]] [after <hex>] [before <hex>]";
        }
        numbers.erase(word, numbers.end());
    }
    if (!before.empty() && fault != Fault::WriteTimeout && fault != Fault::WriteAbort)
        return "ERR only write-timeout and write-abort hit before a command";
    // Count defaults to 1 and skip to 0, and atoi turns a non-number into 0.
    int count = numbers.size() > 0 ? atoi(numbers[0].c_str()) : 1;
    int skip = numbers.size() > 1 ? atoi(numbers[1].c_str()) : 0;
    device->ArmFault(fault, count, skip, std::move(after), std::move(before));
    return std::string("OK fault ") + FaultName(fault);
}

std::string VirtualBusServer::ctlClearFaults(uint32_t, VirtualTokenDevice* device,
                                             const std::vector<std::string>&) {
    device->ClearFaults();
    return "OK";
}

std::string VirtualBusServer::ctlEncryption(uint32_t, VirtualTokenDevice* device,
                                            const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) {
        return "ERR encryption on|off";
    }
    device->SetEncryption(args[0] == "on");
    return "OK";
}

std::string VirtualBusServer::ctlStats(uint32_t, VirtualTokenDevice* device,
                                       const std::vector<std::string>&) {
    DeviceStats s = device->Stats();
    std::ostringstream out;
    out << "OK commands=" << s.commands << " kex=" << s.keyExchanges
        << " reenum=" << s.reEnumerations << " opens=" << s.interfaceOpens
        << " refused=" << s.refusedOpens
        << " bad=" << s.badCommands << " lastout=" << s.lastDataOut << " lastin=" << s.lastDataIn;
    return out.str();
}

std::string VirtualBusServer::ctlCount(uint32_t, VirtualTokenDevice* device,
                                       const std::vector<std::string>& args) {
    std::vector<uint8_t> header;
    // Exactly 4 bytes are needed, packed with the first byte highest, e.g. "00460000" gives
    // 0x00460000.
    if (args.size() != 1 || !ParseHexBytes(args[0], &header) || header.size() != 4) {
        return "ERR count <8 hex digits of CLA INS P1 P2>";
    }
    const uint32_t value = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
                           (uint32_t(header[2]) << 8) | header[3];
    return "OK " + std::to_string(device->CommandCount(value));
}

std::string VirtualBusServer::ctlHold(uint32_t loc, VirtualTokenDevice* device,
                                      const std::vector<std::string>& given) {
    static const char* const kUsage = "ERR hold <pid>|any out|in [skip [seconds]] [after <hex>]";
    std::vector<std::string> args = given;
    uint32_t afterHeader = 0;
    bool after = false;
    // A trailing "after <8 hex digits>" is taken off first, so the remaining words are parsed the
    // same with or without it.
    if (args.size() >= 2 && args[args.size() - 2] == "after") {
        std::vector<uint8_t> header;
        if (!ParseHexBytes(args.back(), &header) || header.size() != 4) return kUsage;
        afterHeader = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
                      (uint32_t(header[2]) << 8) | header[3];
        after = true;
        args.resize(args.size() - 2);
    }
    ExchangeHold::Stage stage;
    const bool any = args.size() >= 2 && args[0] == "any";
    // 2 to 4 words remain; any other number gives -1 and the usage reply. "any" maps to
    // kAnyProcess.
    const long pid = args.size() >= 2 && args.size() <= 4
                         ? (any ? ExchangeHold::kAnyProcess : atol(args[0].c_str()))
                         : -1;
    const int skip = args.size() >= 3 ? atoi(args[2].c_str()) : 0;
    const long seconds = args.size() == 4 ? atol(args[3].c_str()) : ExchangeHold::kBound.count();
    // An explicit pid of 0 or a non-numeric pid, which atol turns into 0, is refused. args[1] is
    // read only once pid shows at least 2 words are present.
    if (pid < 0 || (pid == 0 && !any) || skip < 0 || seconds <= 0 ||
        !ExchangeHold::ParseStage(args[1], &stage))
        return kUsage;
    if (after) {
        m_hold.Arm(loc, static_cast<pid_t>(pid), stage, skip, std::chrono::seconds(seconds),
                   afterHeader, device->CommandCount(afterHeader));
    } else {
        m_hold.Arm(loc, static_cast<pid_t>(pid), stage, skip, std::chrono::seconds(seconds));
    }
    return "OK armed";
}

std::string VirtualBusServer::ctlHeld(uint32_t loc, VirtualTokenDevice*,
                                      const std::vector<std::string>&) {
    return "OK " + m_hold.Describe(loc);
}

std::string VirtualBusServer::ctlGap(uint32_t loc, VirtualTokenDevice*,
                                     const std::vector<std::string>& args) {
    const bool any = args.size() == 1 && args[0] == "any";
    // "any" arms with pid 0, and a non-numeric or non-positive pid is refused.
    const long pid = args.size() == 1 && !any ? atol(args[0].c_str()) : 0;
    if (pid <= 0 && !any) return "ERR gap <pid>|any";
    m_gap.Arm(loc, static_cast<pid_t>(pid));
    return "OK armed";
}

std::string VirtualBusServer::ctlGapped(uint32_t loc, VirtualTokenDevice*,
                                        const std::vector<std::string>&) {
    return "OK " + m_gap.Describe(loc);
}

std::string VirtualBusServer::ctlGapEnd(uint32_t loc, VirtualTokenDevice*,
                                        const std::vector<std::string>&) {
    m_gap.End(loc);
    return "OK";
}

std::string VirtualBusServer::ctlRelease(uint32_t loc, VirtualTokenDevice*,
                                         const std::vector<std::string>&) {
    return "OK " + m_hold.Release(loc);
}

std::string VirtualBusServer::ctlBar(uint32_t loc, VirtualTokenDevice*,
                                     const std::vector<std::string>& args) {
    const long pid = args.size() == 1 ? atol(args[0].c_str()) : -1;
    // atol also gives 0 for text that is not a number, so only the literal "0" lifts the bar.
    if (pid < 0 || (pid == 0 && args[0] != "0")) return "ERR bar <pid>|0";
    m_hold.Bar(loc, static_cast<pid_t>(pid));
    return pid != 0 ? "OK barred" : "OK";
}

bool VirtualBusServer::SaveState(std::string* error) {
    if (m_stateFile.empty()) {
        *error = "no state file";
        return false;
    }
    std::vector<DeviceState> states;
    {
        // The states are collected under the lock, and the file is written after the lock scope
        // ends.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (auto& entry : m_devices) {
            DeviceState s;
            s.locationId = entry.first;
            // A device waiting for its replug timer is saved as plugged, so a restart brings it
            // back.
            s.plugged = entry.second.plugged || entry.second.replugAtMs >= 0;
            s.encryption = entry.second.device->Encryption();
            s.appletState = entry.second.device->SaveState();
            states.push_back(std::move(s));
        }
    }
    if (!WriteStateFile(m_stateFile, states)) {
        *error = "cannot write " + m_stateFile;
        return false;
    }
    return true;
}

void VirtualBusServer::WaitForStop() {
    std::unique_lock<std::mutex> lock(m_stopMutex);
    // m_stopMutex is separate from m_mutex, so waiting here never blocks the bus.
    m_stopCv.wait(lock, [this] { return m_stopRequested; });
}

void VirtualBusServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        // The stop flag is raised first so callers of WaitForStop return even when the thread
        // never started.
        m_stopRequested = true;
        m_stopCv.notify_all();
    }
    if (m_thread.joinable()) {
        // The loop flag is set before the wake, the order Run's drain step relies on.
        m_stop = true;
        Wake();
        m_thread.join();
        // State is saved after the join, when no connection thread can still change a device.
        if (!m_stateFile.empty()) {
            std::string error;
            SaveState(&error);
        }
    }
    // A second call finds the thread unjoinable and both descriptors at -1, so it closes nothing
    // again.
    if (m_controlFd >= 0) {
        unlink((m_dir + "/" + kControlSocketName).c_str());
        close(m_controlFd);
        m_controlFd = -1;
    }
    if (m_wakeFd >= 0) close(m_wakeFd);
    m_wakeFd = -1;
}

}  // namespace vtoken
