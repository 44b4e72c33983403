// Several processes on one slot: each runs the store worker (fork and exec) on a file token on
// disk, with real shared segments and the real slot lock. Replies are read with deadlines.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>

#include "object/CP11Obj_Container.h"
#include "object/TokenObjectBlock.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/FileToken.h"
#include "tests/common/ProcessChild.h"
#include "tests/common/StoreFixture.h"

namespace {

// A store worker process on the given token folder.
class Worker : public slottest::Child {
public:
    explicit Worker(const std::string& dir) : Child({STORE_WORKER, dir}) {
        EXPECT_EQ(ReadLine(10000), "ready");
    }
    ~Worker() {
        if (!Running()) return;
        Send("quit");
        Wait();
    }
    std::string Ask(const std::string& line) {
        Send(line);
        return ReadLine();
    }
    void Kill() { Kill9(); }
};

// "rv h:label h:label ..." -> handles
std::set<CK_ULONG> Handles(const std::string& reply) {
    std::istringstream in(reply);
    std::string item;
    in >> item;
    std::set<CK_ULONG> out;
    while (in >> item) out.insert(std::stoul(item.substr(0, item.find(':'))));
    return out;
}

// The token's files alone: how many containers its directories list, and how many of their
// entries name an object that no directory lists.
std::pair<int, int> ContainersOnToken(const std::string& dir) {
    FileToken t(8000, 4000);
    t.dir = dir;
    t.Load();
    const std::vector<CK_BYTE>& info = t.files[0xA001];
    std::set<CK_ULONG> ids;
    std::vector<ContainerValue> containers;
    for (bool pub : {true, false}) {
        const size_t at = pub ? StoreLayout::kPublicDirOffset : StoreLayout::kPrivateDirOffset;
        const size_t count = pub ? StoreLayout::kPublicEntries : StoreLayout::kPrivateEntries;
        const std::vector<CK_BYTE>& area = t.files[pub ? 0xA002 : 0xA003];
        for (size_t i = 0; i < count; ++i) {
            DirEntry e;
            memcpy(&e, info.data() + at + i * sizeof(e), sizeof(e));
            if (e.length == 0 || size_t{e.offset} + e.length > area.size()) continue;
            const CK_BYTE* block = area.data() + e.offset;
            CK_ULONG id = 0;
            if (GetObjIdFromBlock(block, e.length, &id)) ids.insert(id);
            CK_ATTRIBUTE cls{}, value{};
            uint32_t kind = 0;
            if (FindAttrInBlock(block, e.length, CKA_CLASS, &cls) && cls.ulValueLen >= 4)
                memcpy(&kind, cls.pValue, 4);
            if (kind == CKO_CONTAINER && FindAttrInBlock(block, e.length, CKA_VALUE, &value) &&
                value.ulValueLen == sizeof(ContainerValue)) {
                containers.emplace_back();
                memcpy(&containers.back(), value.pValue, sizeof(ContainerValue));
            }
        }
    }
    int dangling = 0;
    for (const ContainerValue& c : containers)
        for (uint32_t h : c.entries) dangling += h != 0 && ids.count(h) == 0;
    return {static_cast<int>(containers.size()), dangling};
}

class MultiProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/storetokXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        FileToken t(8000, 4000);
        t.dir = dir;
        t.Save();
    }
    // A fresh process view loaded from the token alone (another slot id, new segments).
    void ExpectTokenConsistent(size_t objects) {
        MakeBaseArea(base);
        FileToken t(8000, 4000);
        t.dir = dir;
        t.Load();
        StoreView v(&t, 2);
        ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
        EXPECT_EQ(v.owner.GetObjList().size(), objects);
        ExpectConsistent(*v.store, t);
    }
    // Runs an operation in a fresh worker killed before its k-th token write, k = 0, 1, ...,
    // until a round completes it (its reply begins with `done`). After every kill no container
    // on the token names an object the token does not list. `prepare` readies the worker and
    // gives the operation's line (empty: it failed); `freshToken` starts each round from an
    // empty token. Returns the rounds run.
    int KillBeforeEachWrite(const std::function<std::string(Worker&, int round)>& prepare,
                            const std::string& done, bool freshToken) {
        bool finished = false;
        int step = 0;
        for (; step < 12 && !finished; ++step) {
            SCOPED_TRACE("killed before write " + std::to_string(step));
            if (freshToken && step > 0) SetUp();
            Worker victim(dir);
            const std::string operation = prepare(victim, step);
            if (operation.empty()) return step;
            EXPECT_EQ(victim.Ask("diewrite " + std::to_string(step)), "armed");
            victim.Send(operation);
            const std::string reply = victim.ReadLine(5000);
            // No write left to die before: the operation completed.
            finished = reply != "EOF" && reply != "TIMEOUT";
            if (finished) {
                EXPECT_EQ(reply.substr(0, done.size()), done) << reply;
            }
            victim.Kill();
            EXPECT_EQ(ContainersOnToken(dir).second, 0);
        }
        EXPECT_TRUE(finished) << "the operation took more writes than the test tries";
        return step;
    }
    std::string dir;
    CShareMemory base;
};

