#include "runtime/IpcOwnership.h"

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "runtime/CRC32.h"
#include "runtime/IpcKeyRecord.h"
#include "runtime/IpcRemoval.h"
#include "runtime/MessageLogger.h"
#include "runtime/UserFolder.h"
#include "runtime/UserIpcSecret.h"

namespace {

union SemArg {
    int val;
    struct semid_ds* buf;
};

const char* Kind(bool semaphore) { return semaphore ? "semaphore set" : "shared-memory segment"; }

// What ends the refusal: keys of the user's own value are left behind for new ones once no
// process of the user uses them, as long as the record shows them taken; the keys of the names
// alone can only be freed.
std::string Remedy() {
    if (UserIpcSecret::Get(nullptr) != UserIpcSecret::Use::kKeyed) {
        // Another user's object cannot be removed by this user: keys of the user's own value
        // need a home folder that only the user can write.
        const std::string folder = UserFolder::Path();
        const std::string home = folder.substr(0, folder.rfind('/'));
        return "only its owner or the administrator can remove it (ipcrm); the keys of the names "
               "alone are used because the user has no safe home folder for keys of its own" +
               (home.empty() ? std::string()
                             : ": make \"" + home + "\" the user's own and owner-only (chmod "
                               "700), and the user's processes move to such keys once all of "
                               "them have ended");
    }
    if (IpcKeyRecord::Recording()) {
        return "the user's processes move to new keys at the call that met it";
    }
    if (IpcKeyRecord::Full()) {
        return "the user's processes move to new keys once all of them have ended";
    }
    return "the keys in use are not recorded, so remove \"" + IpcKeyRecord::Path() +
           "\" (or \"ipcrm\" the object); the user's processes then move to new keys once all "
           "of them have ended";
}

bool PermIsFine(const struct ipc_perm& perm) {
    const uid_t self = geteuid();
    return perm.uid == self && perm.cuid == self && (perm.mode & 077) == 0;
}

std::string DescribePerm(const struct ipc_perm& perm) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%03o", static_cast<unsigned>(perm.mode & 0777));
    return "owner " + DescribeUser(perm.uid) + ", creator " + DescribeUser(perm.cuid) +
           ", mode " + mode;
}

bool PermIsOurs(const struct ipc_perm& perm, bool semaphore, int id, const std::string& name) {
    if (PermIsFine(perm)) return true;
    // The caller cannot use its object: the user's processes move away from this one.
    NoteIpcForeign();
    HM_LOG_ERROR("refusing System V %s \"%s\" (key 0x%08X, id %d): %s; expected owner-only of "
                 "%s. Another user made it under this user's key: %s",
                 Kind(semaphore), name.c_str(), static_cast<unsigned>(perm.__key), id,
                 DescribePerm(perm).c_str(), DescribeUser(geteuid()).c_str(), Remedy().c_str());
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
    if (semctl(semId, 0, IPC_STAT, arg) != 0) {
        // Removed since it was found (a removal of every set still going on): the opener's
        // caller meets a removal, and finds the set again.
        if (IsIpcRemovedError(errno)) NoteIpcRemoved();
        return false;
    }
    return PermIsOurs(ds.sem_perm, true, semId, name);
}

bool ShmSegmentIsOurs(int shmId, const std::string& name) {
    struct shmid_ds ds;
    if (shmctl(shmId, IPC_STAT, &ds) != 0) {
        if (IsIpcRemovedError(errno)) NoteIpcRemoved();
        return false;
    }
    return PermIsOurs(ds.shm_perm, false, shmId, name);
}

void ReportRefusedIpcKey(bool semaphore, const std::string& name) {
    NoteIpcForeign();
    const int32_t key = MakeIpcKey(name, semaphore ? IpcKind::kSemaphoreSet : IpcKind::kSegment);
    uid_t owner = 0;
    const std::string who = FindKeyOwner(semaphore, key, &owner) ? DescribeUser(owner)
                                                                   : std::string("unknown");
    HM_LOG_ERROR("refusing System V %s \"%s\" (key 0x%08X): owner %s, no access for %s. Another "
                 "user made it under this user's key: %s",
                 Kind(semaphore), name.c_str(), static_cast<unsigned>(key), who.c_str(),
                 DescribeUser(geteuid()).c_str(), Remedy().c_str());
}

bool ForeignObjectAtKey(int32_t key, IpcKinds kinds, std::string* what) {
    for (const bool semaphore : {true, false}) {
        if ((kinds & KindsOf(semaphore ? IpcKind::kSemaphoreSet : IpcKind::kSegment)) == 0) continue;
        // Asking for read and write access, as the openers do: another user's owner-only object
        // is refused here already (a bare look-up would find it and fail only on IPC_STAT).
        const int id = semaphore ? semget(key, 0, 0600) : shmget(key, 0, 0600);
        bool refused = id < 0 && errno == EACCES;
        if (id < 0 && !refused) continue;  // nothing there
        struct ipc_perm perm {};
        if (!refused) {
            bool stated = false;
            if (semaphore) {
                struct semid_ds ds;
                SemArg arg;
                arg.buf = &ds;
                stated = semctl(id, 0, IPC_STAT, arg) == 0;
                perm = ds.sem_perm;
            } else {
                struct shmid_ds ds;
                stated = shmctl(id, IPC_STAT, &ds) == 0;
                perm = ds.shm_perm;
            }
            refused = !stated && errno == EACCES;
            if (!stated && !refused) continue;  // gone meanwhile
            if (stated && PermIsFine(perm)) continue;
        }
        char text[96];
        snprintf(text, sizeof(text), "System V %s at key 0x%08X (", Kind(semaphore),
                 static_cast<unsigned>(key));
        uid_t owner = 0;
        const std::string who = !refused ? DescribePerm(perm)
                                : FindKeyOwner(semaphore, key, &owner)
                                    ? "owner " + DescribeUser(owner)
                                    : std::string("owner unknown");
        *what = text + who + ")";
        return true;
    }
    return false;
}

int RemoveOwnObjectsAtKey(int32_t key, bool inUseToo) {
    int removed = 0;
    const int semId = semget(key, 0, 0600);
    struct semid_ds sem;
    SemArg arg;
    arg.buf = &sem;
    if (semId >= 0 && semctl(semId, 0, IPC_STAT, arg) == 0 && PermIsFine(sem.sem_perm) &&
        semctl(semId, 0, IPC_RMID) == 0) {
        ++removed;
    }
    const int shmId = shmget(key, 0, 0600);
    struct shmid_ds shm;
    if (shmId >= 0 && shmctl(shmId, IPC_STAT, &shm) == 0 && PermIsFine(shm.shm_perm) &&
        (inUseToo || shm.shm_nattch == 0) && shmctl(shmId, IPC_RMID, nullptr) == 0) {
        ++removed;
    }
    return removed;
}

long AttachCountAtKey(int32_t key) {
    const int shmId = shmget(key, 0, 0600);
    struct shmid_ds shm;
    if (shmId < 0 || shmctl(shmId, IPC_STAT, &shm) != 0 || !PermIsFine(shm.shm_perm)) return 0;
    return static_cast<long>(shm.shm_nattch);
}
