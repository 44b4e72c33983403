// The process-wide access to the PKCS#11 module: loaded and initialised on first use, kept
// loaded until the process ends. All PKCS#11 use in the tool goes through it.
#pragma once

#include "p11/AuxFunctionList.h"
#include "platform/loader/ModuleLoader.h"

namespace hm {

using hmplat::LoadStatus;
using hmplat::ModuleLoader;

class VZMgrCPKCS11 {
public:
    // Loads the module from ModuleLoader::ModulePath() on first call; null when it cannot
    // be loaded (the caller ends the program), with the reason in LastStatus().
    static VZMgrCPKCS11* getVZMgrCPKCS11Inst();
    static LoadStatus LastStatus();

    CK_FUNCTION_LIST* GetP11Func() const { return m_loader.Functions(); }
    _AUX_FUNC_LIST* GetP11AuxFunc() const { return m_loader.Auxiliary(); }
    // C_Finalize once; wakes the slot-event thread's wait.
    CK_RV Finalize() { return m_loader.Finalize(); }

private:
    ModuleLoader m_loader;
};

}  // namespace hm
