/*
 * Validates C_Initialize arguments and keeps the library's reference count. CheckInitArgs decides
 * whether threads may be created and which mutex callbacks to record, and CreateMutex builds the
 * environment lock from those settings. AddRef and ReleaseRef run under that lock.
 */
#include "p11/CP11Env.h"

#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"

CK_RV CP11Env::CreateMutex() {
    if (m_useOSLocking) return m_mutex.CreateOSMutex();
    return m_mutex.Create(m_createMutex, m_destroyMutex, m_lockMutex, m_unlockMutex);
}

CK_RV CP11Env::CheckInitArgs(CK_VOID_PTR pInitArgs) {
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
    // A null argument, or an all-zero record, means single-threaded use and is accepted unchanged.
    if (args == nullptr ||
        (args->CreateMutex == nullptr && args->DestroyMutex == nullptr &&
         args->LockMutex == nullptr && args->UnlockMutex == nullptr && args->flags == 0 &&
         args->pReserved == nullptr)) {
        HM_LOG_INFO("applications want to access library without multi-thread!");
        return CKR_OK;
    }
    if (args->pReserved != nullptr) {
        HM_LOG_WARN("'pReserved' of the initialize args should be NULL.");
        return CKR_ARGUMENTS_BAD;
    }
    // A nonzero flags word with neither known bit is refused; one carrying either bit passes
    // whatever else it holds.
    if (args->flags != 0 &&
        (args->flags & (CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK)) == 0) {
        HM_LOG_WARN("'flags' of the initialize args invalid.");
        return CKR_ARGUMENTS_BAD;
    }
    int callbacks = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    // Mutex callbacks must come all four or none; three given, for example, is refused.
    if (callbacks != 0 && callbacks != 4) {
        HM_LOG_ERROR("number of mutex functions of the initialize args invalid.");
        return CKR_ARGUMENTS_BAD;
    }
    m_mayCreateThreads = (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) == 0;
    if (!m_mayCreateThreads) HM_LOG_INFO("app want to not create thread.");
    // Callbacks are recorded only when the application does not allow OS locking.
    if ((args->flags & CKF_OS_LOCKING_OK) == 0 && args->CreateMutex != nullptr) {
        HM_LOG_INFO("use the application supplied mutex functions.");
        // Kept for the record only: the environment lock stays the library's own.
        m_createMutex = args->CreateMutex;
        m_destroyMutex = args->DestroyMutex;
        m_lockMutex = args->LockMutex;
        m_unlockMutex = args->UnlockMutex;
        return CKR_OK;
    }
    HM_LOG_INFO("use the native OS mutex functions.");
    return CKR_OK;
}

CK_RV CP11Env::AddRef() {
    HM_FUNC_TRACE("CP11Env_AddRef");
    // The count rises on every call. Going 0 to 1 returns CKR_OK; going 1 to 2 returns
    // CKR_CRYPTOKI_ALREADY_INITIALIZED.
    return ++m_refCount == 1 ? CKR_OK : CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

CK_RV CP11Env::ReleaseRef() {
    HM_FUNC_TRACE("CP11Env_ReleaseRef");
    // A zero count refuses the release before decrementing, so the count never goes negative.
    if (m_refCount.load() <= 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
    --m_refCount;
    return CKR_OK;
}
