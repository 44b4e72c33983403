/*
 * Chooses the resource folder: a non-empty variable from secure_getenv, which gives null in
 * secure-execution processes, else a subfolder of the library's own folder found through dladdr.
 */
#include "rodezoz/DialogResources.h"

#include <dlfcn.h>

#include <cstdlib>

namespace rodezoz {

std::string DialogResources::Folder() {
    std::string folder;
    if (const char* configured = secure_getenv(kEnvironmentVariable); configured && *configured) {
        folder = configured;
    } else {
        Dl_info info{};
        // dladdr on one of this library's functions names the file it was loaded from; for
        // /lib/a.so the folder becomes /lib/JW_RODezoz_Resources/.
        if (dladdr(reinterpret_cast<void*>(&DialogResources::Folder), &info) && info.dli_fname) {
            folder = info.dli_fname;
            const size_t slash = folder.rfind('/');
            // A file name without a slash means the current folder.
            folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
        } else {
            folder = ".";
        }
        folder += std::string("/") + kFolderName;
    }
    if (folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace rodezoz
