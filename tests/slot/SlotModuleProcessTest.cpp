// The module as applications load it, in several processes on one virtual bus with the card
// applet: waiters see unplugs and re-plugs, a login leaves no PIN in shared memory, and an
// eleventh device neither gets a slot nor disturbs slot 1's objects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ProcessNotify.h"
#include "tests/common/ProcessChild.h"
#include "tests/common/WaitUntil.h"
#include "tests/slot/RuntimeFolder.h"

namespace {

using slottest::Ask;
using slottest::Child;
using slottest::Hex;

constexpr uint32_t kLoc1 = 0x14200000;
const char* const kPin = "730518";

class SlotModuleProcessTest : public ::testing::Test {
protected:
    slottest::VirtualBus bus{VTOKEN_PROGRAM};

    void Serve(const std::vector<uint32_t>& devices) {
        bus.Serve("/tmp/hmslotmod.XXXXXX", devices);
    }
    void Bus(uint32_t loc, const std::string& command) { bus.Run(loc, command); }
    std::unique_ptr<Child> Module() { return slottest::StartModuleProbe(MODULE_PROBE, MODULE_PATH); }
    // Lists the slots until the list is the expected one, waiting for a slot event between
    // two lists: every change leaves an event, so none is missed between a list and a wait.
    std::string WaitForList(Child& c, const std::string& expected) {
        std::string list;
        for (int i = 0; i < 32; ++i) {
            list = Ask(c, "list");
            if (list == expected || Ask(c, "wait").rfind("event 0 ", 0) != 0) break;
        }
        return list;
    }
};

}  // namespace

// The first module instance watches the bus; the second only hears of changes through the
// shared table. Both kinds of wait must wake in both, for the removal and the re-arrival.
TEST_F(SlotModuleProcessTest, WaitersSeeUnplugAndReplugInTheWatcherAndAnotherProcess) {
    Serve({kLoc1});
    auto watcher = Module();
    auto other = Module();
    ASSERT_EQ(Ask(*watcher, "list"), "slots 1:1");
    ASSERT_EQ(Ask(*other, "list"), "slots 1:1");
    ASSERT_EQ(Ask(*watcher, "startex"), "ok");
    ASSERT_EQ(Ask(*other, "startex"), "ok");

    struct Step {
        const char* busCommand;
        const char* extendedCode;  // removed 2, inserted 1
        const char* list;
    };
    for (const Step& step : {Step{"unplug", "2", "slots 1:0"}, Step{"plug", "1", "slots 1:1"}}) {
        SCOPED_TRACE(step.busCommand);
        // One process blocks in each kind of wait; the other kind is checked right after.
        ASSERT_EQ(Ask(*watcher, "drain"), "drained");
        ASSERT_EQ(Ask(*other, "drain"), "drained");
        watcher->Send("wait");
        other->Send("waitex");
        Bus(kLoc1, step.busCommand);
        EXPECT_EQ(watcher->ReadLine(), "event 0 1");
        EXPECT_EQ(other->ReadLine(), std::string("eventex 0 1 ") + step.extendedCode);
        EXPECT_EQ(Ask(*watcher, "waitex"), std::string("eventex 0 1 ") + step.extendedCode);
        EXPECT_EQ(Ask(*other, "wait"), "event 0 1");
        EXPECT_EQ(Ask(*watcher, "list"), step.list);
        EXPECT_EQ(Ask(*other, "list"), step.list);
    }
}

// A login with the PIN keeps the PIN in the process: no System V segment (the slot table's
// among them, found by the device's location in its device name) holds the PIN's bytes.
TEST_F(SlotModuleProcessTest, DirectLoginLeavesNoPinInSharedMemory) {
    Serve({kLoc1});
    auto watcher = Module();
    auto other = Module();
    ASSERT_EQ(Ask(*other, "login 1 " + std::string(kPin)), "login 0");
    ASSERT_EQ(Ask(*watcher, "login 1 " + std::string(kPin)), "login 0");
    const std::string scan = Ask(*other, "scan " + std::string(kPin) + " " + Hex(kLoc1));
    EXPECT_NE(scan.find(" hits 0"), std::string::npos) << scan;
    EXPECT_EQ(scan.find(" marked 0 "), std::string::npos) << "slot table not among the segments: " << scan;
}

