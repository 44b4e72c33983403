/*
 * Makes a counting semaphore private to the process. Create tries clock-derived names until an
 * exclusive sem_open succeeds, then unlinks the name at once. Post, Wait and Close then work on
 * the stored handle, and each returns IPC_NOT_OPEN when Create has not succeeded.
 */
#include "runtime/Semaphore.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/IpcResult.h"
#include "runtime/Thread.h"

int Semaphore::Create() {
    if (m_sem != nullptr) return IPC_NOT_OPEN;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        HmTimespec now;
        if (GetCurrentTimespec(&now, 1) != 1) return IPC_NOT_OPEN;
        char name[32] = {};
        snprintf(name, sizeof(name), "/ng_%llx_%lx", static_cast<unsigned long long>(now.tv_sec),
                 static_cast<unsigned long>(now.tv_nsec));
        // Exclusive creation, owner-only: a name that exists (stale, or another thread's in
        // the same microsecond) is never reused.
        sem_t* sem = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
        if (sem == SEM_FAILED && errno == ENAMETOOLONG) {
            // Retries once with the name cut to its first 13 characters.
            name[13] = '\0';
            sem = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
        }
        if (sem == SEM_FAILED) {
            if (errno == EEXIST) sem_unlink(name);  // stale: removed, never reused
            continue;
        }
        // Unlinked at once: the open handle stays usable, but no process can open the name any
        // more.
        sem_unlink(name);
        m_sem = sem;
        return IPC_OK;
    }
    return IPC_NOT_OPEN;
}

int Semaphore::Post() {
    if (m_sem == nullptr || sem_post(m_sem) != 0) return IPC_NOT_OPEN;
    return IPC_OK;
}

int Semaphore::Wait() {
    if (m_sem == nullptr) return IPC_NOT_OPEN;
    while (sem_wait(m_sem) != 0) {
        if (errno != EINTR) return IPC_NOT_OPEN;
    }
    return IPC_OK;
}

int Semaphore::Close() {
    if (m_sem == nullptr) return IPC_NOT_OPEN;
    int res = sem_close(m_sem);
    // Cleared even when sem_close fails, so Create can run again.
    m_sem = nullptr;
    return res == 0 ? IPC_OK : IPC_NOT_OPEN;
}
