// The PKCS#11 module at a path, as a client program loads it: dlopen, C_GetFunctionList and
// C_Initialize. The library stays loaded for the rest of the process.
#pragma once

#include <dlfcn.h>

#include "runtime/pkcs11.h"

namespace hmtest {

// The module's function list once initialised; null when any step fails.
inline CK_FUNCTION_LIST* LoadModule(const char* path) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK || list->C_Initialize(nullptr) != CKR_OK)
        return nullptr;
    return list;
}

}  // namespace hmtest
