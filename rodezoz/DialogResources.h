// Where the dialog library's resource files lie (language files, the transaction warning,
// alert icons): the folder named by HOLLOWMERE_RODEZOZ_RESOURCES, else the folder
// "JW_RODezoz_Resources" next to the library itself.
#pragma once

#include <string>

namespace rodezoz {

class DialogResources {
public:
    static constexpr const char* kEnvironmentVariable = "HOLLOWMERE_RODEZOZ_RESOURCES";
    static constexpr const char* kFolderName = "JW_RODezoz_Resources";

    // The folder, always ending in "/".
    static std::string Folder();
    static std::string FilePath(const std::string& name) { return Folder() + name; }
};

}  // namespace rodezoz
