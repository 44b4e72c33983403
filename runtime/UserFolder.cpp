#include "runtime/UserFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/IpcOwnership.h"
#include "runtime/ModuleConfig.h"
#include "runtime/NoDestructor.h"
#include "runtime/PerUserCache.h"
#include "runtime/UniqueFd.h"

namespace UserFolder {

namespace {

std::string LookUpHome(uid_t uid) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(4096);
    int rc;
    while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::string();
    }
    std::string home = found->pw_dir;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

// The setting's components; empty when it is not a plain relative path.
std::vector<std::string> Components() {
    std::vector<std::string> parts;
    const std::string folder = GetModuleConfig().userFolder;
    if (folder.empty() || folder[0] == '/') return {};
    size_t start = 0;
    while (start <= folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        const std::string part = folder.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return {};
        parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// The effective user's home folder, empty when the password database names none. Asked once
// per process: the database may be a network service.
std::string Home() {
    static NoDestructor<PerUserCache<std::string>> cache;
    const uid_t uid = geteuid();
    return cache.Get().Get(uid, [uid] { return LookUpHome(uid); });
}

void SetWhy(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
}

// What is in the folder's place and what to do: a folder of the user is closed to others, and
// anything else is moved away (renaming needs only the folder above; another user's files in
// it cannot be removed).
std::string Misplaced(const std::string& shown, const struct stat& st) {
    const bool ownFolder = S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    return "refusing \"" + shown + "\": " + DescribeFileObject(st) +
           ": expected an owner-only folder of this user; " +
           (ownFolder ? "close it to others (chmod 700 \"" + shown + "\")"
                      : "move it away (mv \"" + shown + "\" \"" + shown + ".old\")");
}

// Goes from the folder `dir` holds into its component `name`, made when missing and opened
// without following a link. The last component must be owner-only; those above it must at
// least be closed to other writers.
bool EnterComponent(UniqueFd* dir, const std::string& name, const std::string& shown, bool last,
                    std::string* why) {
    const int made = mkdirat(dir->Get(), name.c_str(), 0700) == 0 ? 0 : errno;
    const int next =
        openat(dir->Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (next < 0) {
        if (errno == ENOENT && made != 0) {
            SetWhy(why, "cannot make \"" + shown + "\": " + strerror(made));
        } else if (fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            SetWhy(why, Misplaced(shown, st));
        } else {
            SetWhy(why, "cannot open \"" + shown + "\": " + strerror(errno));
        }
        return false;
    }
    dir->Reset(next);
    if (fstat(next, &st) != 0) {
        SetWhy(why, "cannot check \"" + shown + "\": " + strerror(errno));
        return false;
    }
    const mode_t closed = last ? 077 : 022;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & closed) != 0) {
        SetWhy(why, Misplaced(shown, st));
        return false;
    }
    return true;
}

// "/" + name below the root, home + "/" + name elsewhere.
std::string Below(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

std::string Path() {
    const std::string home = Home();
    if (home.empty() || Components().empty()) return std::string();
    return Below(home, GetModuleConfig().userFolder);
}

std::string Find(std::string* why, Lack* lack) {
    Lack ignored;
    if (lack == nullptr) lack = &ignored;
    *lack = Lack::kNoPlace;
    const std::vector<std::string> parts = Components();
    if (parts.empty()) {
        SetWhy(why, "the user folder setting \"" + std::string(GetModuleConfig().userFolder) +
                        "\" is not a relative path");
        return std::string();
    }
    const std::string home = Home();
    if (home.empty()) {
        SetWhy(why, "no home folder for " + DescribeUser(geteuid()) + " in the password database");
        return std::string();
    }
    // The home folder itself is where the password database says, links and all.
    UniqueFd dir(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) {
        SetWhy(why, "cannot open the home folder \"" + home + "\": " + strerror(errno));
        return std::string();
    }
    struct stat st;
    if (fstat(dir.Get(), &st) != 0) {
        SetWhy(why, "cannot check the home folder \"" + home + "\": " + strerror(errno));
        return std::string();
    }
    if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        std::string text = "refusing the home folder \"" + home + "\": " + DescribeFileObject(st) +
                           ": expected a folder of this user that no other user can write; make "
                           "it the user's own and owner-only (chmod 700 \"" + home + "\")";
        // What another user could have put in the folder's place meanwhile must go too.
        struct stat inside;
        const std::string folder = Below(home, GetModuleConfig().userFolder);
        if (lstat(folder.c_str(), &inside) == 0 &&
            (!S_ISDIR(inside.st_mode) || inside.st_uid != geteuid() || (inside.st_mode & 077) != 0)) {
            text += " and move away \"" + folder + "\" (" + DescribeFileObject(inside) + ")";
        }
        SetWhy(why, text);
        return std::string();
    }
    *lack = Lack::kRefused;
    std::string shown = home;
    for (size_t i = 0; i < parts.size(); ++i) {
        shown = Below(shown, parts[i]);
        if (!EnterComponent(&dir, parts[i], shown, i + 1 == parts.size(), why)) {
            return std::string();
        }
    }
    *lack = Lack::kNone;
    return shown;
}

bool IsOwnPrivateFolder(const std::string& path) {
    std::string folder = path;
    // lstat through a trailing "/" would follow a link in the folder's place.
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat st;
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

std::string RuntimePath() {
    return "/run/user/" + std::to_string(static_cast<unsigned long>(geteuid()));
}

std::string RuntimeFolder() {
    const std::string path = RuntimePath();
    return IsOwnPrivateFolder(path) ? path : std::string();
}

}  // namespace UserFolder
