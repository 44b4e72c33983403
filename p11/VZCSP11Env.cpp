#include "p11/VZCSP11Env.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>


namespace {

// The current environment and the lock that guards building it. Plain pthread objects, so a
// forked child can reset them whatever another thread of the parent held at the fork. Once
// built, the environment is read without the lock (every body fetches it, some holding a slot
// lock).
pthread_mutex_t g_createLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<VZCSP11Env*> g_env{nullptr};
pid_t g_envPid = 0;
bool g_atforkRegistered = false;

void ResetInChild() {
    // The parent's environment stays allocated and unused: its locks may be held by threads
    // that exist only in the parent, and its destructor would stop those threads.
    g_createLock = PTHREAD_MUTEX_INITIALIZER;
    g_env.store(nullptr);
    g_envPid = 0;
}

// Destroys the process's environment at exit (never a forked child's inherited one).
struct EnvReaper {
    ~EnvReaper() {
        if (g_env.load() != nullptr && g_envPid == getpid()) {
            VZCSP11Env* env = g_env.exchange(nullptr);
            delete env;
        }
    }
};
EnvReaper g_reaper;

class CreateLockHolder {
public:
    CreateLockHolder() { pthread_mutex_lock(&g_createLock); }
    ~CreateLockHolder() { pthread_mutex_unlock(&g_createLock); }
    CreateLockHolder(const CreateLockHolder&) = delete;
    CreateLockHolder& operator=(const CreateLockHolder&) = delete;
};

}  // namespace

VZCSP11Env::VZCSP11Env() {
}

VZCSP11Env::~VZCSP11Env() {
    m_slotManager.StopMonitor();
}

VZCSP11Env* VZCSP11Env::GetInstanceNoInit() {
    if (VZCSP11Env* env = g_env.load(std::memory_order_acquire)) return env;
    CreateLockHolder lock;
    if (!g_atforkRegistered) {
        pthread_atfork(nullptr, nullptr, &ResetInChild);
        g_atforkRegistered = true;
    }
    if (g_env.load(std::memory_order_relaxed) == nullptr) {
        // A constructor that throws leaves g_env null: the next fetch tries again.
        std::unique_ptr<VZCSP11Env> env(new VZCSP11Env());
        g_envPid = getpid();
        g_env.store(env.release(), std::memory_order_release);
    }
    return g_env.load(std::memory_order_relaxed);
}

VZCSP11Env* VZCSP11Env::GetInstance() {
    VZCSP11Env* env = GetInstanceNoInit();
    env->InitializeOnce();
    return env;
}

void VZCSP11Env::InitializeOnce() {
    // No lock once started: the mutex is taken while the slot layer starts, which takes slot
    // locks, so it is never waited for by a thread that may hold one.
    if (m_envInitialized.load(std::memory_order_acquire)) return;
    ThreadMutexHolder holder(&m_mutex);
    if (m_envInitialized.load(std::memory_order_relaxed) || m_initializing) return;
    m_initializing = true;
    const bool started = Initialize() == 1;
    m_initializing = false;
    if (started) m_envInitialized.store(true, std::memory_order_release);
}

int VZCSP11Env::Initialize() {
    CK_RV rv = m_p11Env.CreateMutex();
    if (rv == CKR_OK) rv = m_slotManager.Initialize();
    if (rv == CKR_OK) rv = m_slotManager.StartMonitor();
    if (rv == CKR_OK) rv = m_sessionManager.Initialize();
    m_initResult = rv;
    return rv == CKR_OK ? 1 : 0;
}

CK_RV VZCSP11Env::GetInitResult() {
    ThreadMutexHolder holder(&m_mutex);
    return m_initResult;
}

void VZCSP11Env::CancelSlotEventWaits() { m_slotManager.CancelWaitForSlotEvent(); }

void VZCSP11Env::OnLastFinalize() {
    CancelSlotEventWaits();
    for (const auto& entry : m_slotManager.GetSlotMapCopy(false)) {
        m_sessionManager.CloseAllSessions(entry.first);
        // No object outlives the library's use: values, keys and their schedules are wiped.
        entry.second->DropAllObjects();
    }
}
