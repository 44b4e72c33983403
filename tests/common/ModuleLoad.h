// The PKCS#11 module at a path, as a client program loads it: dlopen, C_GetFunctionList (and
// the vendor's E_GetAuxFunctionList) and C_Initialize. The library stays loaded for the rest of
// the process; a library already loaded (by the signing API, say) is the same instance.
#pragma once

#include <dlfcn.h>

#include "p11/AuxFunctionList.h"
#include "runtime/pkcs11.h"

namespace hmtest {

// The list an entry point of the module hands out; null when the library or the entry point
// is missing.
template <typename List, typename GetList>
List* ModuleList(const char* path, const char* entryPoint) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return nullptr;
    auto get = reinterpret_cast<GetList>(dlsym(module, entryPoint));
    List* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK) return nullptr;
    return list;
}

// The function list, not initialised here.
inline CK_FUNCTION_LIST* ModuleFunctions(const char* path) {
    return ModuleList<CK_FUNCTION_LIST, CK_C_GetFunctionList>(path, "C_GetFunctionList");
}

inline _AUX_FUNC_LIST* ModuleAuxFunctions(const char* path) {
    return ModuleList<_AUX_FUNC_LIST, E_GETAUXFUNCTIONLIST>(path, "E_GetAuxFunctionList");
}

// The module's function list once initialised; null when any step fails.
inline CK_FUNCTION_LIST* LoadModule(const char* path) {
    CK_FUNCTION_LIST* list = ModuleFunctions(path);
    if (list == nullptr || list->C_Initialize(nullptr) != CKR_OK) return nullptr;
    return list;
}

}  // namespace hmtest
