#include "token/DialogLibrary.h"

#include <dlfcn.h>

#include "runtime/MessageLogger.h"

namespace {

// The function called `name`, or null (logged).
template <typename Function>
bool Resolve(void* library, const char* file, const char* name, Function* out) {
    *out = reinterpret_cast<Function>(dlsym(library, name));
    if (!*out) HM_LOG_ERROR("dialog library %s has no %s", file, name);
    return *out != nullptr;
}

}  // namespace

bool LoadDialogLibrary(const char* file, DialogTable* out) {
    // RTLD_NOW: a library missing a symbol of its own fails here, not in the middle of a prompt.
    void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        HM_LOG_ERROR("cannot load the dialog library %s: %s", file, why ? why : "");
        return false;
    }
    DialogTable table{};
    const bool complete = Resolve(library, file, "FrmPressConfirm", &table.pressConfirm) &&
                          Resolve(library, file, "FrmVerifyPin", &table.verifyPin) &&
                          Resolve(library, file, "FrmAlert", &table.alert) &&
                          Resolve(library, file, "FrmCloseWindow", &table.closeWindow);
    // An incomplete library stays loaded too: its constructors have run, and unloading a
    // GUI toolkit that may have set up process-wide state is not safe.
    if (complete) *out = table;
    return complete;
}
