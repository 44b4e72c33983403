// Loads the PKCS#11 module into a client program: dlopen of the configured path, the
// standard function list, C_Initialize and the vendor auxiliary list. Once C_Initialize
// has succeeded the library is never unloaded: the module starts threads of its own and
// registers process-wide state, so unloading it under them is unsafe.
#pragma once

#include <string>

#include "runtime/pkcs11.h"

struct _AUX_FUNC_LIST;

namespace hmplat {

enum class LoadStatus {
    Ok,
    LibraryMissing,      // dlopen failed
    NoFunctionList,      // no C_GetFunctionList, or it failed
    InitializeFailed,    // C_Initialize answered non-zero
    NoAuxiliaryList,     // no E_GetAuxFunctionList, or it failed
};

class ModuleLoader {
public:
    ModuleLoader() = default;
    ModuleLoader(const ModuleLoader&) = delete;
    ModuleLoader& operator=(const ModuleLoader&) = delete;
    // Unloads the library only when C_Initialize never succeeded.
    ~ModuleLoader();

    // HOLLOWMERE_MODULE when set (and the process is not set-id), else the configured path.
    static std::string ModulePath();

    // Loads and initialises the module at `path`. On NoAuxiliaryList the module is loaded and
    // initialised and Functions() is usable (a client that needs no vendor functions may go
    // on); on every other failure both lists are null.
    LoadStatus Load(const std::string& path);

    CK_FUNCTION_LIST* Functions() const { return m_functions; }
    _AUX_FUNC_LIST* Auxiliary() const { return m_auxiliary; }
    void* Handle() const { return m_handle; }

    // C_Finalize (wakes any thread waiting for slot events); the library stays loaded, and a
    // later C_Initialize through Functions() starts it again.
    CK_RV Finalize();

private:
    void Unload();

    void* m_handle = nullptr;
    CK_FUNCTION_LIST* m_functions = nullptr;
    _AUX_FUNC_LIST* m_auxiliary = nullptr;
    bool m_initialized = false;
};

}  // namespace hmplat
