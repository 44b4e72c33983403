// A process that opens a System V semaphore in the instant between its creator's semget and
// the creator's return, and locks or posts it, must keep what it did. The program stands alone
// because it replaces semget to run the other process's steps inside that instant.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <functional>

#include "runtime/ProcessMutex.h"
#include "runtime/SysVSemaphore.h"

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

TEST(ProcessMutexCreateRaceTest, PostMadeRightAfterTheSetAppearsSurvivesSemCreate) {
    const std::string name = "rt-test_sem_race";
    int64_t opened = -1;
    int posted = -1;
    g_afterCreate = [&] {
        opened = SemOpen(name);
        posted = SemPost(opened);
    };
    int64_t id = SemCreate(name);
    ASSERT_GE(id, 0);
    ASSERT_EQ(opened, id);
    ASSERT_EQ(posted, 0);
    EXPECT_EQ(semctl(static_cast<int>(id), 0, GETVAL), 1);
    EXPECT_EQ(SemWait(id), 0);  // the post is there to take
    EXPECT_EQ(SemRemove(id), 0);
}

}  // namespace
