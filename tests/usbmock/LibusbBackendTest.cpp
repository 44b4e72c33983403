// The libusb backend against a mocked token (umockdev): enumeration and location ids from
// sysfs, the token driver's connection, key exchange and PIN verify over usbfs requests, its
// recovery paths for stalls and time-outs, exclusive claims and hotplug removal.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/LibusbBackend.h"
#include "platform/usb/UsbBus.h"
#include "platform/usb/UsbDeviceWatcher.h"
#include "runtime/ModuleConfig.h"
#include "vtoken/card/CardSecrets.h"
#include "tests/common/WaitUntil.h"
#include "tests/usbmock/UmockdevToken.h"
#include "token/BulkOnlyWrappers.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"
#include "vtoken/card/CDisplayTokenApplet.h"

namespace {
// umockdev runs the token, OpenSSL included, on a worker thread of its own that ends without a
// join ThreadSanitizer sees; OpenSSL's clean-up at exit would then free the locks that thread
// used, a report on nothing of ours. The process's end frees them all the same.
[[maybe_unused]] const bool kOpenSslKeepsItsLocksAtExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
const uint16_t kTokenUsbVendorId = GetModuleConfig().usbVendorId;
const uint16_t kTokenUsbProductId = GetModuleConfig().usbProductId;
}  // namespace

namespace {

using namespace hmplat;
using usbmock::UmockdevToken;
using vtoken::Fault;

constexpr std::chrono::seconds kDeadline(10);
constexpr const char* kLocationName = "01100000";
// Time-out of the exchanges that meet a fault (every transfer of a sound one ends at once).
constexpr CK_ULONG kFaultTimeoutMs = 500;
const uint8_t kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};

class LibusbBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("UMOCKDEV_DIR"), nullptr) << "run under umockdev-wrapper";
        unsetenv("HOLLOWMERE_VUSB_DIR");
        ASSERT_TRUE(m_token.Ready());
    }

    std::shared_ptr<IOUSBInterfaceInterface> Interface(IOUSBDeviceInterface& device) {
        std::vector<uint8_t> numbers;
        std::shared_ptr<IOUSBInterfaceInterface> usb;
        if (device.CreateInterfaceIterator(&numbers) == kIOReturnSuccess && !numbers.empty()) {
            device.CreateInterfaceInterface(numbers[0], &usb);
        }
        return usb;
    }

    std::shared_ptr<IOUSBDeviceInterface> OpenToken() {
        std::vector<UsbService> services;
        std::shared_ptr<IOUSBDeviceInterface> device;
        if (IOServiceGetMatchingServices(kTokenUsbVendorId, kTokenUsbProductId, &services) ==
                kIOReturnSuccess &&
            services.size() == 1) {
            IOCreateDeviceInterface(services[0], &device);
        }
        return device;
    }

    // The token opened and its interface made; call under ASSERT_NO_FATAL_FAILURE.
    void OpenTokenInterface(std::shared_ptr<IOUSBDeviceInterface>* device,
                            std::shared_ptr<IOUSBInterfaceInterface>* usb) {
        *device = OpenToken();
        ASSERT_TRUE(*device);
        ASSERT_EQ((*device)->USBDeviceOpen(), kIOReturnSuccess);
        *usb = Interface(**device);
        ASSERT_TRUE(*usb);
    }

    UmockdevToken m_token{std::make_unique<vtoken::CDisplayTokenApplet>()};
};

