// The user's runtime folder (/run/user/<uid>, where tests/isolate.sh mounts a fresh tmpfs), made
// for a test row that has one and taken away after it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace slottest {

class RuntimeFolder {
public:
    explicit RuntimeFolder(bool make) : m_path("/run/user/" + std::to_string(geteuid())) {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
        if (make) {
            std::filesystem::create_directories("/run/user", ignored);
            m_made = mkdir(m_path.c_str(), 0700) == 0;
        }
    }
    ~RuntimeFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;
    bool Made() const { return m_made; }

private:
    std::string m_path;
    bool m_made = false;
};

}  // namespace slottest