// Ten devices fill the ten slots; an eleventh arriving later gets none and leaves slot 1's
// token objects as they were, in the watching process and in one that starts afterwards.
TEST_F(SlotModuleProcessTest, EleventhDeviceGetsNoSlotAndSlotOneKeepsItsObjects) {
    std::vector<uint32_t> devices;
    for (uint32_t i = 0; i < 11; ++i) devices.push_back(0x14200000 + (i << 16));
    Serve(devices);
    Bus(devices[10], "unplug");
    const std::string full = "slots 1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1 9:1 10:1";
    auto watcher = Module();
    ASSERT_EQ(Ask(*watcher, "list"), full);
    ASSERT_EQ(Ask(*watcher, "mkdata 1 slot1-data"), "created 0");

    Bus(devices[10], "plug");
    // The watcher handles bus changes in order: once the later removal of slot 2's device is
    // reported, the eleventh device's arrival has been handled too.
    Bus(devices[1], "unplug");
    ASSERT_EQ(WaitForList(*watcher, "slots 1:1 2:0 3:1 4:1 5:1 6:1 7:1 8:1 9:1 10:1"),
              "slots 1:1 2:0 3:1 4:1 5:1 6:1 7:1 8:1 9:1 10:1");
    Bus(devices[1], "plug");
    ASSERT_EQ(WaitForList(*watcher, full), full);

    EXPECT_EQ(Ask(*watcher, "finddata 1 slot1-data"), "found slot one data");
    auto late = Module();
    EXPECT_EQ(Ask(*late, "list"), full);
    EXPECT_EQ(Ask(*late, "finddata 1 slot1-data"), "found slot one data");
}

// A search whose process finds nothing changed since its last look takes no process lock; what
// another process wrote since must still show, and a login or logout here changes what the
// next search of this process sees.
TEST_F(SlotModuleProcessTest, SearchesSeeWhatAnotherProcessWroteSinceTheirLastLook) {
    Serve({kLoc1});
    auto reader = Module();
    auto writer = Module();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string label = "viewmark" + std::to_string(i);
        // Each search leaves the reader's view current, so the next one may go without the lock.
        ASSERT_EQ(Ask(*reader, "finddata 1 " + label), "found 0 objects");
        ASSERT_EQ(Ask(*reader, "finddata 1 " + label), "found 0 objects");
        ASSERT_EQ(Ask(*writer, "mkdata 1 " + label), "created 0");
        EXPECT_EQ(Ask(*reader, "finddata 1 " + label), "found slot one data");
    }
    const std::string login = "login 1 " + std::string(kPin);
    ASSERT_EQ(Ask(*writer, login), "login 0");
    ASSERT_EQ(Ask(*writer, "mkpriv 1 viewsecret"), "created 0");
    EXPECT_EQ(Ask(*reader, "finddata 1 viewsecret"), "found 0 objects");
    ASSERT_EQ(Ask(*reader, login), "login 0");
    EXPECT_EQ(Ask(*reader, "finddata 1 viewsecret"), "found viewsecret");
    ASSERT_EQ(Ask(*reader, "logout 1"), "logout 0");
    EXPECT_EQ(Ask(*reader, "finddata 1 viewsecret"), "found 0 objects");
}

// Searches in one process while another writes object after object: no search sees fewer
// objects than the one before it, and the searches go on until one sees every object.
TEST_F(SlotModuleProcessTest, SearchesDuringWritesOfAnotherProcessNeverGoBack) {
    Serve({kLoc1});
    auto reader = Module();
    auto writer = Module();
    ASSERT_EQ(Ask(*reader, "countdata 1 1"), "counts 0 0 ok");
    constexpr int kObjects = 12;
    const std::string all = std::to_string(kObjects);
    reader->Send("countdata 1 200000 " + all);
    for (int i = 0; i < kObjects; ++i)
        ASSERT_EQ(Ask(*writer, "mkdata 1 busy" + std::to_string(i)), "created 0");
    // The first search may come after the first write: only the last count is known.
    const std::string counts = reader->ReadLine();
    EXPECT_EQ(counts.rfind("counts ", 0), 0u) << counts;
    const std::string end = " " + all + " ok";
    EXPECT_TRUE(counts.size() > end.size() &&
                counts.compare(counts.size() - end.size(), end.size(), end) == 0)
        << counts;
}

