/*
 * Wraps one mutex that is either the module's own ThreadMutex (CreateOSMutex) or the
 * application's, reached through the four callbacks given to Create; m_useOwnMutex chooses which
 * path Lock, Unlock and Destroy take.
 */
#include "p11/P11Mutex.h"

P11Mutex::~P11Mutex() { Destroy(); }

CK_RV P11Mutex::CreateOSMutex() {
    m_useOwnMutex = true;
    if (!m_ownMutex) m_ownMutex = std::make_unique<ThreadMutex>();
    return CKR_OK;
}

CK_RV P11Mutex::Create(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lock,
                       CK_UNLOCKMUTEX unlock) {
    // Cleared before the null check, so a Create refused for a missing callback still leaves the
    // own mutex unused.
    m_useOwnMutex = false;
    if (create == nullptr || destroy == nullptr || lock == nullptr || unlock == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    m_create = create;
    m_destroy = destroy;
    m_lock = lock;
    m_unlock = unlock;
    return m_create(&m_appMutex);
}

CK_RV P11Mutex::Lock() {
    if (m_useOwnMutex) {
        if (!m_ownMutex) return CKR_CANT_LOCK;
        m_ownMutex->Lock();
        return CKR_OK;
    }
    return m_lock == nullptr ? CKR_CANT_LOCK : m_lock(m_appMutex);
}

CK_RV P11Mutex::Unlock() {
    if (m_useOwnMutex) {
        if (!m_ownMutex) return CKR_CANT_LOCK;
        m_ownMutex->Unlock();
        return CKR_OK;
    }
    return m_unlock == nullptr ? CKR_CANT_LOCK : m_unlock(m_appMutex);
}

CK_RV P11Mutex::Destroy() {
    if (m_useOwnMutex) {
        m_ownMutex.reset();
        return CKR_OK;
    }
    if (m_destroy == nullptr) return CKR_CANT_LOCK;
    CK_RV rv = m_destroy(m_appMutex);
    // Only a successful destroy drops the handle, so a failed one can be tried again.
    if (rv == CKR_OK) m_appMutex = nullptr;
    return rv;
}
