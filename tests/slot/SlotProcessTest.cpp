// Several processes on one virtual bus: they list the same slots, see unplugs and re-plugs
// made with hollowmere-vtoken, survive a process killed while it holds a slot lock, and take
// over watching when the watching process dies.
#include <gtest/gtest.h>

#include "tests/common/ProcessChild.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using slottest::Child;

class SlotProcessTest : public ::testing::Test {
protected:
    slottest::VirtualBus bus{VTOKEN_PROGRAM};

    void Serve(const std::vector<uint32_t>& devices) {
        bus.Serve("/tmp/hmslot.XXXXXX", devices, {"--applet", "echo"});
    }
    void Bus(uint32_t loc, const std::string& command) { bus.Run(loc, command); }
    std::unique_ptr<Child> Probe() {
        auto p = std::make_unique<Child>(std::vector<std::string>{SLOT_PROBE});
        EXPECT_EQ(p->ReadLine(), "ready");
        return p;
    }
};

constexpr uint32_t kLoc1 = 0x14200000;
constexpr uint32_t kLoc2 = 0x14300000;

}  // namespace

TEST_F(SlotProcessTest, TwoProcessesListTheSameSlots) {
    Serve({kLoc1, kLoc2});
    auto a = Probe();
    auto b = Probe();
    a->Send("list");
    b->Send("list");
    const std::string listA = a->ReadLine();
    EXPECT_EQ(listA, "slots 1:1 2:1");
    EXPECT_EQ(b->ReadLine(), listA);
}

TEST_F(SlotProcessTest, WaitersSeeUnplugAndReplugInEveryProcess) {
    Serve({kLoc1});
    auto watcher = Probe();
    auto other = Probe();
    other->Send("startex");
    ASSERT_EQ(other->ReadLine(), "ok");
    watcher->Send("wait");
    other->Send("waitex");
    Bus(kLoc1, "unplug");
    EXPECT_EQ(watcher->ReadLine(), "event 0 1");
    EXPECT_EQ(other->ReadLine(), "eventex 0 1 2 0");
    other->Send("wait");
    EXPECT_EQ(other->ReadLine(), "event 0 1");
    other->Send("list");
    EXPECT_EQ(other->ReadLine(), "slots 1:0");

    watcher->Send("wait");
    other->Send("waitex");
    Bus(kLoc1, "plug");
    EXPECT_EQ(watcher->ReadLine(), "event 0 1");
    EXPECT_EQ(other->ReadLine(), "eventex 0 1 1 0");
    other->Send("list");
    EXPECT_EQ(other->ReadLine(), "slots 1:1");
}

// A code this module has no name for reaches another process's waiter as it was sent, and the
// receiver neither clears nor re-initialises the slot for it.
TEST_F(SlotProcessTest, EventCodeWithoutANameReachesTheWaiterOfAnotherProcess) {
    Serve({kLoc1});
    auto waiter = Probe();
    auto sender = Probe();
    waiter->Send("startex");
    ASSERT_EQ(waiter->ReadLine(), "ok");
    waiter->Send("waitex");
    sender->Send("send 1 300 42");
    ASSERT_EQ(sender->ReadLine(), "sent");
    EXPECT_EQ(waiter->ReadLine(), "eventex 0 1 300 42");
    waiter->Send("list");
    EXPECT_EQ(waiter->ReadLine(), "slots 1:1");
}

TEST_F(SlotProcessTest, KilledLockHolderDoesNotBlockOthers) {
    Serve({kLoc1});
    auto holder = Probe();
    auto other = Probe();
    holder->Send("lock 1");
    ASSERT_EQ(holder->ReadLine(), "locked");
    holder->Kill9();
    other->Send("lock 1");
    EXPECT_EQ(other->ReadLine(), "locked");
    other->Send("list");
    EXPECT_EQ(other->ReadLine(), "slots 1:1");
}

TEST_F(SlotProcessTest, KilledTableLockHolderDoesNotBlockTheWatcher) {
    Serve({kLoc1});
    auto watcher = Probe();
    auto holder = Probe();
    holder->Send("tablelock");
    ASSERT_EQ(holder->ReadLine(), "tablelocked");
    holder->Kill9();
    // The watcher records the removal in the table under the table lock.
    watcher->Send("wait");
    Bus(kLoc1, "unplug");
    EXPECT_EQ(watcher->ReadLine(), "event 0 1");
    auto late = Probe();
    late->Send("list");
    EXPECT_EQ(late->ReadLine(), "slots 1:0");
}

TEST_F(SlotProcessTest, WatcherKilledIsTakenOverAndMissedRemovalReported) {
    Serve({kLoc1, kLoc2});
    auto watcher = Probe();
    auto other = Probe();
    watcher->Kill9();
    Bus(kLoc2, "unplug");
    other->Send("wait");
    EXPECT_EQ(other->ReadLine(), "event 0 2");
    other->Send("list");
    EXPECT_EQ(other->ReadLine(), "slots 1:1 2:0");
    // The new watcher reports what happens from now on.
    other->Send("wait");
    Bus(kLoc2, "plug");
    EXPECT_EQ(other->ReadLine(), "event 0 2");
}

TEST_F(SlotProcessTest, ElevenDevicesGiveTenSlots) {
    std::vector<uint32_t> devices;
    for (uint32_t i = 0; i < 11; ++i) devices.push_back(0x14200000 + (i << 16));
    Serve(devices);
    auto a = Probe();
    a->Send("list");
    EXPECT_EQ(a->ReadLine(), "slots 1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1 9:1 10:1");
    auto b = Probe();
    b->Send("list");
    EXPECT_EQ(b->ReadLine(), "slots 1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1 9:1 10:1");
}
