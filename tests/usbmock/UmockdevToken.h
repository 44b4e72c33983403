// Test stand-in for a real token on a real bus: a mocked USB device in a umockdev testbed
// (sysfs with the token's descriptors, a usbfs device node, udev events) whose usbfs requests
// are answered by a custom ioctl handler that feeds them to the virtual token's device logic
// in this process. The test program must run under umockdev-wrapper.
#pragma once

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "vtoken/VirtualTokenDevice.h"

namespace usbmock {

class UmockdevToken {
public:
    // Bus 1, port 1: the location id the libusb backend gives is 0x01100000.
    static constexpr uint32_t kLocationId = 0x01100000;

    explicit UmockdevToken(std::unique_ptr<vtoken::CardApplet> applet);
    ~UmockdevToken();
    UmockdevToken(const UmockdevToken&) = delete;
    UmockdevToken& operator=(const UmockdevToken&) = delete;

    bool Ready() const { return m_ready; }
    vtoken::VirtualTokenDevice& Device() { return m_device; }
    // Takes the token off the bus (a removal event for udev listeners).
    void Unplug();

    // Counts of usbfs requests seen, by name ("claim", "clear-halt", "reset", "get-status",
    // ...).
    int Seen(const std::string& request);
    // While set, the device answers GET_STATUS with a protocol error instead of the halt bit.
    void FailStatusRequests(bool fail) { m_failStatus = fail; }

private:
    struct Connection {
        uint64_t id = 0;
        std::deque<UMockdevIoctlData*> reapable;  // finished URBs, oldest first
        std::deque<UMockdevIoctlData*> pending;   // URBs that time out: never finished
    };

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    bool AddDevices();
    // Answers one usbfs request (ENOTTY for those a token never gets).
    void Handle(UMockdevIoctlClient* client);
    int SubmitUrb(Connection& conn, UMockdevIoctlData* arg);
    int DiscardUrb(Connection& conn, UMockdevIoctlData* arg);
    static void ReleaseUrbs(Connection& conn);
    int ReapUrb(Connection& conn, UMockdevIoctlData* arg);
    int Control(const Connection& conn, UMockdevIoctlData* arg);
    int ControlUrb(const Connection& conn, usbdevfs_urb* urb, UMockdevIoctlData* buffer);
    // GET_STATUS of a bulk endpoint into data[0..1]: 2, or -errno for a request the token
    // refuses or fails.
    int PipeStatus(const Connection& conn, const usbdevfs_ctrltransfer& setup, uint8_t* data);
    int ClearHalt(const Connection& conn, UMockdevIoctlData* arg);
    hmplat::IOReturn Call(const Connection& conn, uint32_t op, uint32_t pipe,
                          const uint8_t* payload, uint32_t length,
                          std::vector<uint8_t>* reply = nullptr);
    void Count(const std::string& request);

    vtoken::VirtualTokenDevice m_device;
    UMockdevTestbed* m_testbed = nullptr;
    UMockdevIoctlBase* m_handler = nullptr;
    std::string m_devicePath;  // sysfs path of the token
    bool m_ready = false;
    // Touched by the testbed's worker thread (the handler) only, but for m_seen.
    std::map<UMockdevIoctlClient*, Connection> m_connections;
    uint64_t m_nextConnection = 1;
    std::atomic<bool> m_failStatus{false};
    std::mutex m_seenMutex;
    std::map<std::string, int> m_seen;
};

}  // namespace usbmock
