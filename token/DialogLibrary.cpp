#include "token/DialogLibrary.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/MessageLogger.h"

namespace {

// The folders the dynamic loader searches for the dependencies of the library holding this
// code, in its order: LD_LIBRARY_PATH, the run path with $ORIGIN expanded, the system folders.
// Asked of the loader instead of left to dlopen, which takes the run path of its caller: a
// sanitizer's dlopen interceptor is that caller, not the module.
std::vector<std::string> LoaderSearchFolders() {
    Dl_info info;
    void* self = nullptr;  // the link map, which glibc takes as the library's handle
    if (dladdr1(reinterpret_cast<void*>(&LoadDialogLibrary), &info, &self, RTLD_DL_LINKMAP) == 0 ||
        self == nullptr) {
        return {};
    }
    Dl_serinfo sizes;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &sizes) != 0) return {};
    std::unique_ptr<Dl_serinfo, void (*)(void*)> list(
        static_cast<Dl_serinfo*>(malloc(sizes.dls_size)), free);
    if (!list || dlinfo(self, RTLD_DI_SERINFOSIZE, list.get()) != 0 ||
        dlinfo(self, RTLD_DI_SERINFO, list.get()) != 0) {
        return {};
    }
    std::vector<std::string> folders;
    for (unsigned i = 0; i < list->dls_cnt; ++i) {
        const char* name = list->dls_serpath[i].dls_name;
        if (name && *name) folders.emplace_back(name);
    }
    return folders;
}

// Opens `file` as the dynamic loader would open a dependency of this library of that name; a
// file name with a folder is opened as it is.
void* OpenLikeADependency(const char* file) {
    if (!strchr(file, '/')) {
        for (const std::string& folder : LoaderSearchFolders()) {
            const std::string path = folder + "/" + file;
            if (access(path.c_str(), F_OK) != 0) continue;
            // RTLD_NOW: a library missing a symbol of its own fails here, not in a prompt.
            if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
        }
    }
    // A path, or a name only the loader's cache knows.
    return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

// The function called `name`, or null (logged).
template <typename Function>
bool Resolve(void* library, const char* file, const char* name, Function* out) {
    *out = reinterpret_cast<Function>(dlsym(library, name));
    if (!*out) HM_LOG_ERROR("dialog library %s has no %s", file, name);
    return *out != nullptr;
}

}  // namespace

bool LoadDialogLibrary(const char* file, DialogTable* out) {
    void* library = OpenLikeADependency(file);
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
