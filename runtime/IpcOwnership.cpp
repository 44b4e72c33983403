#include "runtime/IpcOwnership.h"

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "runtime/CRC32.h"
#include "runtime/MessageLogger.h"

namespace {

union SemArg {
    int val;
    struct semid_ds* buf;
};

const char* Kind(bool semaphore) { return semaphore ? "semaphore set" : "shared-memory segment"; }

bool PermIsOurs(const struct ipc_perm& perm, bool semaphore, int id, const std::string& name) {
    const uid_t self = geteuid();
    if (perm.uid == self && perm.cuid == self && (perm.mode & 077) == 0) return true;
    const std::string owner = DescribeUser(perm.uid), creator = DescribeUser(perm.cuid);
    HM_LOG_ERROR("refusing System V %s \"%s\" (key 0x%08X, id %d): owner %s, creator %s, mode "
                 "%03o; expected owner-only of %s. Another user made it under this user's key: "
                 "it must be removed (ipcrm) before the module can run",
                 Kind(semaphore), name.c_str(), static_cast<unsigned>(perm.__key), id,
                 owner.c_str(), creator.c_str(), static_cast<unsigned>(perm.mode & 0777),
                 DescribeUser(self).c_str());
    return false;
}

// The owner of the object under `key`, found through the system's list of all objects
// (which needs no access to them); false when the system does not tell.
bool FindKeyOwner(bool semaphore, int32_t key, uid_t* owner) {
#if defined(SEM_STAT_ANY) && defined(SHM_STAT_ANY)
    if (semaphore) {
        struct seminfo info;
        SemArg arg;
        arg.buf = reinterpret_cast<struct semid_ds*>(&info);
        int last = semctl(0, 0, SEM_INFO, arg);
        for (int i = 0; i <= last; ++i) {
            struct semid_ds ds;
            arg.buf = &ds;
            if (semctl(i, 0, SEM_STAT_ANY, arg) >= 0 && ds.sem_perm.__key == key) {
                *owner = ds.sem_perm.uid;
                return true;
            }
        }
        return false;
    }
    struct shm_info info;
    int last = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
    for (int i = 0; i <= last; ++i) {
        struct shmid_ds ds;
        if (shmctl(i, SHM_STAT_ANY, &ds) >= 0 && ds.shm_perm.__key == key) {
            *owner = ds.shm_perm.uid;
            return true;
        }
    }
#else
    (void)semaphore;
    (void)key;
    (void)owner;
#endif
    return false;
}

}  // namespace

std::string DescribeUser(unsigned uid) {
    std::string text = "uid " + std::to_string(uid);
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr) {
        text += std::string(" (") + found->pw_name + ")";
    }
    return text;
}

std::string DescribeFileObject(const struct stat& st) {
    const mode_t mode = st.st_mode;
    const char* kind = S_ISDIR(mode)    ? "folder"
                       : S_ISLNK(mode)  ? "symbolic link"
                       : S_ISREG(mode)  ? "file"
                       : S_ISFIFO(mode) ? "FIFO"
                                        : "special file";
    char bits[8];
    snprintf(bits, sizeof(bits), "%03o", static_cast<unsigned>(mode & 07777));
    return std::string("a ") + kind + " of " + DescribeUser(st.st_uid) + ", mode " + bits;
}

bool SemSetIsOurs(int semId, const std::string& name) {
    struct semid_ds ds;
    SemArg arg;
    arg.buf = &ds;
    if (semctl(semId, 0, IPC_STAT, arg) != 0) return false;
    return PermIsOurs(ds.sem_perm, true, semId, name);
}

bool ShmSegmentIsOurs(int shmId, const std::string& name) {
    struct shmid_ds ds;
    if (shmctl(shmId, IPC_STAT, &ds) != 0) return false;
    return PermIsOurs(ds.shm_perm, false, shmId, name);
}

void ReportRefusedIpcKey(bool semaphore, const std::string& name) {
    const int32_t key = MakeIpcKey(name);
    uid_t owner = 0;
    const std::string who = FindKeyOwner(semaphore, key, &owner) ? DescribeUser(owner)
                                                                   : std::string("unknown");
    HM_LOG_ERROR("refusing System V %s \"%s\" (key 0x%08X): owner %s, no access for %s. Another "
                 "user made it under this user's key: it must be removed (ipcrm) before the "
                 "module can run",
                 Kind(semaphore), name.c_str(), static_cast<unsigned>(key), who.c_str(),
                 DescribeUser(geteuid()).c_str());
}
