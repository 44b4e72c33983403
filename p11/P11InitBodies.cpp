// Bodies of C_Initialize, C_Finalize and C_GetInfo.
#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "p11/PaddedText.h"
#include "p11/VZCSP11Env.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/ModuleConfig.h"

namespace {

// The initialisation arguments are checked once per process (also across C_Finalize).
CK_RV CheckInitArgsOnce(CP11Env* p11Env, CK_VOID_PTR pInitArgs) {
    static ThreadMutex mutex;
    static bool checked = false;
    ThreadMutexHolder holder(&mutex);
    if (checked) return CKR_OK;
    CK_RV rv = p11Env->CheckInitArgs(pInitArgs);
    if (rv == CKR_OK) checked = true;
    return rv;
}

}  // namespace

namespace p11body {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    VZCSP11Env* env = p11frame::Environment();
    // A process that cannot join the others would never see a token: it is told so here
    // (the log names the cause), and the next C_Initialize tries again.
    CK_RV rv = env->GetInitResult();
    if (rv != CKR_OK) {
        HM_LOG_ERROR("C_Initialize: the module cannot join its other processes: 0x%lx",
                     static_cast<unsigned long>(rv));
        return rv;
    }
    // Returns once the device monitor has set up its first run; the tokens it found are in
    // the shared slot table then, also those whose notice came before this process listened.
    // A process whose shared objects were removed meanwhile joins the others again first.
    env->GetSlotManager()->CheckSharedState();
    env->GetSlotManager()->WaitForMonitorFirstRun();
    env->GetSlotManager()->SyncSlotsFromTable();
    rv = CheckInitArgsOnce(env->GetP11Env(), pInitArgs);
    if (rv != CKR_OK) return rv;
    LockP11EnvHolder lock(env->GetP11Env());
    rv = env->GetP11Env()->AddRef();
    if (rv == CKR_OK) env->GetSlotManager()->GetQueue().Restart();
    return rv;
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    HM_FUNC_TRACE("_C_Finalize");
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    VZCSP11Env* env = p11frame::Environment();
    CP11Env* p11Env = env->GetP11Env();
    if (!p11Env->IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    LockP11EnvHolder lock(p11Env);
    // Tested again under the lock: two threads may finalize the last reference at once.
    CK_RV rv = p11Env->ReleaseRef();
    if (rv == CKR_OK && !p11Env->IsInitialized()) env->OnLastFinalize();
    return rv;
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    if (!p11frame::Environment()->GetP11Env()->IsInitialized()) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const ModuleConfig& config = GetModuleConfig();
    pInfo->cryptokiVersion = {2, 20};
    CopyPadded(pInfo->manufacturerID, config.manufacturerId, sizeof(pInfo->manufacturerID));
    pInfo->flags = 0;
    CopyPadded(pInfo->libraryDescription, config.libraryDescription,
               sizeof(pInfo->libraryDescription));
    pInfo->libraryVersion = {1, 20};
    return CKR_OK;
}

}  // namespace p11body
