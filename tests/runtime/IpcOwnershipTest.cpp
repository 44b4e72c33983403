// Existing System V sets and segments are used only when this user owns and made them and
// nobody else may reach them: a set or segment planted by another user under the computed key
// is refused by every opener.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "TestHelpers.h"
#include "runtime/CRC32.h"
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

// Makes a semaphore set (sem) or a segment (!sem) under the key the name has for the test's
// own user (as if another user had learnt it); its id or -1.
int MakeObject(bool sem, key_t key, int mode) {
    return sem ? semget(key, 1, IPC_CREAT | IPC_EXCL | mode)
               : shmget(key, 4096, IPC_CREAT | IPC_EXCL | mode);
}

// Removes what an earlier run planted under the name's key.
void RemoveObject(bool sem, const std::string& name) {
    key_t key = MakeIpcKey(name);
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
    // Plants the object; false when this environment cannot (no other uid without real root).
    std::function<bool(bool sem, const std::string& name)> plant;
};

const Case kCases[] = {
    {"reachable by others",
     [](bool sem, const std::string& name) { return MakeObject(sem, MakeIpcKey(name), 0666) >= 0; }},
    {"owned by another user",
     [](bool sem, const std::string& name) {
         int id = MakeObject(sem, MakeIpcKey(name), 0600);
         return id >= 0 && SetOwner(sem, id, kOtherUid);
     }},
    {"made by another user",
     [](bool sem, const std::string& name) {
         // A child that becomes the other user makes it and hands the ownership back to us.
         const uid_t self = geteuid();
         const key_t key = MakeIpcKey(name);
         pid_t child = ForkChild([&] {
             if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) return 2;
             int id = MakeObject(sem, key, 0600);
             return id >= 0 && SetOwner(sem, id, self) ? 0 : 1;
         });
         return WaitChild(child) == 0;
     }},
};

// Every opener of every kind refuses every planted object.
TEST(IpcOwnershipTest, ForeignSetsAndSegmentsAreRefused) {
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string mutexName = "OWNMTX" + std::to_string(n);
        const std::string semName = "OWNSEM" + std::to_string(n);
        const std::string shmName = "OWNSHM" + std::to_string(n);
        ++n;
        RemoveObject(true, mutexName);
        RemoveObject(true, semName);
        RemoveObject(false, shmName);
        if (!c.plant(true, mutexName) || !c.plant(true, semName) || !c.plant(false, shmName)) {
            // Only a real root can give an object to another uid.
            EXPECT_STRNE(c.name, "reachable by others");
            continue;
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
}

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

}  // namespace
