#include "runtime/IpcKeyRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/IpcOwnership.h"
#include "runtime/NoDestructor.h"
#include "runtime/SipHash.h"
#include "runtime/UniqueFd.h"

namespace IpcKeyRecord {

namespace {

// One word of the record: a key, or a kind mark before one (kMark).
struct Word {
    uint32_t value;
};
static_assert(sizeof(Word) == 4, "a record word is 32 bits");
constexpr uint32_t kMark = 0;  // IPC_PRIVATE: never a key

// Kinds a key is recorded with: the bits of IpcKind, and kEither for a key a build before this
// one recorded without its kind.
constexpr uint8_t kEither = 4;

// The kinds an object at a key recorded with `bits` may be of, for the look.
IpcKinds KindsToLook(uint8_t bits) {
    const IpcKinds known = bits & kEitherIpcKind;
    return known != 0 ? known : kEitherIpcKind;
}

struct Recorded {
    int32_t key;
    uint8_t bits;
};

// The keys this process knows to be in the record, and the folder it is in (empty while the
// user has no value: nothing is recorded then).
struct Known {
    std::mutex lock;
    std::string folder;
    bool usable = false;
    bool full = false;  // keys derived since went unrecorded
    std::unordered_map<int32_t, uint8_t> keys;  // with their kinds' bits
    size_t words = 0;  // in the record, as far as this process read and wrote it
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

// The record's keys with their kinds, and its number of words; false, with the reason, when it
// is not the user's own regular file of whole words (a missing record is an empty one).
bool Read(const std::string& folder, std::vector<Recorded>* keys, size_t* words, std::string* why,
          struct stat* seen) {
    const std::string path = PathIn(folder);
    UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    seen->st_ino = 0;
    *words = 0;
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
    if (size % sizeof(Word) != 0 || size > kMaxKeys * sizeof(Word)) {
        *why = "\"" + path + "\" has " + std::to_string(size) + " bytes, not whole keys of " +
               std::to_string(sizeof(Word)) + " bytes up to " + std::to_string(kMaxKeys);
        return false;
    }
    // A full record takes no more keys: those derived after it are unknown, like an unusable
    // record's.
    if (size == kMaxKeys * sizeof(Word)) {
        *why = "\"" + path + "\" is full (" + std::to_string(kMaxKeys) + " keys)";
        return false;
    }
    std::vector<Word> entries(size / sizeof(Word));
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(file.Get(), reinterpret_cast<char*>(entries.data()) + done,
                                size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    *words = done / sizeof(Word);
    // Marks count up to the key they stand before; more than two (an entry cut short before
    // another one) tell no kind.
    int marks = 0;
    for (size_t i = 0; i < *words; ++i) {
        if (entries[i].value == kMark) {
            ++marks;
            continue;
        }
        const uint8_t bits = marks == 1   ? KindsOf(IpcKind::kSemaphoreSet)
                             : marks == 2 ? KindsOf(IpcKind::kSegment)
                                          : kEither;
        keys->push_back({static_cast<int32_t>(entries[i].value), bits});
        marks = 0;
    }
    return true;
}

}  // namespace

uint64_t Tag(const uint8_t* value) {
    static const char kWhat[] = "ipc-keys";
    return SipHash24(value, kWhat, sizeof(kWhat) - 1) | 1;
}

Found Look(const std::string& folder, std::string* what, uint64_t tag) {
    std::vector<Recorded> recorded;
    size_t words = 0;
    struct stat seen {};
    const bool usable = Read(folder, &recorded, &words, what, &seen);
    std::unordered_map<int32_t, uint8_t> keys;
    std::vector<int32_t> order;  // as recorded, for the look
    for (const Recorded& r : recorded) {
        uint8_t& bits = keys[r.key];
        if (bits == 0) order.push_back(r.key);
        bits |= r.bits;
    }
    {
        Known& known = State();
        std::lock_guard<std::mutex> guard(known.lock);
        known.folder = folder;
        known.usable = usable;
        known.full = false;
        known.keys = keys;
        known.words = words;
        known.haveFile = seen.st_ino != 0;
        known.dev = seen.st_dev;
        known.ino = seen.st_ino;
        known.tag = tag;
    }
    if (!usable) return Found::kUnusable;
    // Only an object of the kind the user's processes make at a key is in their way: the other
    // kind's is another object at another place of the kernel's.
    for (const int32_t key : order) {
        if (ForeignObjectAtKey(key, KindsToLook(keys[key]), what)) return Found::kForeign;
    }
    return Found::kNothing;
}

void Note(int32_t key, IpcKind kind, uint64_t tag, const std::function<bool()>& inUse) {
    if (key == static_cast<int32_t>(kMark)) return;
    const uint8_t bit = KindsOf(kind);
    // The kind's marks, then the key: one append.
    const Word entry[3] = {{kMark}, {kMark}, {static_cast<uint32_t>(key)}};
    const size_t words = kind == IpcKind::kSemaphoreSet ? 2 : 3;
    std::string folder;
    bool haveFile = false;
    dev_t dev = 0;
    ino_t ino = 0;
    {
        Known& known = State();
        std::lock_guard<std::mutex> guard(known.lock);
        if (known.folder.empty() || !known.usable) return;
        const auto found = known.keys.find(key);
        if (found != known.keys.end() && (found->second & bit) != 0) return;
        if (known.tag != 0 && tag != known.tag) return;
        if (known.words + words >= kMaxKeys) {
            // The entry would fill it: from here on the keys are not recorded.
            known.full = true;
            return;
        }
        known.keys[key] |= bit;
        known.words += words;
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
        st.st_uid != geteuid() || st.st_size % sizeof(Word) != 0) {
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
    const Word* from = entry + (3 - words);
    const ssize_t length = static_cast<ssize_t>(words * sizeof(Word));
    if (write(file.Get(), from, static_cast<size_t>(length)) != length) return;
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
    std::vector<int32_t> keys;
    keys.reserve(known.keys.size());
    for (const auto& k : known.keys) keys.push_back(k.first);
    return keys;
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
    known.words = 0;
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