TEST_F(MultiProcessTest, OneCreatesAnotherSeesAndDeletesTheFirstDropsIt) {
    Worker a(dir), b(dir);
    EXPECT_EQ(a.Ask("sync"), "0");
    EXPECT_EQ(b.Ask("sync"), "0");
    EXPECT_EQ(a.Ask("create alpha 30 0"), "0 1");
    EXPECT_EQ(a.Ask("create beta 40 0"), "0 2");
    EXPECT_EQ(a.Ask("create gamma 10 1"), "0 32769");
    EXPECT_EQ(b.Ask("sync"), "0 1:alpha 2:beta 32769:gamma");
    EXPECT_EQ(b.Ask("delete 2"), "0");
    EXPECT_EQ(a.Ask("sync"), "0 1:alpha 32769:gamma");
    ExpectTokenConsistent(2);
}

// Each creator still reaches its own objects through the handles it was given, after the
// others made theirs in between.
TEST_F(MultiProcessTest, ThreeConcurrentCreatorsEndWithUniqueHandles) {
    {
        Worker a(dir), b(dir), c(dir);
        Worker* creators[] = {&a, &b, &c};
        const char* prefixes[] = {"a", "b", "c"};
        for (int i = 0; i < 3; ++i) creators[i]->Send(std::string("burst ") + prefixes[i] + " 12");
        std::string given[3];
        for (int i = 0; i < 3; ++i) {
            given[i] = creators[i]->ReadLine();
            EXPECT_EQ(given[i].substr(0, 5), "0 12 ") << given[i];
        }
        std::string all = a.Ask("sync");
        EXPECT_EQ(Handles(all).size(), 36u) << all;
        EXPECT_EQ(b.Ask("sync"), all);
        for (int i = 0; i < 3; ++i) {
            const std::string listed = creators[i]->Ask("sync") + " ";
            const size_t handles = given[i].find(' ', 2);
            std::istringstream made(handles == std::string::npos ? "" : given[i].substr(handles));
            for (std::string entry; made >> entry;) {
                EXPECT_NE(listed.find(" " + entry + " "), std::string::npos)
                    << prefixes[i] << " lost " << entry << ": " << listed;
            }
        }
    }
    ExpectTokenConsistent(36);
}

TEST_F(MultiProcessTest, AWriterKilledMidwayLeavesTheSurvivorAConsistentToken) {
    for (int round = 0; round < 4; ++round) {
        Worker survivor(dir);
        {
            Worker victim(dir);
            size_t before = Handles(survivor.Ask("sync")).size();
            // At most 12 objects a round: a victim that runs ahead of the survivor (a busy
            // machine) never fills the areas over the four rounds.
            victim.Send("burst k" + std::to_string(round) + "_ 12");
            // Once the survivor sees the victim's first objects, kill the victim at whatever
            // step it is in.
            for (int tries = 0; tries < 2000; ++tries) {
                std::string now = survivor.Ask("sync");
                if (now.substr(0, 1) != "0" || Handles(now).size() > before + round) break;
            }
            victim.Kill();
        }
        std::string seen = survivor.Ask("sync");
        ASSERT_EQ(seen.substr(0, 1), "0") << seen;
        EXPECT_EQ(survivor.Ask("create after" + std::to_string(round) + " 10 0").substr(0, 2),
                  "0 ");
    }
    Worker last(dir);
    std::string seen = last.Ask("sync");
    ASSERT_EQ(seen.substr(0, 1), "0");
    ExpectTokenConsistent(Handles(seen).size());
}