// Eight processes load the module at the same moment, again and again: whichever becomes the
// watcher, every one sees the token as soon as its C_Initialize returns, with no retry.
TEST_F(SlotModuleProcessTest, ProcessesStartingTogetherAllSeeTheToken) {
    Serve({kLoc1});
    constexpr int kRounds = 6;
    constexpr int kProcesses = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<Child>> probes;
        for (int i = 0; i < kProcesses; ++i) {
            probes.push_back(
                std::make_unique<Child>(std::vector<std::string>{MODULE_PROBE, MODULE_PATH}));
        }
        for (auto& probe : probes) {
            ASSERT_EQ(probe->ReadLine(), "ready");
            EXPECT_EQ(Ask(*probe, "list"), "slots 1:1");
        }
        for (auto& probe : probes) probe->Send("quit");
        for (auto& probe : probes) EXPECT_EQ(probe->Wait(), 0);
    }
}

// Work on this process's state alone (a digest, a session key's cipher, a software
// verification, an attribute of a session object) goes on while another process holds the
// slot, logged in as it is: it takes no lock of other processes. Once another process changed
// the token's objects, the calls that load nothing still go on (under the lock they would read
// the same objects); an attribute read loads the change first, under the lock. Waiting for the
// holder leaves the answer out until the deadline.
TEST_F(SlotModuleProcessTest, ProcessOnlyCallsGoOnWhileAnotherProcessHoldsTheSlot) {
    Serve({kLoc1});
    auto holder = Module();
    auto worker = Module();
    ASSERT_EQ(Ask(*holder, "finddata 1 nothing"), "found 0 objects");
    ASSERT_EQ(Ask(*worker, "login 1 " + std::string(kPin)), "login 0");
    ASSERT_EQ(Ask(*worker, "swkeys 1"), "swkeys 0");
    // Digest, encryption and attribute (CKK_AES) succeed; the made-up signature does not
    // verify (CKR_SIGNATURE_INVALID).
    const std::string answer = "swcalls 0 0 192 0 31";
    ASSERT_EQ(Ask(*worker, "swcalls"), answer);
    ASSERT_EQ(Ask(*holder, "lockslot 1"), "lockslot 0");
    worker->Send("swcalls");
    EXPECT_EQ(worker->ReadLine(5000), answer);
    ASSERT_EQ(Ask(*holder, "unlockslot 1"), "unlockslot 0");

    ASSERT_EQ(Ask(*holder, "mkdata 1 unseen"), "created 0");
    ASSERT_EQ(Ask(*holder, "lockslot 1"), "lockslot 0");
    worker->Send("swcrypto");
    EXPECT_EQ(worker->ReadLine(5000), "swcalls 0 0 192");
    ASSERT_EQ(Ask(*holder, "unlockslot 1"), "unlockslot 0");
}

// Once another process changed the token's objects, a shared change counter moved: the next
// call of this process, even one that keeps to its view, waits for the slot lock and loads the
// change, logged in or not.
TEST_F(SlotModuleProcessTest, AfterAnotherProcessChangedTheObjectsACallWaitsForTheLockAndSeesThem) {
    Serve({kLoc1});
    auto holder = Module();
    auto writer = Module();
    auto reader = Module();
    ASSERT_EQ(Ask(*reader, "login 1 " + std::string(kPin)), "login 0");
    for (const std::string label : {"moved-public", "moved-again"}) {
        SCOPED_TRACE(label);
        ASSERT_EQ(Ask(*reader, "finddata 1 " + label), "found 0 objects");
        ASSERT_EQ(Ask(*writer, "mkdata 1 " + label), "created 0");
        ASSERT_EQ(Ask(*holder, "lockslot 1"), "lockslot 0");
        reader->Send("finddata 1 " + label);
        EXPECT_EQ(reader->ReadLine(500), "TIMEOUT");
        ASSERT_EQ(Ask(*holder, "unlockslot 1"), "unlockslot 0");
        EXPECT_EQ(reader->ReadLine(), "found slot one data");
    }
}

