// The slot manager in one process: joining the shared state, token changes from the monitor,
// events from other processes, the slot list and the waits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "SlotFakes.h"
#include "slot/CSlotManager.h"
#include "slot/SharedSlotTable.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

SlotEvent Change(uint32_t slot, uint32_t code, const char* device = "00000002") {
    SlotEvent e;
    e.slotId = slot;
    e.eventCode = code;
    e.kind = code == VZ_EVENT_TOKEN_INSERTED ? 35 : 0;
    e.deviceName = device;
    e.slotName = code == VZ_EVENT_TOKEN_INSERTED ? DeviceMap::SlotName(slot) : "";
    return e;
}

class SlotManagerTest : public ::testing::Test {
protected:
    SlotFakes fakes;
    // What a look at the bus finds (the monitor's own watch is of the real bus).
    std::vector<std::pair<std::string, uint8_t>> onBus;
    CSlotManager manager{WithBus(fakes.Seams())};

    SlotSeams WithBus(SlotSeams seams) {
        seams.bus = [this] { return onBus; };
        return seams;
    }

    void SetUp() override { ASSERT_EQ(manager.Initialize(), CKR_OK); }
    long Report(const SlotEvent& e) {
        SlotEvent copy = e;
        return CSlotManager::_SlotEventTokenChangeCallback(&manager, &copy);
    }
    SlotTableView Table() {
        CShareMemory* shm = manager.GetShareMemory();
        return SlotTableView(shm->GetData(), shm->GetSize());
    }
    std::vector<CK_SLOT_ID> List(bool present) {
        CK_ULONG n = 0;
        EXPECT_EQ(manager.GetSlotList(present, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> ids(n);
        EXPECT_EQ(manager.GetSlotList(present, ids.data(), &n), CKR_OK);
        ids.resize(n);
        return ids;
    }
};

}  // namespace

TEST_F(SlotManagerTest, FirstProcessBuildsTableFromDeviceMap) {
    EXPECT_EQ(List(false), std::vector<CK_SLOT_ID>{1});
    EXPECT_TRUE(List(true).empty());
    SlotTableRow row;
    ASSERT_EQ(Table().Count(), 1u);
    ASSERT_TRUE(Table().Row(0, &row));
    EXPECT_EQ(row.slotId, 1u);
    EXPECT_FALSE(row.present);
    EXPECT_EQ(row.slotName, "VZ SLOT 1");
}

TEST_F(SlotManagerTest, ArrivalAndRemovalReachTableWaitersAndList) {
    ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_INSERTED)), CKR_OK);
    CSlot* slot = manager.GetSlot(2);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->IsTokenRecognized());
    EXPECT_EQ(List(true), std::vector<CK_SLOT_ID>{2});
    int index = Table().Find(2);
    ASSERT_GE(index, 0);
    SlotTableRow row;
    Table().Row(static_cast<uint32_t>(index), &row);
    EXPECT_TRUE(row.present);
    EXPECT_EQ(row.deviceName, "00000002");
    EXPECT_EQ(row.deviceKind, 35u);
    CK_SLOT_ID waited = 0;
    ASSERT_EQ(manager.WaitForSlotEvent(CKF_DONT_BLOCK, &waited), CKR_OK);
    EXPECT_EQ(waited, 2u);

    // A second report for a present token changes nothing.
    const uint32_t counter = manager.GetShareMemory()->GetChangeCount();
    ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_INSERTED)), CKR_OK);
    EXPECT_EQ(manager.GetShareMemory()->GetChangeCount(), counter);
    EXPECT_EQ(manager.WaitForSlotEvent(CKF_DONT_BLOCK, &waited), CKR_NO_EVENT);

    ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_REMOVED)), CKR_OK);
    EXPECT_EQ(manager.GetSlot(2), slot);  // the slot lives on
    EXPECT_FALSE(slot->IsTokenPresent());
    EXPECT_EQ(slot->GetStore(), nullptr);
    Table().Row(static_cast<uint32_t>(index), &row);
    EXPECT_FALSE(row.present);
    EXPECT_EQ(row.deviceName, "");
    ASSERT_EQ(manager.WaitForSlotEvent(CKF_DONT_BLOCK, &waited), CKR_OK);
    EXPECT_EQ(List(true).size(), 0u);
    EXPECT_EQ(List(false).size(), 2u);
}