// A private key filed in a new container touches both areas and both directories in one
// flush. Killed before each of its token writes in turn, the writer must never leave the
// token with a container that names a key the token does not list.
TEST_F(MultiProcessTest, AWriterKilledWithinOneFlushLeavesNoContainerNamingAMissingKey) {
    const int rounds = KillBeforeEachWrite(
        [](Worker& victim, int step) {
            victim.Ask("sync");  // keys need a slot to load here: their error is not checked
            return "mkkey box" + std::to_string(step);
        },
        "0 ", false);
    EXPECT_GE(rounds, 4) << "the flush should take several writes";
    EXPECT_EQ(ContainersOnToken(dir), std::make_pair(1, 0));
}

// Deleting the key empties its container: the container must leave the token before the key.
TEST_F(MultiProcessTest, AWriterKilledWhileDeletingAKeyLeavesNoContainerNamingIt) {
    KillBeforeEachWrite(
        [this](Worker& victim, int step) {
            const std::string made = victim.Ask("mkkey gone" + std::to_string(step));
            EXPECT_EQ(made.substr(0, 2), "0 ") << made;
            EXPECT_EQ(ContainersOnToken(dir), std::make_pair(1, 0));
            return HasFailure() ? std::string() : "rmkey " + made.substr(2);
        },
        "0", true);
    EXPECT_EQ(ContainersOnToken(dir), std::make_pair(0, 0));
}

// A process that starts after a writer was killed mid-flush shows the token's objects from its
// first look on, not the dead writer's half-written ones that the mirror still holds.
TEST_F(MultiProcessTest, AProcessStartingAfterAKilledWriterSeesOnlyTheToken) {
    {
        Worker victim(dir);
        ASSERT_EQ(victim.Ask("create kept 10 0"), "0 1");
        ASSERT_EQ(victim.Ask("diewrite 1"), "armed");  // the record's bytes, not its entry
        victim.Send("create lost 10 0");
        ASSERT_EQ(victim.ReadLine(5000), "EOF");
    }
    Worker fresh(dir);
    EXPECT_EQ(fresh.Ask("sync"), "0 1:kept");
}

// A writer dies rewriting a private object in place (no room beside it), and the process that
// reads the mirrors again from the token is not logged in: it may not read the private area.
// A logged-in process that saw the object before must list the token's value, never the dead
// writer's bytes that the private mirror still holds.
TEST_F(MultiProcessTest, APrivateAreaLeftByAReloadWithoutLoginIsReadAgainByTheNextLogin) {
    Worker reader(dir);
    ASSERT_EQ(reader.Ask("create kept 1500 1"), "0 32769");
    ASSERT_EQ(reader.Ask("create fill 2200 1"), "0 32770");
    ASSERT_EQ(reader.Ask("value 32769"), "0 4 1500");
    {
        Worker victim(dir);
        ASSERT_EQ(victim.Ask("sync").substr(0, 2), "0 ");
        ASSERT_EQ(victim.Ask("diewrite 0"), "armed");
        victim.Send("rewrite 32769 1500 119");
        ASSERT_EQ(victim.ReadLine(5000), "EOF");
    }
    Worker guest(dir);
    ASSERT_EQ(guest.Ask("logout"), "0");
    ASSERT_EQ(guest.Ask("sync").substr(0, 1), "0");  // reads the public side again
    EXPECT_EQ(reader.Ask("value 32769"), "0 4 1500") << "the dead writer's bytes";
    EXPECT_EQ(reader.Ask("create after 10 1"), "0 32771");
    Worker late(dir);
    EXPECT_EQ(late.Ask("value 32769"), "0 4 1500");
    ExpectTokenConsistent(3);
}

// While another process keeps the slot's segments, the wait for them to go gives up after its
// tries, some three seconds for the first segment, and leaves that process's store working.
TEST_F(MultiProcessTest, RecreatingSegmentsThatAnotherProcessHoldsGivesUp) {
    Worker holder(dir);
    ASSERT_EQ(holder.Ask("create alpha 30 0"), "0 1");
    FileToken t(8000, 4000);
    t.dir = dir;
    t.Load();
    StoreView v(&t);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(v.store->RecreateSegments(), CKR_CANT_LOCK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30 * 100))
        << "30 pauses of 100 ms between the 31 tries";
    EXPECT_FALSE(Peer(v).Segment(0).IsOpen());
    EXPECT_EQ(holder.Ask("create beta 40 0"), "0 2");
    EXPECT_EQ(holder.Ask("sync"), "0 1:alpha 2:beta");
}

}  // namespace
