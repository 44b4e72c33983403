// Existing System V sets and segments are used only when this user owns and made them and
// nobody else may reach them: a set or segment planted by another user under the computed key
// is refused by every opener.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "TestHelpers.h"
#include "runtime/CRC32.h"
#include "runtime/IpcOwnership.h"
#include "runtime/IpcRemoval.h"
#include "runtime/IpcResult.h"
#include "runtime/ProcessMutex.h"
#include "runtime/ShareMem.h"
#include "runtime/SysVSemaphore.h"

namespace {

constexpr uid_t kOtherUid = 4321;

union SemArg {
    int val;
    struct semid_ds* buf;
};

IpcKind KindOf(bool sem) { return sem ? IpcKind::kSemaphoreSet : IpcKind::kSegment; }

// Makes a semaphore set (sem) or a segment (!sem) under the key the name has for the test's
// own user (as if another user had learnt it); its id or -1.
int MakeObject(bool sem, key_t key, int mode) {
    return sem ? semget(key, 1, IPC_CREAT | IPC_EXCL | mode)
               : shmget(key, 4096, IPC_CREAT | IPC_EXCL | mode);
}

// Removes what an earlier run planted under the name's key.
void RemoveObject(bool sem, const std::string& name) {
    key_t key = MakeIpcKey(name, KindOf(sem));
    if (sem) {
        int id = semget(key, 0, 0);
        if (id >= 0) semctl(id, 0, IPC_RMID);
    } else {
        int id = shmget(key, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
}

// Hands the object to another owner (IPC_SET); false where no other uid exists.
bool SetOwner(bool sem, int id, uid_t uid) {
    if (sem) {
        struct semid_ds ds;
        SemArg arg;
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
        ds.sem_perm.uid = uid;
        return semctl(id, 0, IPC_SET, arg) == 0;
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return false;
    ds.shm_perm.uid = uid;
    return shmctl(id, IPC_SET, &ds) == 0;
}

struct Case {
    const char* name;
    // Plants the object; false when this environment cannot.
    std::function<bool(bool sem, const std::string& name)> plant;
    // Why a plant may fail here (a skip, not a failure); null: it must not fail.
    const char* unavailable;
};

const Case kCases[] = {
    {"ReachableByOthers",
     [](bool sem, const std::string& name) { return MakeObject(sem, MakeIpcKey(name, KindOf(sem)), 0666) >= 0; },
     nullptr},
    {"ReachableByTheGroup",
     [](bool sem, const std::string& name) { return MakeObject(sem, MakeIpcKey(name, KindOf(sem)), 0660) >= 0; },
     nullptr},
    {"OwnedByAnotherUser",
     [](bool sem, const std::string& name) {
         int id = MakeObject(sem, MakeIpcKey(name, KindOf(sem)), 0600);
         return id >= 0 && SetOwner(sem, id, kOtherUid);
     },
     "no other uid exists here (a user namespace maps this user alone)"},
    {"MadeByAnotherUser",
     [](bool sem, const std::string& name) {
         // A child that becomes the other user makes it and hands the ownership back to us.
         const uid_t self = geteuid();
         const key_t key = MakeIpcKey(name, KindOf(sem));
         pid_t child = ForkChild([&] {
             if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) return 2;
             int id = MakeObject(sem, key, 0600);
             return id >= 0 && SetOwner(sem, id, self) ? 0 : 1;
         });
         return WaitChild(child) == 0;
     },
     "becoming another user needs a real root"},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class IpcForeignObjectTest : public ::testing::TestWithParam<Case> {};

// Every opener of every kind refuses the planted object.
TEST_P(IpcForeignObjectTest, IsRefusedByEveryOpener) {
    const Case& c = GetParam();
    const std::string mutexName = std::string("OWNMTX") + c.name;
    const std::string semName = std::string("OWNSEM") + c.name;
    const std::string shmName = std::string("OWNSHM") + c.name;
    RemoveObject(true, mutexName);
    RemoveObject(true, semName);
    RemoveObject(false, shmName);
    if (!c.plant(true, mutexName) || !c.plant(true, semName) || !c.plant(false, shmName)) {
        if (c.unavailable != nullptr) GTEST_SKIP() << c.unavailable;
        FAIL() << "cannot plant the objects";
    }
    CProcessMutex mutex;
    EXPECT_EQ(mutex.Open(mutexName), IPC_FOREIGN);
    EXPECT_EQ(mutex.OpenOrCreate(mutexName), IPC_FOREIGN);
    EXPECT_FALSE(mutex.IsOpen());
    EXPECT_EQ(SemOpen(semName), -1);
    CShareMem mem;
    EXPECT_EQ(mem.Open(shmName), IPC_FOREIGN);
    EXPECT_EQ(mem.GetAddress(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Planted, IpcForeignObjectTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// Our own owner-only objects open as before.
TEST(IpcOwnershipTest, OwnOwnerOnlyObjectsOpen) {
    CProcessMutex made, opened;
    ASSERT_EQ(made.Create("OWNOK_MTX"), IPC_OK);
    EXPECT_EQ(opened.Open("OWNOK_MTX"), IPC_OK);
    made.Destroy();
    int64_t sem = SemCreate("OWNOK_SEM");
    ASSERT_GE(sem, 0);
    EXPECT_EQ(SemOpen("OWNOK_SEM"), sem);
    SemRemove(sem);
    CShareMem a, b;
    ASSERT_EQ(a.Create("OWNOK_SHM", 4096), IPC_OK);
    EXPECT_EQ(b.Open("OWNOK_SHM"), IPC_OK);
    a.Destroy();
}

// The look at a key in use that a user's next first process makes (to learn whether it must
// move to new keys): as another user, who may not even read the object, and as its owner.
// A set or segment removed between its look-up and the owner check is not another user's: the
// check fails as a removal, which the opener's caller meets and joins again after.
TEST(IpcOwnershipTest, AnObjectRemovedBeforeItsCheckIsARemoval) {
    for (const bool sem : {true, false}) {
        const std::string name = "rt-own-removed";
        RemoveObject(sem, name);
        const int id = MakeObject(sem, MakeIpcKey(name, KindOf(sem)), 0600);
        ASSERT_GE(id, 0);
        RemoveObject(sem, name);
        const uint64_t before = IpcRemovalCount();
        EXPECT_FALSE(sem ? SemSetIsOurs(id, name) : ShmSegmentIsOurs(id, name));
        EXPECT_EQ(IpcRemovalCount(), before + 1) << (sem ? "set" : "segment");
    }
}

TEST(IpcOwnershipTest, AForeignObjectAtAKeyIsFoundByItsOwnersOthers) {
    constexpr key_t kKey = 0x4D4F5645;
    for (const bool sem : {true, false}) {
        SCOPED_TRACE(sem ? "semaphore set" : "segment");
        auto asUser = [](uid_t uid, const std::function<int()>& body) {
            return WaitChild(ForkChild([&] {
                if (setgid(uid) != 0 || setuid(uid) != 0) return 2;
                return body();
            }));
        };
        const int made = asUser(kOtherUid, [&] { return MakeObject(sem, kKey, 0600) >= 0 ? 0 : 1; });
        if (made == 2) GTEST_SKIP() << "becoming another user needs a real root";
        ASSERT_EQ(made, 0);
        EXPECT_EQ(asUser(kOtherUid + 1,
                         [] {
                             std::string what;
                             if (!ForeignObjectAtKey(kKey, kEitherIpcKind, &what)) return 1;
                             return what.find("owner uid 4321") != std::string::npos ? 0 : 3;
                         }),
                  0);
        EXPECT_EQ(asUser(kOtherUid,
                         [] {
                             std::string what;
                             return ForeignObjectAtKey(kKey, kEitherIpcKind, &what) ? 1 : 0;
                         }),
                  0)
            << "the owner's own object";
        // The kernel keeps the kinds apart: a look for the other kind at the key finds nothing.
        EXPECT_EQ(asUser(kOtherUid + 1,
                         [sem] {
                             std::string what;
                             const IpcKinds other = KindsOf(KindOf(!sem));
                             return ForeignObjectAtKey(kKey, other, &what) ? 1 : 0;
                         }),
                  0)
            << "an object of the other kind";
        if (sem) {
            semctl(semget(kKey, 0, 0), 0, IPC_RMID);
        } else {
            shmctl(shmget(kKey, 0, 0), IPC_RMID, nullptr);
        }
    }
}

}  // namespace
