// A process that opens and locks a mutex in the instant between its creator's semget and the
// creator's return must keep its lock. The program stands alone because it replaces semget to
// run the other process's steps inside that instant.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <functional>

#include "runtime/ProcessMutex.h"

namespace {

std::function<void()> g_afterCreate;

}  // namespace

extern "C" int semget(key_t key, int nsems, int semflg) {
    using RealSemget = int (*)(key_t, int, int);
    static RealSemget real = reinterpret_cast<RealSemget>(dlsym(RTLD_NEXT, "semget"));
    int id = real(key, nsems, semflg);
    if (id >= 0 && (semflg & IPC_CREAT) != 0 && g_afterCreate) {
        std::function<void()> hook;
        hook.swap(g_afterCreate);
        hook();
    }
    return id;
}

namespace {

const std::string kName = "rt-test_pm_race_mtx";

TEST(ProcessMutexCreateRaceTest, LockTakenRightAfterTheSetAppearsSurvivesCreate) {
    CProcessMutex creator, opener;
    int openRes = -1, lockRes = -1;
    g_afterCreate = [&] {
        openRes = opener.Open(kName);
        lockRes = opener.Lock();
    };
    ASSERT_EQ(creator.Create(kName), IPC_OK);
    ASSERT_EQ(openRes, IPC_OK);
    ASSERT_EQ(lockRes, IPC_OK);
    EXPECT_EQ(semctl(static_cast<int>(creator.GetSemId()), 0, GETVAL), 1);
    EXPECT_EQ(creator.TryLock(), IPC_SYS_ERROR);  // still held by the opener
    EXPECT_EQ(opener.Unlock(), IPC_OK);
    EXPECT_EQ(creator.TryLock(), IPC_OK);
    EXPECT_EQ(creator.Unlock(), IPC_OK);
    creator.Destroy();
}

}  // namespace
