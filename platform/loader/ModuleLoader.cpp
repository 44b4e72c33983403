/*
 * Loads a PKCS#11 module and keeps it resident once C_Initialize succeeds. Load opens the library,
 * fetches and initialises the standard list, then looks for the auxiliary list. Unload and the
 * destructor close the library only while initialisation has not succeeded. Finalize needs a
 * successful Load first.
 */
#include "platform/loader/ModuleLoader.h"

#include <dlfcn.h>
#include <stdlib.h>

#include "runtime/ModuleConfig.h"

namespace hmplat {

namespace {
using GetFunctionListFn = CK_RV (*)(CK_FUNCTION_LIST**);
using GetAuxFunctionListFn = CK_RV (*)(_AUX_FUNC_LIST**);
}  // namespace

ModuleLoader::~ModuleLoader() {
    if (!m_initialized) Unload();
}

std::string ModuleLoader::ModulePath() {
    // secure_getenv gives null in a set-id process, and an empty value falls through to the
    // configured path.
    const char* over = secure_getenv("HOLLOWMERE_MODULE");
    if (over != nullptr && over[0] != '\0') return over;
    return GetModuleConfig().modulePath;
}

void ModuleLoader::Unload() {
    if (m_handle != nullptr && !m_initialized) dlclose(m_handle);
    m_handle = nullptr;
    m_functions = nullptr;
    m_auxiliary = nullptr;
}

LoadStatus ModuleLoader::Load(const std::string& path) {
    // A loaded module is not reopened, even for another path; the status comes from the aux list
    // already found.
    if (m_handle != nullptr) return m_auxiliary != nullptr ? LoadStatus::Ok
                                                           : LoadStatus::NoAuxiliaryList;
    // RTLD_LOCAL keeps the module's symbols out of the global namespace, and lazy binding resolves
    // its calls on first use.
    m_handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (m_handle == nullptr) return LoadStatus::LibraryMissing;

    auto getList = reinterpret_cast<GetFunctionListFn>(dlsym(m_handle, "C_GetFunctionList"));
    if (getList == nullptr || getList(&m_functions) != CKR_OK || m_functions == nullptr) {
        Unload();
        return LoadStatus::NoFunctionList;
    }
    // m_initialized is still false here, so Unload really closes the library on either failure.
    if (m_functions->C_Initialize == nullptr || m_functions->C_Initialize(nullptr) != CKR_OK) {
        Unload();
        return LoadStatus::InitializeFailed;
    }
    m_initialized = true;

    auto getAux = reinterpret_cast<GetAuxFunctionListFn>(dlsym(m_handle, "E_GetAuxFunctionList"));
    if (getAux == nullptr || getAux(&m_auxiliary) != CKR_OK || m_auxiliary == nullptr) {
        // A missing aux list leaves the module loaded and initialised, with Functions() usable.
        m_auxiliary = nullptr;
        return LoadStatus::NoAuxiliaryList;
    }
    return LoadStatus::Ok;
}

CK_RV ModuleLoader::Finalize() {
    if (m_functions == nullptr || !m_initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return m_functions->C_Finalize(nullptr);
}

}  // namespace hmplat
