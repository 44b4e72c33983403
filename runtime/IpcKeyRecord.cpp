#include "runtime/IpcKeyRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "runtime/IpcOwnership.h"
#include "runtime/NoDestructor.h"
#include "runtime/SipHash.h"
#include "runtime/UniqueFd.h"

namespace IpcKeyRecord {

namespace {

struct Entry {
    uint32_t key;
};
static_assert(sizeof(Entry) == 4, "a record entry is one 32-bit key");

// The keys this process knows to be in the record, and the folder it is in (empty while the
// user has no value: nothing is recorded then).
struct Known {
    std::mutex lock;
    std::string folder;
    bool usable = false;
    bool full = false;  // keys derived since went unrecorded
    std::unordered_set<int32_t> keys;
    // The record file those keys are in, where this process read or wrote one: a record made
    // afresh meanwhile (another process moved the user to a new value) takes none of the keys
    // this process still derives from the old value.
    bool haveFile = false;
    dev_t dev = 0;
    ino_t ino = 0;
    // The value the record was read or started for (0: the one decided at the start): a thread
    // that derived a key from the value this process is leaving keeps it out of the new record.
    uint64_t tag = 0;
};

Known& State() {
    static NoDestructor<Known> known;
    return known.Get();
}

std::string PathIn(const std::string& folder) { return folder + "/" + kFileName; }

// The record's keys; false, with the reason, when it is not the user's own regular file of
// whole keys (a missing record is an empty one).
bool Read(const std::string& folder, std::vector<int32_t>* keys, std::string* why,
          struct stat* seen) {
    const std::string path = PathIn(folder);
    UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    seen->st_ino = 0;
    if (file.Get() < 0) {
        if (errno == ENOENT) return true;
        const int error = errno;
        *why = "\"" + path + "\" is " +
               (lstat(path.c_str(), &st) == 0 ? DescribeFileObject(st)
                                              : std::string("not readable: ") + strerror(error));
        return false;
    }
    if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        *why = "\"" + path + "\" is " + DescribeFileObject(st);
        return false;
    }
    *seen = st;
    const size_t size = static_cast<size_t>(st.st_size);
    if (size % sizeof(Entry) != 0 || size > kMaxKeys * sizeof(Entry)) {
        *why = "\"" + path + "\" has " + std::to_string(size) + " bytes, not whole keys of " +
               std::to_string(sizeof(Entry)) + " bytes up to " + std::to_string(kMaxKeys);
        return false;
    }
    // A full record takes no more keys: those derived after it are unknown, like an unusable
    // record's.
    if (size == kMaxKeys * sizeof(Entry)) {
        *why = "\"" + path + "\" is full (" + std::to_string(kMaxKeys) + " keys)";
        return false;
    }
    std::vector<Entry> entries(size / sizeof(Entry));
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(file.Get(), reinterpret_cast<char*>(entries.data()) + done,
                                size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < done / sizeof(Entry); ++i) {
        keys->push_back(static_cast<int32_t>(entries[i].key));
    }
    return true;
}

}  // namespace

uint64_t Tag(const uint8_t* value) {
    static const char kWhat[] = "ipc-keys";
    return SipHash24(value, kWhat, sizeof(kWhat) - 1) | 1;
}

Found Look(const std::string& folder, std::string* what, uint64_t tag) {
    std::vector<int32_t> keys;
    struct stat seen {};
    const bool usable = Read(folder, &keys, what, &seen);
    {
        Known& known = State();
        std::lock_guard<std::mutex> guard(known.lock);
        known.folder = folder;
        known.usable = usable;
        known.full = false;
        known.keys.clear();
        known.keys.insert(keys.begin(), keys.end());
        known.haveFile = seen.st_ino != 0;
        known.dev = seen.st_dev;
        known.ino = seen.st_ino;
        known.tag = tag;
    }
    if (!usable) return Found::kUnusable;
    for (const int32_t key : keys) {
        if (ForeignObjectAtKey(key, what)) return Found::kForeign;
    }
    return Found::kNothing;
}