TEST_F(LibusbBackendTest, FindsTheTokenByIdsWithItsPortLocation) {
    std::shared_ptr<UsbBackend> backend = SelectUsbBackend();
    ASSERT_NE(dynamic_cast<LibusbBackend*>(backend.get()), nullptr);
    EXPECT_TRUE(backend->Available());
    std::vector<UsbService> services;
    ASSERT_EQ(backend->Enumerate(kTokenUsbVendorId, kTokenUsbProductId, &services),
              kIOReturnSuccess);
    ASSERT_EQ(services.size(), 1u);  // the root hub does not match
    EXPECT_EQ(services[0].locationId, UmockdevToken::kLocationId);
    EXPECT_EQ(services[0].path, "usb:1-1");
    ASSERT_EQ(backend->Enumerate(kTokenUsbVendorId, kTokenUsbProductId + 1, &services),
              kIOReturnSuccess);
    EXPECT_TRUE(services.empty());

    std::shared_ptr<IOUSBDeviceInterface> device = OpenToken();
    ASSERT_TRUE(device);
    uint32_t location = 0;
    uint16_t vendor = 0;
    EXPECT_EQ(device->GetLocationID(&location), kIOReturnSuccess);
    EXPECT_EQ(location, UmockdevToken::kLocationId);
    EXPECT_EQ(device->GetDeviceVendor(&vendor), kIOReturnSuccess);
    EXPECT_EQ(vendor, kTokenUsbVendorId);
    std::shared_ptr<IOUSBInterfaceInterface> usb = Interface(*device);
    ASSERT_TRUE(usb);
    uint8_t count = 0, direction = 0, number = 0, type = 0;
    uint16_t maxPacket = 0;
    ASSERT_EQ(usb->GetNumEndpoints(&count), kIOReturnSuccess);
    ASSERT_EQ(count, 2);
    // Pipes in endpoint order: 1 is bulk out 0x01, 2 is bulk in 0x82.
    ASSERT_EQ(usb->GetPipeProperties(2, &direction, &number, &type, &maxPacket, nullptr),
              kIOReturnSuccess);
    EXPECT_EQ(direction, kUSBIn);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(type, kUSBBulk);
    EXPECT_EQ(maxPacket, 64);
    EXPECT_EQ(usb->GetPipeProperties(3, &direction, &number, &type, &maxPacket, nullptr),
              kIOReturnBadArgument);
}

TEST_F(LibusbBackendTest, DriverConnectsExchangesKeysAndVerifiesThePin) {
    CTokenc7kVAZO token(nullptr, kLocationName, 0);
    ASSERT_EQ(token.ConnectToken(), CKR_OK);
    ASSERT_TRUE(token.IsConnected());
    EXPECT_TRUE(token.Channel().HasSessionKey());
    EXPECT_EQ(m_token.Device().Stats().keyExchanges, 1u);

    const std::string pin = vtoken::GetCardSecrets().defaultUserPin;
    uint16_t sw = 0;
    EXPECT_EQ(token.VerifyPIN(false, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()),
                              pin.size(), &sw),
              CKR_OK);
    EXPECT_EQ(sw, sw::kSuccess);
    const std::string wrong = pin + "9";
    token.VerifyPIN(false, CKU_USER, reinterpret_cast<const CK_BYTE*>(wrong.data()),
                    wrong.size(), &sw);
    EXPECT_EQ(sw & 0xFFF0, 0x63C0);
    EXPECT_EQ(m_token.Device().Stats().badCommands, 0u);
}

struct RecoveryCase {
    Fault fault;
    const char* name;
    CK_RV expected;
    bool answered;    // the GET CHALLENGE answer arrives
    long extraOpens;  // interface claims beyond the one of a plain exchange
    bool clearsHalt;  // the driver clears a halt
};

// The usbfs results of the mocked device reach the driver as the IOKit results it tells
// apart, so each fault takes the same path as on the virtual bus.
TEST_F(LibusbBackendTest, StallsAndTimeOutsTakeTheDriversRecoveryPaths) {
    const RecoveryCase cases[] = {
        {Fault::Stall, "stall", CKR_OK, false, 0, true},  // clear, status wrapper
        // Before the command went out: reconnect, restart.
        {Fault::WriteTimeout, "write-timeout", CKR_OK, true, 2, false},
        // After it went out: never sent again; both pipes cleared, a reconnection (its claim)
        // for the next command, and this one fails.
        {Fault::ReadTimeout, "read-timeout", CKR_DEVICE_ERROR, false, 1, true},
        {Fault::StallCswTimeout, "stall-csw-timeout", CKR_DEVICE_ERROR, false, 1, true},
        // "Exclusive access" under the token lock: a dead holder's claim, waited for; then
        // both pipes are cleared of what it may have left.
        {Fault::Busy, "busy", CKR_OK, true, 0, true},
    };
    CTokenc7kVAZO token(nullptr, kLocationName, 0);
    ASSERT_EQ(token.ConnectToken(), CKR_OK);
    for (const RecoveryCase& c : cases) {
        m_token.Device().ArmFault(c.fault, 1);
        const uint64_t opens = m_token.Device().Stats().interfaceOpens;
        const int clears = m_token.Seen("clear-halt");
        uint8_t area[4166];
        CK_ULONG length = sizeof(area);
        // The time-outs are libusb's own: the faulted transfer never finishes.
        EXPECT_EQ(token.BulkOnlyExchange(kGetChallenge, 5, area, &length, kFaultTimeoutMs, true),
                  c.expected)
            << c.name;
        if (c.expected == CKR_OK) {
            EXPECT_EQ(length, c.answered ? 10u : 0u) << c.name;
        }
        EXPECT_EQ(static_cast<long>(m_token.Device().Stats().interfaceOpens - opens),
                  1 + c.extraOpens)
            << c.name;
        EXPECT_EQ(m_token.Seen("clear-halt") > clears, c.clearsHalt) << c.name;
        m_token.Device().ClearFaults();
        length = sizeof(area);
        ASSERT_EQ(token.BulkOnlyExchange(kGetChallenge, 5, area, &length, 100000, true), CKR_OK)
            << c.name;
        EXPECT_EQ(length, 10u);
    }
    EXPECT_GT(m_token.Seen("stall"), 0);
    EXPECT_GT(m_token.Seen("timeout"), 0);
    EXPECT_EQ(m_token.Device().Stats().keyExchanges, 1u);
}

