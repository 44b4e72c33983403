// The IOKit-shaped USB layer over the virtual bus, served in this process: matching, location
// ids, exclusive interface claims, pipes, stalls, re-enumeration and the device watcher.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/LibusbBackend.h"
#include "platform/usb/NullUsbBackend.h"
#include "platform/usb/UsbBus.h"
#include "platform/usb/UsbDeviceWatcher.h"
#include "platform/usb/VirtualUsbBackend.h"
#include "runtime/ModuleConfig.h"
#include "vtoken/EchoApplet.h"
#include "vtoken/VirtualBusServer.h"

namespace {

using namespace hmplat;

const uint16_t kVendor = GetModuleConfig().usbVendorId;
const uint16_t kProduct = GetModuleConfig().usbProductId;
// Waits for the bus are bounded by this; they end as soon as the awaited state is reached.
constexpr std::chrono::seconds kDeadline(10);

class UsbLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/h2usb.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("HOLLOWMERE_VUSB_DIR", m_dir.c_str(), 1);
        m_server = std::make_unique<vtoken::VirtualBusServer>(
            m_dir, [] { return std::make_unique<vtoken::EchoApplet>(); });
        m_server->AddDevice(0x14200000);
        m_server->AddDevice(0x14300000);
        std::string error;
        ASSERT_TRUE(m_server->Start(true, &error)) << error;
    }
    void TearDown() override { m_server.reset(); }

    std::shared_ptr<IOUSBDeviceInterface> OpenDevice(uint32_t location) {
        std::vector<UsbService> services;
        IOServiceGetMatchingServices(kVendor, kProduct, &services);
        for (const UsbService& s : services) {
            if (s.locationId != location) continue;
            std::shared_ptr<IOUSBDeviceInterface> device;
            if (IOCreateDeviceInterface(s, &device) == kIOReturnSuccess) return device;
        }
        return nullptr;
    }

    std::shared_ptr<IOUSBInterfaceInterface> OpenInterface(IOUSBDeviceInterface& device) {
        std::vector<uint8_t> interfaces;
        if (device.CreateInterfaceIterator(&interfaces) != kIOReturnSuccess || interfaces.empty()) {
            return nullptr;
        }
        std::shared_ptr<IOUSBInterfaceInterface> usb;
        device.CreateInterfaceInterface(interfaces[0], &usb);
        return usb;
    }

    std::string m_dir;
    std::unique_ptr<vtoken::VirtualBusServer> m_server;
};

TEST_F(UsbLayerTest, MatchesByVendorAndProductWithLocationIds) {
    std::vector<UsbService> services;
    ASSERT_EQ(IOServiceGetMatchingServices(kVendor, kProduct, &services), kIOReturnSuccess);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].locationId, 0x14200000u);
    EXPECT_EQ(services[1].locationId, 0x14300000u);
    ASSERT_EQ(IOServiceGetMatchingServices(kVendor, 0x0714, &services), kIOReturnSuccess);
    EXPECT_TRUE(services.empty());

    auto device = OpenDevice(0x14300000);
    ASSERT_TRUE(device);
    uint32_t location = 0;
    uint16_t vendor = 0, product = 0;
    EXPECT_EQ(device->GetLocationID(&location), kIOReturnSuccess);
    EXPECT_EQ(location, 0x14300000u);
    EXPECT_EQ(device->GetDeviceVendor(&vendor), kIOReturnSuccess);
    EXPECT_EQ(device->GetDeviceProduct(&product), kIOReturnSuccess);
    EXPECT_EQ(vendor, kVendor);
    EXPECT_EQ(product, kProduct);
    EXPECT_EQ(device->USBDeviceOpen(), kIOReturnSuccess);
    EXPECT_EQ(device->USBDeviceClose(), kIOReturnSuccess);
}