void Note(int32_t key, uint64_t tag, const std::function<bool()>& inUse) {
    std::string folder;
    bool haveFile = false;
    dev_t dev = 0;
    ino_t ino = 0;
    {
        Known& known = State();
        std::lock_guard<std::mutex> guard(known.lock);
        if (known.folder.empty() || !known.usable || known.keys.count(key) != 0) return;
        if (known.tag != 0 && tag != known.tag) return;
        if (known.keys.size() + 1 >= kMaxKeys) {
            // The last entry would fill it: from here on the keys are not recorded.
            known.full = true;
            return;
        }
        known.keys.insert(key);
        folder = known.folder;
        haveFile = known.haveFile;
        dev = known.dev;
        ino = known.ino;
    }
    // One write of a whole entry in append mode: entries of processes writing at once never mix.
    // A record removed since this process read or wrote it was removed by a move: the keys of
    // the value this process may still be on do not make it again.
    UniqueFd file(open(PathIn(folder).c_str(),
                       O_WRONLY | O_APPEND | (haveFile ? 0 : O_CREAT) | O_NOFOLLOW | O_NONBLOCK |
                           O_CLOEXEC,
                       0600));
    struct stat st;
    if (file.Get() < 0 || fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || st.st_size % sizeof(Entry) != 0) {
        return;
    }
    // A record made afresh since this process read or wrote its own belongs to a new value
    // (another process moved the user's processes): a key of the value this process has not
    // left yet stays out of it, or the next look would take that key for one of the new value's.
    if (haveFile && (st.st_dev != dev || st.st_ino != ino)) return;
    // A new record may come at the old one's place and number (file systems give a removed
    // file's number to the next): where the user's processes use another value by now, this
    // record is that value's. They move to it before its record takes a key, so the value in use
    // is asked once the record is open.
    if (inUse && !inUse()) return;
    const Entry entry{static_cast<uint32_t>(key)};
    if (write(file.Get(), &entry, sizeof(entry)) != static_cast<ssize_t>(sizeof(entry))) return;
    if (!haveFile) {
        Known& known = State();
        std::lock_guard<std::mutex> guard(known.lock);
        if (!known.haveFile && known.folder == folder) {
            known.haveFile = true;
            known.dev = st.st_dev;
            known.ino = st.st_ino;
        }
    }
}

int RemoveOwnObjects() {
    const std::vector<int32_t> keys = Keys();
    int removed = 0;
    for (const int32_t key : keys) removed += RemoveOwnObjectsAtKey(key, false);
    return removed;
}

std::vector<int32_t> Keys() {
    Known& known = State();
    std::lock_guard<std::mutex> guard(known.lock);
    return std::vector<int32_t>(known.keys.begin(), known.keys.end());
}

long AttachedAtKnownKeys() {
    const std::vector<int32_t> keys = Keys();
    long attached = 0;
    for (const int32_t key : keys) attached += AttachCountAtKey(key);
    return attached;
}

bool Clear(const std::string& folder, std::string* why, uint64_t tag) {
    const std::string path = PathIn(folder);
    // A folder in its place goes too when it is empty; anything more is left to the user.
    const bool gone = unlink(path.c_str()) == 0 || errno == ENOENT ||
                      ((errno == EISDIR || errno == EPERM) && rmdir(path.c_str()) == 0);
    if (!gone) *why = "cannot replace \"" + path + "\" (" + strerror(errno) + "): remove it";
    Known& known = State();
    std::lock_guard<std::mutex> guard(known.lock);
    known.folder = folder;
    known.usable = gone;
    known.full = false;
    known.keys.clear();
    known.haveFile = false;
    known.tag = tag;
    return gone;
}

bool Recording() {
    Known& known = State();
    std::lock_guard<std::mutex> guard(known.lock);
    return known.usable && !known.full;
}

bool Full() {
    Known& known = State();
    std::lock_guard<std::mutex> guard(known.lock);
    return known.usable && known.full;
}

std::string Path() {
    Known& known = State();
    std::lock_guard<std::mutex> guard(known.lock);
    return known.folder.empty() ? std::string() : PathIn(known.folder);
}

}  // namespace IpcKeyRecord
