#include "runtime/UserIpcSecret.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/IpcOwnership.h"
#include "runtime/MessageLogger.h"
#include "runtime/NoDestructor.h"
#include "runtime/PerUserCache.h"
#include "runtime/UniqueFd.h"
#include "runtime/UserFolder.h"

namespace UserIpcSecret {

namespace {

// What the look-up found: the value, or why there is none.
struct Found {
    bool present = false;
    std::array<uint8_t, kSize> value{};
    std::string why;
};

bool Random(uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadExactly(int fd, uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The value from an opened file, which must be the user's own owner-only regular file of
// exactly the value's size.
bool ReadChecked(int fd, const std::string& path, uint8_t out[kSize], std::string* why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = "cannot check \"" + path + "\": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        *why = "refusing \"" + path + "\": " + DescribeFileObject(st) +
               ": expected an owner-only file of this user";
        return false;
    }
    if (st.st_size != static_cast<off_t>(kSize) || !ReadExactly(fd, out, kSize)) {
        *why = "refusing \"" + path + "\": " + std::to_string(static_cast<long long>(st.st_size)) +
               " bytes, expected " + std::to_string(kSize) + "; remove it to make a new one";
        return false;
    }
    return true;
}

}  // namespace

// The file is made whole under a temporary name (O_EXCL, 0600) and linked in place: the name
// appears with its whole value or not at all, and of two first processes the second's link
// fails and it reads the first's value.
bool MakeFile(const std::string& folder, std::string* why) {
    const std::string path = folder + "/" + kFileName;
    uint8_t value[kSize];
    uint8_t tag[8];
    if (!Random(value, sizeof(value)) || !Random(tag, sizeof(tag))) {
        *why = std::string("no random bytes: ") + strerror(errno);
        return false;
    }
    char name[64];
    snprintf(name, sizeof(name), "/.%s.%02x%02x%02x%02x%02x%02x%02x%02x", kFileName, tag[0], tag[1],
             tag[2], tag[3], tag[4], tag[5], tag[6], tag[7]);
    const std::string temporary = folder + name;
    bool written = false;
    {
        UniqueFd file(
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        written = file.Get() >= 0 &&
                  write(file.Get(), value, sizeof(value)) == static_cast<ssize_t>(sizeof(value)) &&
                  fsync(file.Get()) == 0;
    }
    explicit_bzero(value, sizeof(value));
    const int linked = written && link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
    unlink(temporary.c_str());
    if (linked == 0 || linked == EEXIST) return true;
    *why = "cannot make \"" + path + "\": " + strerror(linked);
    return false;
}

namespace {

bool Load(uint8_t out[kSize], std::string* why) {
    const std::string folder = UserFolder::Find(why);
    if (folder.empty()) return false;
    const std::string path = folder + "/" + kFileName;
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.Get() >= 0) return ReadChecked(file.Get(), path, out, why);
        if (errno != ENOENT) {
            struct stat st;
            *why = lstat(path.c_str(), &st) == 0
                       ? "refusing \"" + path + "\": " + DescribeFileObject(st) +
                             ": expected an owner-only file of this user"
                       : "cannot open \"" + path + "\": " + strerror(errno);
            return false;
        }
        if (attempt == 0 && !MakeFile(folder, why)) return false;
    }
    *why = "\"" + path + "\" went away as it was made";
    return false;
}

}  // namespace

bool Get(uint8_t out[kSize]) {
    static NoDestructor<PerUserCache<Found>> cache;
    const uid_t uid = geteuid();
    bool first = false;
    Found found = cache.Get().Get(
        uid,
        [] {
            Found fresh;
            fresh.present = Load(fresh.value.data(), &fresh.why);
            return fresh;
        },
        &first);
    if (first && !found.present) {
        HM_LOG_WARN(
            "the System V objects of %s are keyed by their names alone, which other users "
            "can compute: %s",
            DescribeUser(uid).c_str(), found.why.c_str());
    }
    if (found.present) memcpy(out, found.value.data(), kSize);
    explicit_bzero(found.value.data(), kSize);
    return found.present;
}

}  // namespace UserIpcSecret
