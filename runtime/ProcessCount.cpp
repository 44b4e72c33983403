#include "runtime/ProcessCount.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/CRC32.h"
#include "runtime/IpcOwnership.h"
#include "runtime/IpcRemoval.h"
#include "runtime/ProcessId.h"

namespace {

constexpr int kSemMode = 0600;

int Apply(int semId, short delta) {
    // IPC_NOWAIT: a count is never waited on, and never taken below 0.
    struct sembuf op = {0, delta, static_cast<short>(SEM_UNDO | IPC_NOWAIT)};
    int rc;
    do {
        rc = semop(semId, &op, 1);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

int CProcessCount::OpenOrCreate(const std::string& name) {
    if (IsOpen()) return IPC_OK;
    int32_t key = MakeIpcKey(name, IpcKind::kSemaphoreSet);
    if (key == -1) return IPC_BAD_NAME;
    int id = semget(key, 1, IPC_CREAT | kSemMode);
    if (id < 0 && errno == EACCES) {
        // Another user's owner-only set: the log names it and its owner, as for every object.
        ReportRefusedIpcKey(true, name);
        return IPC_FOREIGN;
    }
    if (id < 0) return IPC_SYS_ERROR;
    if (!SemSetIsOurs(id, name)) return IPC_FOREIGN;
    m_semId = id;
    m_joinedBy = 0;
    return IPC_OK;
}

bool CProcessCount::IsJoined() const {
    return m_joinedBy != 0 && m_joinedBy == CurrentProcessId();
}

int CProcessCount::Join() {
    if (!IsOpen()) return IPC_NOT_OPEN;
    if (IsJoined()) return IPC_OK;
    if (Apply(m_semId, 1) != 0) {
        // Removed since it was opened (ipcrm, the login manager's clean-up still going on): the
        // caller's join meets a removal and is done again, on the set the others make again.
        if (IsIpcRemovedError(errno)) NoteIpcRemoved();
        return IPC_SYS_ERROR;
    }
    m_joinedBy = CurrentProcessId();
    return IPC_OK;
}

int CProcessCount::Leave(long* left) {
    if (left != nullptr) *left = -1;
    if (!IsOpen()) return IPC_NOT_OPEN;
    if (IsJoined()) {
        // EAGAIN: the system already took the mark back (the set was made again meanwhile).
        if (Apply(m_semId, -1) != 0 && errno != EAGAIN) return IPC_SYS_ERROR;
    }
    m_joinedBy = 0;
    if (left != nullptr) *left = Count();
    return IPC_OK;
}

long CProcessCount::Count() const {
    if (!IsOpen()) return -1;
    int value = semctl(m_semId, 0, GETVAL);
    return value < 0 ? -1 : value;
}

void CProcessCount::Close() {
    m_semId = -1;
    m_joinedBy = 0;
}

long CProcessCount::CountAt(int32_t key) {
    if (key == -1 || key == 0) return 0;
    const int id = semget(key, 0, kSemMode);
    if (id < 0) return errno == ENOENT ? 0 : -1;
    struct semid_ds ds;
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return errno == EINVAL || errno == EIDRM ? 0 : -1;
    if (ds.sem_perm.uid != geteuid() || ds.sem_perm.cuid != geteuid() ||
        (ds.sem_perm.mode & 077) != 0) {
        return -1;
    }
    const int value = semctl(id, 0, GETVAL);
    return value < 0 ? (errno == EINVAL || errno == EIDRM ? 0 : -1) : value;
}