TEST_F(UsbLayerTest, InterfaceClaimsAreExclusive) {
    auto device = OpenDevice(0x14200000);
    ASSERT_TRUE(device);
    auto first = OpenInterface(*device);
    auto second = OpenInterface(*device);
    ASSERT_TRUE(first && second);
    // Pipes need the claim.
    uint8_t count = 0;
    EXPECT_EQ(first->GetNumEndpoints(&count), kIOReturnNotOpen);
    EXPECT_EQ(first->USBInterfaceOpen(), kIOReturnSuccess);
    EXPECT_EQ(second->USBInterfaceOpen(), kIOReturnExclusiveAccess);
    EXPECT_EQ(first->USBInterfaceClose(), kIOReturnSuccess);
    EXPECT_EQ(second->USBInterfaceOpen(), kIOReturnSuccess);
    // A holder that goes away releases its claim once the bus has seen its connection close.
    second.reset();
    ASSERT_TRUE(m_server->Device(0x14200000)->WaitUntilUnclaimed(kDeadline));
    EXPECT_EQ(first->USBInterfaceOpen(), kIOReturnSuccess);
    // Another device is claimed independently.
    auto other = OpenDevice(0x14300000);
    auto otherInterface = OpenInterface(*other);
    EXPECT_EQ(otherInterface->USBInterfaceOpen(), kIOReturnSuccess);
}

// A claim held by another process: this process gets "exclusive access" until that process
// ends, and its end (without a close) frees the interface.
TEST_F(UsbLayerTest, InterfaceClaimsAreExclusiveAcrossProcesses) {
    int report[2], hold[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        close(hold[1]);
        auto device = OpenDevice(0x14200000);
        auto usb = device ? OpenInterface(*device) : nullptr;
        uint8_t claimed = usb && usb->USBInterfaceOpen() == kIOReturnSuccess ? 1 : 0;
        if (write(report[1], &claimed, 1) != 1) _exit(2);
        char ignored;
        while (read(hold[0], &ignored, 1) > 0) {
        }
        _exit(0);  // the claim is still held: the bus must free it when the process goes
    }
    close(report[1]);
    close(hold[0]);
    pollfd pfd{report[0], POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    uint8_t claimed = 0;
    ASSERT_EQ(read(report[0], &claimed, 1), 1);
    close(report[0]);
    EXPECT_EQ(claimed, 1);

    auto device = OpenDevice(0x14200000);
    ASSERT_TRUE(device);
    auto usb = OpenInterface(*device);
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->USBInterfaceOpen(), kIOReturnExclusiveAccess);
    close(hold[1]);  // lets the child end
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(m_server->Device(0x14200000)->WaitUntilUnclaimed(kDeadline));
    EXPECT_EQ(usb->USBInterfaceOpen(), kIOReturnSuccess);
}

