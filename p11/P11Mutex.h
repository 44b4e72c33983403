// The environment lock: the library's own recursive mutex, or the four mutex callbacks an
// application supplied through CK_C_INITIALIZE_ARGS.
#pragma once

#include <memory>

#include "runtime/ThreadMutex.h"
#include "runtime/pkcs11.h"

class P11Mutex {
public:
    P11Mutex() = default;
    virtual ~P11Mutex();
    P11Mutex(const P11Mutex&) = delete;
    P11Mutex& operator=(const P11Mutex&) = delete;

    CK_RV CreateOSMutex();
    CK_RV Create(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lock,
                 CK_UNLOCKMUTEX unlock);
    CK_RV Lock();
    CK_RV Unlock();
    CK_RV Destroy();

private:
    bool m_useOwnMutex = true;
    std::unique_ptr<ThreadMutex> m_ownMutex;
    CK_VOID_PTR m_appMutex = nullptr;
    CK_CREATEMUTEX m_create = nullptr;
    CK_DESTROYMUTEX m_destroy = nullptr;
    CK_LOCKMUTEX m_lock = nullptr;
    CK_UNLOCKMUTEX m_unlock = nullptr;
};