// A holder that died after the command wrapper of its command, its claim gone at once or a
// moment after the driver met it: the driver clears both pipes (the device drops the half
// command) and its own command goes through once.
TEST_F(LibusbBackendTest, HalfCommandAndClaimOfAHolderThatDiedAreCleared) {
    CTokenc7kVAZO token(nullptr, kLocationName, 0);
    ASSERT_EQ(token.ConnectToken(), CKR_OK);
    for (const bool claimLingers : {false, true}) {
        SCOPED_TRACE(claimLingers ? "claim lingers" : "claim gone");
        std::shared_ptr<IOUSBDeviceInterface> device;
        std::shared_ptr<IOUSBInterfaceInterface> holder;
        ASSERT_NO_FATAL_FAILURE(OpenTokenInterface(&device, &holder));
        ASSERT_EQ(holder->USBInterfaceOpen(), kIOReturnSuccess);
        const CommandBlockWrapper cbw = MakeCommandBlockWrapper(kCbwDataOut, 64);
        ASSERT_EQ(holder->WritePipeTO(1, &cbw, sizeof cbw, 1000, 1000), kIOReturnSuccess);
        const uint64_t refused = m_token.Device().Stats().refusedOpens;
        const uint64_t commands = m_token.Device().Stats().commands;
        const int clears = m_token.Seen("clear-halt");
        const int stalls = m_token.Seen("stall");
        auto die = [&] {
            holder.reset();
            device.reset();
        };
        if (!claimLingers) die();
        std::thread dying([&] {
            if (!claimLingers) return;
            hmtest::WaitUntil([&] { return m_token.Device().Stats().refusedOpens > refused; });
            die();
        });
        uint8_t area[4166];
        CK_ULONG length = sizeof(area);
        EXPECT_EQ(token.BulkOnlyExchange(kGetChallenge, 5, area, &length, 100000, true), CKR_OK);
        dying.join();
        EXPECT_EQ(length, 10u);
        EXPECT_EQ(m_token.Device().Stats().refusedOpens > refused, claimLingers);
        EXPECT_GE(m_token.Seen("clear-halt") - clears, 2);
        // A claim met tells of the death before the command goes: no stall is met then.
        EXPECT_EQ(m_token.Seen("stall") > stalls, !claimLingers);
        EXPECT_EQ(m_token.Device().Stats().commands - commands, 1u);
    }
    EXPECT_EQ(m_token.Device().Stats().badCommands, 0u);
}

// A stalled transfer is remembered: the pipe reports the stall without asking the device, so
// a device that also fails GET_STATUS still gets its halt cleared; the clear forgets it.
TEST_F(LibusbBackendTest, RemembersAStallWhenTheDeviceFailsGetStatus) {
    std::shared_ptr<IOUSBDeviceInterface> device;
    std::shared_ptr<IOUSBInterfaceInterface> usb;
    ASSERT_NO_FATAL_FAILURE(OpenTokenInterface(&device, &usb));
    ASSERT_EQ(usb->USBInterfaceOpen(), kIOReturnSuccess);
    const uint8_t kOut = 1;
    EXPECT_EQ(usb->GetPipeStatus(kOut), kIOReturnSuccess);  // asks the device
    EXPECT_EQ(m_token.Seen("get-status"), 1);

    m_token.FailStatusRequests(true);
    EXPECT_EQ(usb->GetPipeStatus(kOut), kIOReturnNotResponding);
    // A command wrapper the device does not take: it stalls bulk-out.
    uint8_t bad[31] = {};
    EXPECT_EQ(usb->WritePipeTO(kOut, bad, sizeof bad, 1000, 1000), kIOUSBPipeStalled);
    const int asked = m_token.Seen("get-status");
    EXPECT_EQ(usb->GetPipeStatus(kOut), kIOUSBPipeStalled);
    EXPECT_EQ(m_token.Seen("get-status"), asked);
    const int clears = m_token.Seen("clear-halt");
    EXPECT_EQ(usb->ClearPipeStallBothEnds(kOut), kIOReturnSuccess);
    EXPECT_EQ(m_token.Seen("clear-halt"), clears + 1);
    EXPECT_EQ(usb->GetPipeStatus(kOut), kIOReturnNotResponding);  // the device again
    m_token.FailStatusRequests(false);
    EXPECT_EQ(usb->GetPipeStatus(kOut), kIOReturnSuccess);
    EXPECT_EQ(usb->USBInterfaceClose(), kIOReturnSuccess);
}