TEST_F(UsbLayerTest, PipesTransfersAndStalls) {
    auto device = OpenDevice(0x14200000);
    auto usb = OpenInterface(*device);
    ASSERT_EQ(usb->USBInterfaceOpen(), kIOReturnSuccess);
    uint8_t count = 0;
    ASSERT_EQ(usb->GetNumEndpoints(&count), kIOReturnSuccess);
    EXPECT_EQ(count, 2);
    uint8_t direction, number, type, interval;
    uint16_t maxPacket;
    ASSERT_EQ(usb->GetPipeProperties(0, &direction, &number, &type, &maxPacket, &interval),
              kIOReturnSuccess);
    EXPECT_EQ(type, kUSBControl);
    ASSERT_EQ(usb->GetPipeProperties(1, &direction, &number, &type, &maxPacket, &interval),
              kIOReturnSuccess);
    EXPECT_EQ(type, kUSBBulk);
    EXPECT_EQ(direction, kUSBOut);
    ASSERT_EQ(usb->GetPipeProperties(2, &direction, &number, &type, &maxPacket, &interval),
              kIOReturnSuccess);
    EXPECT_EQ(direction, kUSBIn);
    EXPECT_EQ(usb->GetPipeProperties(3, &direction, &number, &type, &maxPacket, &interval),
              kIOReturnBadArgument);

    // Nothing to read: the read times out.
    uint8_t buffer[64];
    uint32_t size = sizeof(buffer);
    EXPECT_EQ(usb->ReadPipeTO(2, buffer, &size, 100, 100), kIOUSBTransactionTimeout);
    // Garbage instead of a command wrapper stalls the write.
    EXPECT_EQ(usb->WritePipeTO(1, "hello", 5, 100, 100), kIOUSBPipeStalled);
    // An armed stall: bulk-in reports it until cleared, then the status wrapper comes.
    m_server->Control("14200000 fault stall 1");
    const uint8_t cbwIn[31] = {'U', 'S', 'B', 'C', 0x44, 0x33, 0x22, 0x11, 0x46, 0x10, 0, 0, 0x80};
    ASSERT_EQ(usb->WritePipeTO(1, cbwIn, sizeof(cbwIn), 100, 100), kIOReturnSuccess);
    size = sizeof(buffer);
    EXPECT_EQ(usb->ReadPipeTO(2, buffer, &size, 100, 100), kIOUSBPipeStalled);
    EXPECT_EQ(usb->GetPipeStatus(2), kIOUSBPipeStalled);
    EXPECT_EQ(usb->ClearPipeStallBothEnds(2), kIOReturnSuccess);
    EXPECT_EQ(usb->GetPipeStatus(2), kIOReturnSuccess);
    size = sizeof(buffer);
    ASSERT_EQ(usb->ReadPipeTO(2, buffer, &size, 100, 100), kIOReturnSuccess);
    EXPECT_EQ(size, 13u);
    EXPECT_EQ(0, memcmp(buffer, "USBS", 4));
    // A transfer longer than the room: the first bytes and "overrun".
    m_server->Control("14200000 fault long-answer 1");
    ASSERT_EQ(usb->WritePipeTO(1, cbwIn, sizeof(cbwIn), 100, 100), kIOReturnSuccess);
    size = sizeof(buffer);
    EXPECT_EQ(usb->ReadPipeTO(2, buffer, &size, 100, 100), kIOReturnOverrun);
    EXPECT_EQ(size, sizeof(buffer));
}

TEST_F(UsbLayerTest, ReEnumerationDropsHandlesAndKeepsTheLocation) {
    auto device = OpenDevice(0x14200000);
    auto usb = OpenInterface(*device);
    ASSERT_EQ(usb->USBInterfaceOpen(), kIOReturnSuccess);
    ASSERT_EQ(device->USBDeviceReEnumerate(0), kIOReturnSuccess);
    uint8_t count = 0;
    EXPECT_EQ(usb->GetNumEndpoints(&count), kIOReturnNoDevice);
    uint32_t location = 0;
    EXPECT_EQ(device->GetLocationID(&location), kIOReturnNoDevice);
    // The device comes back under the same location id.
    ASSERT_TRUE(m_server->WaitUntilPlugged(0x14200000, kDeadline));
    std::shared_ptr<IOUSBDeviceInterface> back = OpenDevice(0x14200000);
    ASSERT_TRUE(back);
    auto again = OpenInterface(*back);
    EXPECT_EQ(again->USBInterfaceOpen(), kIOReturnSuccess);  // the old claim is gone
}

// Records a watcher's events as "arrive <location>" / "leave <location>" lines.
class WatcherLog {
public:
    UsbDeviceWatcher::Callback Arrival() {
        return [this](const UsbService& s) { Record("arrive", s); };
    }
    UsbDeviceWatcher::Callback Removal() {
        return [this](const UsbService& s) { Record("leave", s); };
    }
    std::function<void()> FirstPass() {
        return [this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_firstPass = true;
            m_changed.notify_all();
        };
    }
    // Waits (with the test deadline) for the first pass and n events; a copy of them.
    std::vector<std::string> WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kDeadline, [&] { return m_firstPass && m_events.size() >= n; });
        return m_events;
    }