TEST_F(SlotManagerTest, SlotListAnswers) {
    ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_INSERTED)), CKR_OK);
    CK_ULONG n = 1;
    CK_SLOT_ID ids[2] = {};
    EXPECT_EQ(manager.GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    n = 1;
    EXPECT_EQ(manager.GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(manager.GetSlotList(CK_TRUE, ids, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(SlotManagerTest, TableNeverHoldsPinBytesAfterLogins) {
    ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_INSERTED)), CKR_OK);
    CSlot* slot = manager.GetSlot(2);
    ASSERT_EQ(slot->Lock(), CKR_OK);
    const CK_BYTE pin[] = {'1', '2', '3', '4', '5', '6'};
    EXPECT_EQ(slot->LoginToToken(CKU_USER, pin, sizeof(pin)), CKR_OK);
    slot->CacheUDesPin(pin, sizeof(pin));
    EXPECT_EQ(slot->LoginToToken(CKU_USER), CKR_OK);
    slot->Unlock();
    const uint8_t* data = manager.GetShareMemory()->GetData();
    const std::string area(reinterpret_cast<const char*>(data), manager.GetShareMemory()->GetSize());
    EXPECT_EQ(area.find("123456"), std::string::npos);
    const auto* table = reinterpret_cast<const SharedSlotTable*>(data);
    for (const auto& e : table->entries) {
        EXPECT_EQ(e.pinLength, 0);
        for (uint8_t b : e.pin) EXPECT_EQ(b, 0);
    }
}

TEST_F(SlotManagerTest, EventsFromOtherProcesses) {
    uint8_t buffer[kSlotEventMessageBytes];
    SlotEvent in = Change(3, VZ_EVENT_TOKEN_INSERTED, "00000003");
    size_t n = BuildSlotEventMessage(in, buffer);
    ASSERT_GT(n, 0u);
    manager.OnNotify(buffer, sizeof(buffer));
    ASSERT_NE(manager.GetSlot(3), nullptr);
    EXPECT_TRUE(manager.GetSlot(3)->IsTokenPresent());
    EXPECT_EQ(manager.GetMonitor().GetDeviceMap()[3].deviceName, "00000003");
    CK_SLOT_ID waited = 0;
    ASSERT_EQ(manager.WaitForSlotEvent(CKF_DONT_BLOCK, &waited), CKR_OK);
    EXPECT_EQ(waited, 3u);

    // Malformed or foreign events change nothing.
    SlotEvent bad = Change(11, VZ_EVENT_TOKEN_INSERTED, "0000000b");
    bad.slotId = 4;
    n = BuildSlotEventMessage(bad, buffer);
    uint32_t huge = 60000;
    std::memcpy(buffer + 4, &huge, 4);
    manager.OnNotify(buffer, sizeof(buffer));
    EXPECT_EQ(manager.GetSlot(4), nullptr);
    EXPECT_EQ(manager.WaitForSlotEvent(CKF_DONT_BLOCK, &waited), CKR_NO_EVENT);

    // Another process's removal logs this one's user off and detaches, without freeing.
    CSlot* slot = manager.GetSlot(3);
    n = BuildSlotEventMessage(Change(3, VZ_EVENT_TOKEN_REMOVED, "00000003"), buffer);
    manager.OnNotify(buffer, sizeof(buffer));
    EXPECT_FALSE(slot->IsTokenPresent());
    EXPECT_EQ(manager.GetMonitor().GetDeviceMap()[3].deviceName, "");
}

TEST_F(SlotManagerTest, FinalizeEndsWaitsAndReinitialiseStartsNewGeneration) {
    auto blocked = std::async(std::launch::async, [&] {
        CK_SLOT_ID s;
        return manager.WaitForSlotEvent(0, &s);
    });
    auto blockedEx = std::async(std::launch::async, [&] {
        CK_SLOT_ID s;
        CK_ULONG e, p;
        return manager.WaitForSlotEventEx(0, &s, &e, &p, nullptr);
    });
    manager.Finalize();
    ASSERT_EQ(blocked.wait_for(kDeadline), std::future_status::ready);
    ASSERT_EQ(blockedEx.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(blocked.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(blockedEx.get(), CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(manager.Initialize(), CKR_OK);
    ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_INSERTED)), CKR_OK);
    CK_SLOT_ID s = 0;
    EXPECT_EQ(manager.WaitForSlotEvent(0, &s), CKR_OK);
    EXPECT_EQ(s, 2u);
}

TEST_F(SlotManagerTest, SlotListWhileHoldingTheSlotDuringRemoval) {
    ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_INSERTED)), CKR_OK);
    CSlot* slot = manager.GetSlot(2);
    ASSERT_EQ(slot->Lock(), CKR_OK);
    // The removal waits for this thread's slot lock; listing must not wait for the removal.
    auto removal = std::async(std::launch::async, [&] { return Report(Change(2, VZ_EVENT_TOKEN_REMOVED)); });
    CK_ULONG n = 0;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(manager.GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    slot->Unlock();
    ASSERT_EQ(removal.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(removal.get(), CKR_OK);
    EXPECT_FALSE(slot->IsTokenPresent());
}

TEST_F(SlotManagerTest, PinOperationsKeepNothingAndTableReaders) {
    ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_INSERTED)), CKR_OK);
    const CK_BYTE pin[] = {'1', '2', '3', '4', '5', '6'};
    manager.CacheUserPin(2, pin, sizeof(pin));
    CK_BYTE out[31];
    std::memset(out, 0x5A, sizeof(out));
    CK_ULONG length = 99;
    manager.GetUserPin(2, out, &length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[0], 0x5A);
    const auto* table = reinterpret_cast<const SharedSlotTable*>(manager.GetShareMemory()->GetData());
    for (const auto& e : table->entries) EXPECT_EQ(e.pinLength, 0);
    EXPECT_EQ(manager.GetSlotDeviceKind(2), 35u);
    EXPECT_EQ(manager.GetSlotDeviceKind(9), 0u);

    // Another writer's new entry reaches this process's slot map; known slots stay as they are.
    CSlot* two = manager.GetSlot(2);
    {
        ASSERT_EQ(manager.GetShareMemory()->Lock(), 0);
        SlotTableRow row;
        row.slotId = 5;
        row.slotName = "VZ SLOT 5";
        ASSERT_TRUE(Table().Upsert(row));
        manager.GetShareMemory()->IncChangeCount();
        manager.GetShareMemory()->Unlock();
    }
    EXPECT_TRUE(manager.IsSlotTableChanged());
    EXPECT_EQ(manager.SyncSlotsFromTable(), CKR_OK);
    EXPECT_NE(manager.GetSlot(5), nullptr);
    EXPECT_EQ(manager.GetSlot(2), two);
    EXPECT_FALSE(manager.IsSlotTableChanged());
}

