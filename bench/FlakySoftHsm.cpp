// A peer module that fails now and then, to show how the multi-process benchmark copes with a
// process whose call fails: SoftHSM2 as it is, except that C_Initialize returns
// CKR_GENERAL_ERROR in about one process of four (drawn once in each process, at its first
// C_Initialize). Every other function is SoftHSM's own. Given to the benchmark as its peer:
//   HM_BENCH_MODULE_LOG=/dev/null bench/with-tokens.sh build/plain
//       build/plain/bench/hm_bench_multiprocess build/plain/p11/libHollowmere.so
//       build/plain/bench/libhm_bench_flaky_softhsm.so
#include <dlfcn.h>
#include <sys/random.h>

#include "runtime/pkcs11.h"

namespace {

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

CK_FUNCTION_LIST gList;          // SoftHSM's, with C_Initialize replaced
CK_C_Initialize gInitialize;     // SoftHSM's own
int gFails = -1;                 // this process's draw: 1 fails, 0 passes, -1 not drawn

CK_RV FlakyInitialize(CK_VOID_PTR args) {
    if (gFails < 0) {
        unsigned char byte = 0;
        gFails = getrandom(&byte, 1, 0) == 1 && byte < 64 ? 1 : 0;
    }
    return gFails == 1 ? CKR_GENERAL_ERROR : gInitialize(args);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    if (gInitialize == nullptr) {
        void* softHsm = dlopen(kSoftHsm, RTLD_NOW | RTLD_LOCAL);
        auto get = softHsm == nullptr ? nullptr
                                      : reinterpret_cast<CK_C_GetFunctionList>(
                                            dlsym(softHsm, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR theirs = nullptr;
        if (get == nullptr || get(&theirs) != CKR_OK || theirs == nullptr) {
            return CKR_GENERAL_ERROR;
        }
        gList = *theirs;
        gInitialize = theirs->C_Initialize;
        gList.C_Initialize = FlakyInitialize;
        gList.C_GetFunctionList = C_GetFunctionList;
    }
    *list = &gList;
    return CKR_OK;
}
