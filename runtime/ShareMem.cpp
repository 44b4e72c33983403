/*
 * Wraps one System V shared-memory segment found by a name's key. Create makes it exclusively,
 * zero-fills it and attaches; Open checks the existing segment's ownership before attaching. Both
 * go through Attach, which records the id, the address and the size the system reports. Detach,
 * Forget and Destroy undo that state to different degrees, and GetGlobalShareMem gives the single
 * process-wide instance.
 */
#include "runtime/ShareMem.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "runtime/CRC32.h"
#include "runtime/IpcOwnership.h"
#include "runtime/IpcRemoval.h"
#include "runtime/NoDestructor.h"

namespace {
constexpr int kShmMode = 0600;
}

CShareMem::~CShareMem() { Detach(); }

int CShareMem::Attach(int id) {
    struct shmid_ds ds;
    void* address = reinterpret_cast<void*>(-1);
    // IPC_STAT reads the real segment size first; shmat runs only when that succeeds, so address
    // stays (void*)-1 on either failure.
    if (shmctl(id, IPC_STAT, &ds) == 0) address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        // Removed since it was looked up (a removal still going on): counted, so that the
        // caller's join is done again on the segment the others make anew.
        if (IsIpcRemovedError(errno)) NoteIpcRemoved();
        return IPC_SYS_ERROR;
    }
    m_id = id;
    m_address = address;
    m_size = ds.shm_segsz;
    return IPC_OK;
}

int CShareMem::Create(const std::string& name, size_t size) {
    if (m_address != nullptr) return IPC_EXISTS;
    if (name.empty() || size == 0) return IPC_BAD_NAME;
    int32_t key = MakeIpcKey(name, IpcKind::kSegment);
    if (key == -1) return IPC_BAD_NAME;
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | kShmMode);
    if (id < 0) return errno == EEXIST ? IPC_EXISTS : IPC_SYS_ERROR;
    if (Attach(id) != IPC_OK) {
        // The segment just made is removed, so a failed attach leaves nothing behind.
        shmctl(id, IPC_RMID, nullptr);
        m_id = -1;
        return IPC_SYS_ERROR;
    }
    memset(m_address, 0, m_size);
    return IPC_OK;
}

int CShareMem::Open(const std::string& name) {
    if (m_address != nullptr) return IPC_EXISTS;
    if (name.empty()) return IPC_BAD_NAME;
    int32_t key = MakeIpcKey(name, IpcKind::kSegment);
    if (key == -1) return IPC_BAD_NAME;
    int id = shmget(key, 0, kShmMode);
    // EACCES means the key exists but this user cannot reach it: it is reported and returned as
    // IPC_FOREIGN, not as a system error.
    if (id < 0 && errno == EACCES) {
        ReportRefusedIpcKey(false, name);
        return IPC_FOREIGN;
    }
    if (id < 0) return errno == ENOENT ? IPC_NOT_FOUND : IPC_SYS_ERROR;
    if (!ShmSegmentIsOurs(id, name)) return IPC_FOREIGN;
    if (Attach(id) != IPC_OK) {
        m_id = -1;
        return IPC_SYS_ERROR;
    }
    return IPC_OK;
}

int CShareMem::Detach() {
    if (m_address == nullptr) return IPC_OK;
    if (shmdt(m_address) != 0) return IPC_SYS_ERROR;
    m_address = nullptr;
    m_size = 0;
    return IPC_OK;
}

void CShareMem::Forget() {
    // Unlike Detach, the mapping stays, so pointers into it remain valid; a later Create or Open
    // attaches anew.
    m_id = -1;
    m_address = nullptr;
    m_size = 0;
}

int CShareMem::Destroy() {
    // The id is saved before Detach clears nothing of it; the removal then uses it, and a failed
    // detach keeps m_id.
    int64_t id = m_id;
    if (Detach() != IPC_OK) return IPC_SYS_ERROR;
    m_id = -1;
    if (id >= 0 && shmctl(static_cast<int>(id), IPC_RMID, nullptr) != 0) return IPC_SYS_ERROR;
    return IPC_OK;
}

long CShareMem::GetAttachCount() const {
    if (m_id < 0) return -1;
    struct shmid_ds ds;
    if (shmctl(static_cast<int>(m_id), IPC_STAT, &ds) != 0) return -1;
    return static_cast<long>(ds.shm_nattch);
}

bool CShareMem::IsRemoved() const {
    if (m_id < 0) return true;
    struct shmid_ds ds;
    if (shmctl(static_cast<int>(m_id), IPC_STAT, &ds) != 0) return true;
    return (ds.shm_perm.mode & SHM_DEST) != 0;
}

CShareMem& GetGlobalShareMem() {
    // Never destroyed: areas closed by other static destructors at exit still find it; the
    // system detaches the segment when the process ends.
    static NoDestructor<CShareMem> mem;
    return mem.Get();
}