TEST_F(LibusbBackendTest, SecondClaimIsRefusedAsExclusiveAccess) {
    std::shared_ptr<IOUSBDeviceInterface> first = OpenToken(), second = OpenToken();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->USBDeviceOpen(), kIOReturnSuccess);
    ASSERT_EQ(second->USBDeviceOpen(), kIOReturnSuccess);
    std::shared_ptr<IOUSBInterfaceInterface> a = Interface(*first), b = Interface(*second);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->USBInterfaceOpen(), kIOReturnSuccess);
    EXPECT_EQ(b->USBInterfaceOpen(), kIOReturnExclusiveAccess);
    // Without the claim no transfer goes out.
    uint8_t byte = 0;
    EXPECT_EQ(b->WritePipeTO(1, &byte, 1, 1000, 1000), kIOReturnNotOpen);
    ASSERT_EQ(a->USBInterfaceClose(), kIOReturnSuccess);
    EXPECT_EQ(b->USBInterfaceOpen(), kIOReturnSuccess);
    EXPECT_EQ(b->USBInterfaceClose(), kIOReturnSuccess);
}

// Re-enumeration is a bus reset: the handles opened before are gone, the device is found
// again at the same location.
TEST_F(LibusbBackendTest, ReEnumerationResetsTheDeviceAndDropsItsHandles) {
    std::shared_ptr<IOUSBDeviceInterface> device;
    std::shared_ptr<IOUSBInterfaceInterface> usb;
    ASSERT_NO_FATAL_FAILURE(OpenTokenInterface(&device, &usb));
    ASSERT_EQ(device->USBDeviceReEnumerate(0), kIOReturnSuccess);
    EXPECT_EQ(m_token.Seen("reset"), 1);
    EXPECT_EQ(usb->USBInterfaceOpen(), kIOReturnNoDevice);
    EXPECT_EQ(device->USBDeviceOpen(), kIOReturnNoDevice);

    std::shared_ptr<IOUSBDeviceInterface> again = OpenToken();
    ASSERT_TRUE(again);
    uint32_t location = 0;
    EXPECT_EQ(again->GetLocationID(&location), kIOReturnSuccess);
    EXPECT_EQ(location, UmockdevToken::kLocationId);
    ASSERT_EQ(again->USBDeviceOpen(), kIOReturnSuccess);
    std::shared_ptr<IOUSBInterfaceInterface> fresh = Interface(*again);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->USBInterfaceOpen(), kIOReturnSuccess);
    EXPECT_EQ(fresh->USBInterfaceClose(), kIOReturnSuccess);
}

TEST_F(LibusbBackendTest, WatcherReportsTheTokenAndItsRemoval) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> arrived, removed;
    auto note = [&](std::vector<uint32_t>& list) {
        return [&](const UsbService& s) {
            std::lock_guard<std::mutex> lock(mutex);
            list.push_back(s.locationId);
            changed.notify_all();
        };
    };
    UsbDeviceWatcher watcher;
    ASSERT_EQ(watcher.Start(kTokenUsbVendorId, kTokenUsbProductId, note(arrived), note(removed)),
              kIOReturnSuccess);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return !arrived.empty(); }));
        EXPECT_EQ(arrived, std::vector<uint32_t>{UmockdevToken::kLocationId});
    }
    m_token.Unplug();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return !removed.empty(); }));
        EXPECT_EQ(removed, std::vector<uint32_t>{UmockdevToken::kLocationId});
    }
    // Stop interrupts the event handler and joins the thread.
    watcher.Stop();
    std::vector<UsbService> services;
    ASSERT_EQ(IOServiceGetMatchingServices(kTokenUsbVendorId, kTokenUsbProductId, &services),
              kIOReturnSuccess);
    EXPECT_TRUE(services.empty());
}

}  // namespace