private:
    void Record(const char* kind, const UsbService& s) {
        std::lock_guard<std::mutex> lock(m_mutex);
        char text[32];
        snprintf(text, sizeof(text), "%s %08x", kind, s.locationId);
        m_events.push_back(text);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    bool m_firstPass = false;
};

TEST_F(UsbLayerTest, WatcherReportsAttachedArrivalsAndRemovals) {
    WatcherLog log;
    UsbDeviceWatcher watcher;
    ASSERT_EQ(watcher.Start(kVendor, kProduct, log.Arrival(), log.Removal(), log.FirstPass()),
              kIOReturnSuccess);
    ASSERT_EQ(log.WaitFor(2), (std::vector<std::string>{"arrive 14200000", "arrive 14300000"}));
    m_server->Control("14300000 unplug");
    ASSERT_EQ(log.WaitFor(3).back(), "leave 14300000");
    m_server->Control("14300000 plug");
    ASSERT_EQ(log.WaitFor(4).back(), "arrive 14300000");
    watcher.Stop();
}

// No inotify instance to be had (the user's limit reached by other processes on a busy machine,
// here the process's descriptors): hotplug still starts, and the folder is looked at in turn, so
// devices on the bus arrive and leave all the same.
TEST_F(UsbLayerTest, WithoutInotifyTheBusIsLookedAtInTurn) {
    VirtualUsbBackend backend(m_dir);
    std::vector<std::string> events;
    UsbHotplugCallbacks callbacks{
        [&](const UsbService& s) { events.push_back("arrive " + std::to_string(s.locationId)); },
        [&](const UsbService& s) { events.push_back("leave " + std::to_string(s.locationId)); }};
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    struct rlimit none = before;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const IOReturn started = backend.StartHotplug(kVendor, kProduct, std::move(callbacks));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(started, kIOReturnSuccess);
    auto until = [&](size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (events.size() < n && std::chrono::steady_clock::now() < deadline)
            backend.HandleEvents(std::chrono::seconds(1));
        return events;
    };
    const std::string first = std::to_string(0x14200000), second = std::to_string(0x14300000);
    EXPECT_EQ(until(2), (std::vector<std::string>{"arrive " + first, "arrive " + second}));
    m_server->Control("14300000 unplug");
    EXPECT_EQ(until(3).back(), "leave " + second);
    backend.StopHotplug();
}

// The bus folder may come after the watcher, go away and be made again (a virtual token
// restarted): the watcher follows it without a restart of its own.
TEST(UsbLayerLateBus, WatcherFollowsAFolderCreatedLaterAndRecreated) {
    char pattern[] = "/tmp/h2late.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = std::string(pattern) + "/bus";
    setenv("HOLLOWMERE_VUSB_DIR", dir.c_str(), 1);
    auto serve = [&](uint32_t location) {
        auto server = std::make_unique<vtoken::VirtualBusServer>(
            dir, [] { return std::make_unique<vtoken::EchoApplet>(); });
        server->AddDevice(location);
        std::string error;
        EXPECT_TRUE(server->Start(true, &error)) << error;
        return server;
    };
    WatcherLog log;
    UsbDeviceWatcher watcher;
    ASSERT_EQ(watcher.Start(kVendor, kProduct, log.Arrival(), log.Removal(), log.FirstPass()),
              kIOReturnSuccess);
    EXPECT_TRUE(log.WaitFor(0).empty());  // no folder yet: the first pass finds nothing

    auto server = serve(0x14200000);  // makes the folder
    ASSERT_EQ(log.WaitFor(1), (std::vector<std::string>{"arrive 14200000"}));

    server.reset();
    ASSERT_EQ(rmdir(dir.c_str()), 0) << strerror(errno);
    ASSERT_EQ(log.WaitFor(2).back(), "leave 14200000");

    server = serve(0x14500000);  // the same folder name, made again
    ASSERT_EQ(log.WaitFor(3).back(), "arrive 14500000");
    watcher.Stop();
    server.reset();
    rmdir(dir.c_str());
    rmdir(pattern);
}

