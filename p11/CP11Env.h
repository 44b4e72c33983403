// Library state of the process: the C_Initialize reference count, the checked initialisation
// arguments and the environment lock. That lock is the outermost of the module's (the order is
// in VZCSP11Env.h): C_Finalize closes every slot's sessions under it.
#pragma once

#include <atomic>
#include <cstdint>

#include "p11/P11Mutex.h"
#include "runtime/pkcs11.h"

class CP11Env {
public:
    CP11Env() = default;
    virtual ~CP11Env() = default;
    CP11Env(const CP11Env&) = delete;
    CP11Env& operator=(const CP11Env&) = delete;

    bool IsInitialized() const { return m_refCount.load() >= 1; }
    int64_t GetRefCount() const { return m_refCount.load(); }
    bool MayCreateThreads() const { return m_mayCreateThreads; }

    CK_RV CreateMutex();
    CK_RV CheckInitArgs(CK_VOID_PTR pInitArgs);
    // Both run under the environment lock (LockP11EnvHolder).
    CK_RV AddRef();
    // Never lowers the count below 0: a release without a reference is refused.
    CK_RV ReleaseRef();

    P11Mutex* GetMutex() { return &m_mutex; }

private:
    // Read without the lock by every body; changed only under it.
    std::atomic<int64_t> m_refCount{0};
    bool m_mayCreateThreads = true;
    bool m_useOSLocking = true;
    P11Mutex m_mutex;
    CK_CREATEMUTEX m_createMutex = nullptr;
    CK_DESTROYMUTEX m_destroyMutex = nullptr;
    CK_LOCKMUTEX m_lockMutex = nullptr;
    CK_UNLOCKMUTEX m_unlockMutex = nullptr;
};

// Holds the environment lock for a scope.
class LockP11EnvHolder {
public:
    explicit LockP11EnvHolder(CP11Env* env) : m_env(env) { m_env->GetMutex()->Lock(); }
    virtual ~LockP11EnvHolder() { m_env->GetMutex()->Unlock(); }
    LockP11EnvHolder(const LockP11EnvHolder&) = delete;
    LockP11EnvHolder& operator=(const LockP11EnvHolder&) = delete;

private:
    CP11Env* m_env;
};
