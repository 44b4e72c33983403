// The module's exported functions: each PKCS#11 function calls its body inside the one guard,
// and E_GetAuxFunctionList hands out the auxiliary list. Generated from the function list's
// X-macro, so the exports, the bodies and the list cannot drift apart.
#include "p11/P11Bodies.h"
#include "p11/P11ExportArgs.h"
#include "p11/P11Guard.h"

#define HM_EXPORT extern "C" __attribute__((visibility("default")))

#define HM_DEFINE_EXPORT_(name, params) \
    HM_EXPORT CK_RV name params { return P11Guard([&] { return p11body::name HM_ARGS_##name; }); }
CK_PKCS11_FUNCTIONS(HM_DEFINE_EXPORT_)
#undef HM_DEFINE_EXPORT_

HM_EXPORT CK_RV E_GetAuxFunctionList(_AUX_FUNC_LIST** ppList) {
    return P11Guard([&] {
        if (ppList == nullptr) return CKR_ARGUMENTS_BAD;
        // Callers receive a non-const pointer by the list's C signature; they only read it.
        *ppList = const_cast<_AUX_FUNC_LIST*>(p11body::AuxFunctionList());
        return CKR_OK;
    });
}