// The null backend: no devices, no events, and Stop ends the watcher at once.
TEST(UsbLayerNullBackend, NoDevicesAndStopEndsTheWatcher) {
    auto backend = std::make_shared<NullUsbBackend>();
    EXPECT_FALSE(backend->Available());
    std::vector<UsbService> services;
    EXPECT_EQ(backend->Enumerate(kVendor, kProduct, &services), kIOReturnNoConnection);
    std::shared_ptr<IOUSBDeviceInterface> device;
    EXPECT_EQ(backend->Open(UsbService{}, &device), kIOReturnNoDevice);
    WatcherLog log;
    UsbDeviceWatcher watcher(backend);
    ASSERT_EQ(watcher.Start(kVendor, kProduct, log.Arrival(), log.Removal(), log.FirstPass()),
              kIOReturnSuccess);
    EXPECT_TRUE(log.WaitFor(0).empty());
    watcher.Stop();
}

// Only a real folder of this user that nobody else can reach is a bus: a socket planted by
// someone else must never pass for a token.
TEST(UsbLayerInactive, OnlyAnOwnerOnlyFolderOfThisUserIsABus) {
    char pattern[] = "/tmp/h2open.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string good = std::string(pattern) + "/good";
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;  // false: not possible here
        bool needsRoot = false;  // another uid exists only for a real root
    };
    const Case cases[] = {
        {"reachable by others", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }},
        {"link to a good folder",
         [&](const std::string& p) { return symlink(good.c_str(), p.c_str()) == 0; }},
        {"plain file",
         [](const std::string& p) {
             int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0700);
             return fd >= 0 && close(fd) == 0;
         }},
        {"another user's folder",
         [](const std::string& p) {
             return mkdir(p.c_str(), 0700) == 0 && chown(p.c_str(), 4321, 4321) == 0;
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = std::string(pattern) + "/case" + std::to_string(n++);
        if (!c.make(path)) {
            if (!c.needsRoot) ADD_FAILURE() << c.name << ": cannot make the case here";
            continue;
        }
        setenv("HOLLOWMERE_VUSB_DIR", path.c_str(), 1);
        EXPECT_FALSE(UsbBusAvailable()) << c.name;
        std::vector<UsbService> services;
        EXPECT_EQ(IOServiceGetMatchingServices(kVendor, kProduct, &services),
                  kIOReturnNoConnection)
            << c.name;
    }
    setenv("HOLLOWMERE_VUSB_DIR", good.c_str(), 1);
    EXPECT_TRUE(UsbBusAvailable());
}

// Without a bus folder the devices are the real ones, through libusb (none of them a token in
// a test run); where libusb cannot start there is no bus at all.
TEST(UsbLayerInactive, NoBusFolderMeansRealDevicesThroughLibusb) {
    unsetenv("HOLLOWMERE_VUSB_DIR");
    std::shared_ptr<UsbBackend> backend = SelectUsbBackend();
    const bool libusb = dynamic_cast<LibusbBackend*>(backend.get()) != nullptr;
    if (!libusb) {
        EXPECT_NE(dynamic_cast<NullUsbBackend*>(backend.get()), nullptr);
    }
    EXPECT_EQ(UsbBusAvailable(), libusb);
    std::vector<UsbService> services;
    EXPECT_EQ(IOServiceGetMatchingServices(kVendor, kProduct, &services) == kIOReturnSuccess,
              libusb);
    EXPECT_TRUE(services.empty());
    UsbDeviceWatcher watcher;
    bool done = false;
    ASSERT_EQ(watcher.Start(kVendor, kProduct, nullptr, nullptr, [&] { done = true; }),
              kIOReturnSuccess);
    watcher.Stop();
    EXPECT_TRUE(done);
}

}  // namespace