// Closing a user's last session logs the process off, which leaves the count of logged-in
// processes that all processes share: that close waits for the slot lock like any change of
// shared state.
TEST_F(SlotModuleProcessTest, ClosingAUsersLastSessionWaitsForTheSlotLock) {
    Serve({kLoc1});
    auto holder = Module();
    auto user = Module();
    ASSERT_EQ(Ask(*holder, "finddata 1 nothing"), "found 0 objects");
    ASSERT_EQ(Ask(*user, "login 1 " + std::string(kPin)), "login 0");
    ASSERT_EQ(Ask(*holder, "lockslot 1"), "lockslot 0");
    user->Send("closelogin");
    EXPECT_EQ(user->ReadLine(500), "TIMEOUT");
    ASSERT_EQ(Ask(*holder, "unlockslot 1"), "unlockslot 0");
    EXPECT_EQ(user->ReadLine(), "closelogin 0");
}

namespace {

// One field ("refused", "bad" ...) of the token's "stats" answer, or -1.
long Stat(const std::string& stats, const std::string& field) {
    const size_t at = stats.find(" " + field + "=");
    return at == std::string::npos ? -1 : std::atol(stats.c_str() + at + field.size() + 2);
}

}  // namespace

// A running process that was cut off from the other processes or from its token gets the token
// back by its next calls, and then sees what a process started afresh sees: its user's System V
// objects removed under it (the login manager's clean-up at the last logout), its FIFO removed
// before an unplug and a replug it did not hear of, a process with its id in another PID
// namespace, the token's interface refused once (another program held it for a moment) at its
// start or after a replug. Nothing written on either side is lost.
TEST_F(SlotModuleProcessTest, ARunningProcessGetsItsTokenBack) {
    enum Kind { kIpcRemoved, kFifoRemovedThenReplug, kSamePidElsewhere, kClaimRefusedAtStart, kClaimRefusedAtReplug };
    struct Case {
        const char* name;
        Kind kind;
        bool runtimeFolder;
    } cases[] = {
        {"System V objects removed, with a runtime folder", kIpcRemoved, true},
        {"System V objects removed, without a runtime folder", kIpcRemoved, false},
        {"FIFO folder removed, then a replug", kFifoRemovedThenReplug, false},
        {"a process with the same id in another PID namespace", kSamePidElsewhere, false},
        {"the interface refused once at the start", kClaimRefusedAtStart, false},
        {"the interface refused once after a replug", kClaimRefusedAtReplug, false},
    };
    const std::vector<std::string> elsewhere = {"/usr/bin/unshare", "--pid", "--fork", MODULE_PROBE, MODULE_PATH};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slottest::RuntimeFolder runtime(c.runtimeFolder);
        if (c.runtimeFolder && !runtime.Made()) GTEST_SKIP() << "no runtime folder can be made here";
        Serve({kLoc1});
        const std::string mark = "back" + std::to_string(&c - cases);
        std::unique_ptr<Child> watcher, running;
        switch (c.kind) {
            case kIpcRemoved: {
                running = Module();
                ASSERT_EQ(Ask(*running, "mkdata 1 " + mark + "-before"), "created 0");
                ASSERT_EQ(Ask(*running, "ipcrm").rfind("ipcrm ", 0), 0u);
                // A process that starts now makes the objects anew; the running one finds them
                // with its next call (a session of before ends with the old objects).
                watcher = Module();
                std::string made = Ask(*running, "mkdata 1 " + mark + "-after");
                if (made != "created 0") made = Ask(*running, "mkdata 1 " + mark + "-after");
                EXPECT_EQ(made, "created 0");
                EXPECT_EQ(Ask(*watcher, "finddata 1 " + mark + "-before"), "found slot one data");
                break;
            }
            case kFifoRemovedThenReplug: {
                watcher = Module();
                running = Module();
                const std::string session = Ask(*running, "open 1");
                ASSERT_EQ(session.rfind("session ", 0), 0u) << session;
                std::error_code ignored;
                std::filesystem::remove_all(CProcessNotify::FifoFolder(), ignored);
                Bus(kLoc1, "unplug");
                ASSERT_EQ(WaitForList(*watcher, "slots 1:0"), "slots 1:0");
                Bus(kLoc1, "plug");
                ASSERT_EQ(WaitForList(*watcher, "slots 1:1"), "slots 1:1");
                // The token tells the running process that it is another one, at the latest
                // to the call after the first one that reaches it: a new session works, the
                // old one ended (CKR_SESSION_HANDLE_INVALID).
                std::string made = Ask(*running, "mkdata 1 " + mark + "-after");
                if (made != "created 0") made = Ask(*running, "mkdata 1 " + mark + "-after");
                EXPECT_EQ(made, "created 0");
                EXPECT_EQ(Ask(*running, "findin " + session.substr(8)), "findin 179");
                break;
            }
            case kSamePidElsewhere: {
                watcher = std::make_unique<Child>(elsewhere);
                if (watcher->ReadLine() != "ready") GTEST_SKIP() << "unshare --pid is refused here";
                running = std::make_unique<Child>(elsewhere);
                ASSERT_EQ(running->ReadLine(), "ready");
                ASSERT_EQ(Ask(*running, "drain"), "drained");
                // Both are process 1 of their namespaces: the running one hears the watcher.
                running->Send("wait");
                Bus(kLoc1, "unplug");
                EXPECT_EQ(running->ReadLine(), "event 0 1");
                ASSERT_EQ(Ask(*running, "drain"), "drained");
                running->Send("wait");
                Bus(kLoc1, "plug");
                EXPECT_EQ(running->ReadLine(), "event 0 1");
                EXPECT_EQ(Ask(*running, "mkdata 1 " + mark + "-after"), "created 0");
                break;
            }
            case kClaimRefusedAtStart: {
                Bus(kLoc1, "fault busy 1 1");
                running = Module();
                EXPECT_GE(Stat(bus.Answer(kLoc1, "stats"), "refused"), 1);
                EXPECT_EQ(Ask(*running, "mkdata 1 " + mark + "-after"), "created 0");
                watcher = Module();
                break;
            }
            case kClaimRefusedAtReplug: {
                running = Module();
                watcher = Module();
                Bus(kLoc1, "unplug");
                ASSERT_EQ(WaitForList(*running, "slots 1:0"), "slots 1:0");
                const long refused = Stat(bus.Answer(kLoc1, "stats"), "refused");
                Bus(kLoc1, "fault busy 1 1");
                Bus(kLoc1, "plug");
                ASSERT_EQ(WaitForList(*running, "slots 1:1"), "slots 1:1");
                // Listing never waits for a slot's connection: the slot lists its token as it
                // arrives, and the refusal comes within that connection.
                EXPECT_TRUE(hmtest::WaitUntil(
                    [&] { return Stat(bus.Answer(kLoc1, "stats"), "refused") > refused; }))
                    << "no refusal";
                EXPECT_EQ(Ask(*running, "mkdata 1 " + mark + "-after"), "created 0");
                break;
            }
        }
        if (::testing::Test::HasFatalFailure()) return;
        // What the running process lists and finds is what the other process does (once a
        // re-enumeration after a refused claim has come and gone).
        EXPECT_EQ(WaitForList(*running, "slots 1:1"), "slots 1:1");
        EXPECT_EQ(WaitForList(*watcher, "slots 1:1"), "slots 1:1");
        EXPECT_EQ(Ask(*watcher, "finddata 1 " + mark + "-after"), "found slot one data");
        ASSERT_EQ(Ask(*watcher, "mkdata 1 " + mark + "-other"), "created 0");
        EXPECT_EQ(Ask(*running, "finddata 1 " + mark + "-other"), "found slot one data");
        for (Child* child : {running.get(), watcher.get()}) child->Send("quit");
        EXPECT_EQ(running->Wait(), 0);
        EXPECT_EQ(watcher->Wait(), 0);
    }
}