// The user's System V objects removed (the login manager's clean-up, ipcrm) while one thread
// reads the slot table and another makes the process join the others again: the reader never
// meets an area being let go (ThreadSanitizer sees the hand-over), and every join ends on the
// new table.
TEST_F(SlotManagerTest, ATableReaderGoesOnWhileAnotherThreadJoinsAgain) {
    // The monitor that a join again starts watches an empty bus.
    char bus[] = "/tmp/hmnobus.XXXXXX";
    ASSERT_NE(mkdtemp(bus), nullptr);
    setenv("HOLLOWMERE_VUSB_DIR", bus, 1);
    ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_INSERTED)), CKR_OK);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!stop) {
            manager.GetSlotDeviceKind(2);
            manager.IsSlotTableChanged();
            ++reads;
        }
    });
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(std::system("/usr/bin/ipcrm --all"), 0);
        manager.CheckSharedState();
        EXPECT_FALSE(manager.GetShareMemory()->IsOnRemovedSegment()) << "join " << i;
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    manager.Finalize();
    rmdir(bus);
}

// The notices of a token's arrival may go to the state a process left, or come while it lets go
// of its tokens, and the state it joins again may not list the token yet: a process that joined
// again looks at the bus itself. The slot of a device there lists its token, connects it at the
// next call, and the table records it for the processes that join after; a device gone from the
// bus is left to the watch.
TEST_F(SlotManagerTest, AJoinAgainTakesUpTheDevicesOnTheBusThatItsStateDoesNotList) {
    // The monitor that a join again starts watches an empty bus, so nothing reports the token.
    char bus[] = "/tmp/hmnobus.XXXXXX";
    ASSERT_NE(mkdtemp(bus), nullptr);
    setenv("HOLLOWMERE_VUSB_DIR", bus, 1);
    for (const bool stays : {true, false}) {
        SCOPED_TRACE(stays ? "on the bus" : "gone from the bus");
        onBus = stays ? decltype(onBus){{"00000002", 35}} : decltype(onBus){};
        ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_INSERTED)), CKR_OK);
        CSlot* slot = manager.GetSlot(2);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(std::system("/usr/bin/ipcrm --all"), 0);
        manager.CheckSharedState();
        ASSERT_FALSE(manager.GetShareMemory()->IsOnRemovedSegment());
        EXPECT_EQ(List(true), stays ? std::vector<CK_SLOT_ID>{2} : std::vector<CK_SLOT_ID>{});
        const int index = Table().Find(2);
        SlotTableRow row;
        EXPECT_EQ(index >= 0 && Table().Row(static_cast<uint32_t>(index), &row) && row.present &&
                      row.deviceName == "00000002",
                  stays);
        ASSERT_EQ(slot->Lock(), CKR_OK);
        EXPECT_EQ(slot->IsTokenUsable(), stays);
        slot->Unlock();
        // Gone for the next case.
        ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_REMOVED)), CKR_OK);
    }
    manager.Finalize();
    rmdir(bus);
}

// A token taken up by the bus watch while another thread lets it go (a removal heard from
// another process, a join again): the slot's lock is taken after the token came up, and the
// token may be gone by then. Nothing of it is used once gone, and the process goes on.
TEST_F(SlotManagerTest, ATokenLetGoWhileItsArrivalWaitsForTheSlotIsLeftBe) {
    ASSERT_EQ(Report(Change(2, VZ_EVENT_TOKEN_INSERTED)), CKR_OK);
    CSlot* slot = manager.GetSlot(2);
    ASSERT_NE(slot, nullptr);
    std::atomic<bool> stop{false};
    std::thread letGo([&] {
        while (!stop) {
            if (slot->Lock() != CKR_OK) continue;
            std::this_thread::yield();
            slot->LeaveSharedState();
            slot->Unlock();
        }
    });
    for (int i = 0; i < 3000; ++i) {
        const long rv = Report(Change(2, VZ_EVENT_TOKEN_INSERTED));
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_TOKEN_NOT_PRESENT) << std::hex << rv;
    }
    stop = true;
    letGo.join();
}
