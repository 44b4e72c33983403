// The bus watch as the slots meet it: what it reports again, and what it never reports.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb/VirtualBusProtocol.h"
#include "runtime/pkcs11.h"
#include "slot/CMonitor.h"
#include "tests/common/WaitUntil.h"
#include "token/SlotEventCode.h"

namespace {

// What the slots were told, and how many arrivals they refuse (as a take-up that met the
// shared objects in the way does).
struct Slots {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> events;
    int refuse = 0;

    static long Report(void* context, SlotEvent* event) {
        Slots* s = static_cast<Slots*>(context);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->events.emplace_back(event->eventCode, event->deviceName);
        if (event->eventCode == VZ_EVENT_TOKEN_INSERTED && s->refuse > 0) {
            --s->refuse;
            return CKR_DEVICE_ERROR;
        }
        return CKR_OK;
    }
    long Count(uint32_t code, const std::string& device) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(events.begin(), events.end(), std::make_pair(code, device));
    }
};

// A device on the virtual bus: its socket in the bus folder, as the watch finds it.
class Device {
public:
    Device(const std::string& bus, uint32_t location)
        : m_path(bus + "/" + hmplat::vbus::DeviceSocketName(0x1209, 0x0713, location)) {
        m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
        m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~Device() { Unplug(); }
    bool Bound() const { return m_bound; }
    void Unplug() {
        if (m_fd < 0) return;
        unlink(m_path.c_str());
        close(m_fd);
        m_fd = -1;
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_bound = false;
};

bool Listed(const CMonitor& monitor, const std::string& device) {
    for (const auto& [id, record] : monitor.GetDeviceMap())
        if (record.deviceName == device) return true;
    return false;
}

}  // namespace

// A token whose take-up failed on arrival (the callback answered an error): nobody heard of it,
// so the watch reports it again, later each time, while it stays on the bus, until it is taken
// up; then the map lists it and its removal is told. One that goes before it was ever taken up
// is neither reported again nor told as removed.
TEST(MonitorTest, AnArrivalNotTakenUpIsReportedAgainWhileTheDeviceStays) {
    char bus[] = "/tmp/hmmonitor.XXXXXX";
    ASSERT_NE(mkdtemp(bus), nullptr);
    setenv("HOLLOWMERE_VUSB_DIR", bus, 1);
    Slots slots;
    CMonitor monitor;
    ASSERT_EQ(monitor.Start(&Slots::Report, &slots), 0u);
    ASSERT_EQ(monitor.StartThread(), 0u);

    slots.refuse = 3;
    const std::string first = "14200000";
    Device one(bus, 0x14200000);
    ASSERT_TRUE(one.Bound());
    EXPECT_TRUE(hmtest::WaitUntil([&] { return Listed(monitor, first); }))
        << slots.Count(VZ_EVENT_TOKEN_INSERTED, first) << " arrivals reported";
    EXPECT_EQ(slots.Count(VZ_EVENT_TOKEN_INSERTED, first), 4);
    one.Unplug();
    EXPECT_TRUE(hmtest::WaitUntil([&] { return slots.Count(VZ_EVENT_TOKEN_REMOVED, first) == 1; }));

    slots.refuse = 1000;
    const std::string second = "14300000";
    Device two(bus, 0x14300000);
    ASSERT_TRUE(two.Bound());
    EXPECT_TRUE(
        hmtest::WaitUntil([&] { return slots.Count(VZ_EVENT_TOKEN_INSERTED, second) >= 2; }));
    EXPECT_FALSE(Listed(monitor, second));
    two.Unplug();
    // The watch looks at the bus every quarter of a second.
    usleep(1500 * 1000);
    const long tried = slots.Count(VZ_EVENT_TOKEN_INSERTED, second);
    usleep(6000 * 1000);
    EXPECT_EQ(slots.Count(VZ_EVENT_TOKEN_INSERTED, second), tried) << "reported again once gone";
    EXPECT_EQ(slots.Count(VZ_EVENT_TOKEN_REMOVED, second), 0);
    monitor.Stop();
    rmdir(bus);
}
