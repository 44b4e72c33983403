#include "runtime/SysVSemaphore.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/CRC32.h"
#include "runtime/IpcOwnership.h"
#include "runtime/IpcResult.h"

namespace {

constexpr int kSemMode = 0600;

union SemArg {
    int val;
    struct semid_ds* buf;
};

int Adjust(int64_t id, short delta) {
    if (id < 0) return IPC_SYS_ERROR;
    struct sembuf op = {0, delta, SEM_UNDO};
    return semop(static_cast<int>(id), &op, 1) == 0 ? IPC_OK : IPC_SYS_ERROR;
}

}  // namespace

int64_t SemCreate(const std::string& name) {
    if (name.empty()) return -1;
    int32_t key = MakeIpcKey(name, IpcKind::kSemaphoreSet);
    if (key == -1) return IPC_BAD_NAME;
    // The kernel makes the set with the value 0. Setting it again would race with an opener
    // that posts at once: the reset would lose that post and its undo record.
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kSemMode);
    if (id < 0) return -1;
    return id;
}

int64_t SemOpen(const std::string& name) {
    if (name.empty()) return -1;
    int32_t key = MakeIpcKey(name, IpcKind::kSemaphoreSet);
    if (key == -1) return IPC_BAD_NAME;
    int id = semget(key, 1, kSemMode);
    if (id < 0 && errno == EACCES) ReportRefusedIpcKey(true, name);
    if (id < 0 || !SemSetIsOurs(id, name)) return -1;
    // Give a creator a moment to operate on the new set; after the polls it is used anyway.
    for (int poll = 0; poll < 100; ++poll) {
        struct semid_ds ds;
        SemArg arg;
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) != 0) return -1;
        if (ds.sem_otime != 0) break;
        usleep(20);
    }
    return id;
}

int SemPost(int64_t id) { return Adjust(id, 1); }

int SemWait(int64_t id) { return Adjust(id, -1); }

int SemWaitAll(const int64_t* ids, size_t count) {
    if (ids == nullptr && count > 0) return IPC_SYS_ERROR;
    for (size_t i = 0; i < count; ++i) {
        if (Adjust(ids[i], -1) != IPC_OK) return IPC_SYS_ERROR;
    }
    return IPC_OK;
}

int SemRemove(int64_t id) {
    if (id == -1) return IPC_OK;
    return semctl(static_cast<int>(id), 0, IPC_RMID) == 0 ? IPC_OK : IPC_SYS_ERROR;
}

int SemClose(int64_t /*id*/) { return IPC_OK; }
