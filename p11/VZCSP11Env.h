// The per-process library environment: the library state (CP11Env), the slot manager and the
// session manager. Built on first use; the slot layer (and with it the device monitor) is
// started once per process by GetInstance, and tried again on the next fetch when that failed.
// A forked child that uses the module gets a fresh environment: the parent's threads do not
// exist in the child, so nothing of the parent's environment is touched there again.
//
// Lock order of the module, outermost first (a thread that holds one of these waits only for
// those after it):
//   1. the library lock of C_Initialize and C_Finalize (CP11Env::GetMutex);
//   2. this environment's mutex, held while the slot layer starts; once it has started,
//      fetching the environment takes no lock;
//   3. the slot manager's slot-initialisation mutex (CSlotManager);
//   4. a slot's locks: its thread lock, its process lock, its token's lock (CSlot::Lock);
//   5. leaf locks, under which nothing else is waited for: the slot map, the shared slot table
//      (its area held shared while used, then its area lock; held exclusively only by a join,
//      under the global lock, to let the area go or attach it), the session manager's map, the
//      slot-event queue, this environment's creation lock.
// A body holds a slot's locks while it works, so it reaches the managers through Sessions()
// and Slots() (P11Frame.h), which never start the slot layer.
#pragma once

#include <atomic>

#include "p11/CP11Env.h"
#include "runtime/IniFile.h"
#include "runtime/ThreadMutex.h"
#include "session/CP11SessionManager.h"
#include "slot/CSlotManager.h"

class VZCSP11Env {
public:
    // For the PKCS#11 bodies: the instance, with the slot layer initialised (or tried).
    static VZCSP11Env* GetInstance();
    // For object, session and slot code and their tests: the instance without starting the
    // slot layer or the monitor.
    static VZCSP11Env* GetInstanceNoInit();

    virtual ~VZCSP11Env();
    VZCSP11Env(const VZCSP11Env&) = delete;
    VZCSP11Env& operator=(const VZCSP11Env&) = delete;

    CP11Env* GetP11Env() { return &m_p11Env; }
    CSlotManager* GetSlotManager() { return &m_slotManager; }
    CP11SessionManager* GetSessionManager() { return &m_sessionManager; }

    // 1 on success, 0 on failure.
    int Initialize();
    // What the last initialisation of the slot layer gave: CKR_OK, or why this process cannot
    // join the other processes (an object another user planted under this user's names, ...).
    CK_RV GetInitResult();
    bool IsEnvInitialized() const { return m_envInitialized.load(std::memory_order_acquire); }

    // Wakes the threads that wait for slot events (they answer CKR_CRYPTOKI_NOT_INITIALIZED).
    void CancelSlotEventWaits();
    // C_Finalize of the last reference: wakes the slot-event waits and closes every slot's
    // sessions, which logs the slots off and wipes their PIN caches; the handles handed out so
    // far are invalid afterwards.
    void OnLastFinalize();

private:
    VZCSP11Env();
    void InitializeOnce();

    // Order 2 above: guards starting the slot layer and its result, never taken under a slot's
    // lock.
    ThreadMutex m_mutex;
    CP11Env m_p11Env;
    CSlotManager m_slotManager;
    CP11SessionManager m_sessionManager{&m_slotManager};
    otrel::IniFile m_iniFile;
    // Set by the first successful Initialize; stays set for the life of this environment. Read
    // without the mutex, so that a started environment is fetched without a lock.
    std::atomic<bool> m_envInitialized{false};
    // Under m_mutex: an Initialize runs on the thread that holds it (a fetch from inside it
    // returns at once).
    bool m_initializing = false;
    CK_RV m_initResult = CKR_OK;
};
