#include "runtime/IpcOwnership.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "runtime/MessageLogger.h"

namespace {

union SemArg {
    int val;
    struct semid_ds* buf;
};

bool PermIsOurs(const struct ipc_perm& perm, const char* kind, int id) {
    const uid_t self = geteuid();
    if (perm.uid == self && perm.cuid == self && (perm.mode & 077) == 0) return true;
    HM_LOG_WARN("refusing System V %s %d: owner %u, creator %u, mode %03o (expected owner-only "
                "of user %u)",
                kind, id, static_cast<unsigned>(perm.uid), static_cast<unsigned>(perm.cuid),
                static_cast<unsigned>(perm.mode & 0777), static_cast<unsigned>(self));
    return false;
}

}  // namespace

bool SemSetIsOurs(int semId) {
    struct semid_ds ds;
    SemArg arg;
    arg.buf = &ds;
    if (semctl(semId, 0, IPC_STAT, arg) != 0) return false;
    return PermIsOurs(ds.sem_perm, "semaphore set", semId);
}

bool ShmSegmentIsOurs(int shmId) {
    struct shmid_ds ds;
    if (shmctl(shmId, IPC_STAT, &ds) != 0) return false;
    return PermIsOurs(ds.shm_perm, "shared-memory segment", shmId);
}
