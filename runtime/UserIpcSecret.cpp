#include "runtime/UserIpcSecret.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/CRC32.h"
#include "runtime/IpcKeyRecord.h"
#include "runtime/IpcNames.h"
#include "runtime/IpcOwnership.h"
#include "runtime/MessageLogger.h"
#include "runtime/NoDestructor.h"
#include "runtime/PerUserCache.h"
#include "runtime/ProcessCount.h"
#include "runtime/UniqueFd.h"
#include "runtime/UserFolder.h"

namespace UserIpcSecret {

namespace {

using Clock = std::chrono::steady_clock;
using Value = std::array<uint8_t, kSize>;

// Making a new value takes another process of the user a few milliseconds; a process that
// cannot become the only holder of the lock within a second concludes that other processes of
// the user use the value.
constexpr auto kSharedWait = std::chrono::seconds(5);
constexpr auto kAloneWait = std::chrono::seconds(1);
// Rounds of reading the value, each perhaps followed by a new value.
constexpr int kRounds = 8;

// What a process decided, kept for its life.
struct Decided {
    Use use = Use::kRefused;
    Value value{};
    std::string why;                 // the reason for kNamesOnly and kRefused
    std::vector<std::string> notes;  // what the decision changed or left as it was, for the log
    std::shared_ptr<UniqueFd> lock;  // the lock file, held shared while the value is in use
    std::shared_ptr<UniqueFd> runtimeLock;  // the runtime folder's, likewise
};

enum class FileState { kOk, kMissing, kRefused };

// The value's file as read once.
struct FileValue {
    FileState state = FileState::kMissing;
    Value value{};
    bool readableByOthers = false;
    std::string why;

    bool SameAs(const FileValue& other) const {
        return state == other.state && (state != FileState::kOk || value == other.value);
    }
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

// What the lock file says of the value its holders use: the fingerprint of that value, which
// shows whether a value is the one in use without telling the value. Unset while the file is
// empty (not yet written, or made afresh).
struct Mark {
    bool set = false;
    uint64_t fingerprint = 0;

    bool operator==(const Mark& other) const {
        return set == other.set && fingerprint == other.fingerprint;
    }
    bool operator!=(const Mark& other) const { return !(*this == other); }
};

uint64_t Fingerprint(const Value& value) {
    static const char kText[] = "the value the user's processes use";
    return SipHash24(value.data(), kText, sizeof(kText) - 1);
}

Mark ReadMark(int fd) {
    Mark mark;
    struct stat st;
    uint64_t fingerprint = 0;
    if (fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(fingerprint)) &&
        ReadExactly(fd, reinterpret_cast<uint8_t*>(&fingerprint), sizeof(fingerprint))) {
        mark.set = true;
        mark.fingerprint = fingerprint;
    }
    return mark;
}

// Under the exclusive lock, or by a process that moves the running ones (MoveAway): the value
// the holders will use from now on.
bool WriteMark(int fd, const Value& value) {
    const uint64_t fingerprint = Fingerprint(value);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_nlink != 1) {
        errno = EMLINK;  // linked since it was opened: never written
        return false;
    }
    return pwrite(fd, &fingerprint, sizeof(fingerprint), 0) ==
               static_cast<ssize_t>(sizeof(fingerprint)) &&
           ftruncate(fd, sizeof(fingerprint)) == 0;
}

std::string Refusing(const std::string& path, const struct stat& st, const char* expected) {
    return "refusing \"" + path + "\": " + DescribeFileObject(st) + ": expected " + expected;
}

constexpr const char* kExpectedFile = "a file of this user that no other user can write";

// The value from the user's own regular file of exactly the value's size that no other user
// can change. One that others may read still serves (the folder keeps them out), but it is
// replaced as soon as no process of the user uses it.
FileValue ReadValue(const std::string& folder) {
    FileValue v;
    const std::string path = folder + "/" + kFileName;
    UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (file.Get() < 0) {
        if (errno == ENOENT) return v;
        const int error = errno;
        v.state = FileState::kRefused;
        v.why = lstat(path.c_str(), &st) == 0 ? Refusing(path, st, kExpectedFile)
                                              : "cannot open \"" + path + "\": " + strerror(error);
        return v;
    }
    v.state = FileState::kRefused;
    if (fstat(file.Get(), &st) != 0) {
        v.why = "cannot check \"" + path + "\": " + strerror(errno);
        return v;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        v.why = Refusing(path, st, kExpectedFile);
        return v;
    }
    if (st.st_size != static_cast<off_t>(kSize) || !ReadExactly(file.Get(), v.value.data(), kSize)) {
        v.why = "refusing \"" + path + "\": " + std::to_string(static_cast<long long>(st.st_size)) +
                " bytes, expected " + std::to_string(kSize) +
                "; remove it while no process of the user runs to make a new one";
        return v;
    }
    v.state = FileState::kOk;
    v.readableByOthers = (st.st_mode & 044) != 0;
    return v;
}

// A new value, whole, under a temporary name (O_EXCL, 0600) in the folder: its path, or empty.
std::string WriteTemporary(const std::string& folder, const uint8_t* given, std::string* why) {
    uint8_t value[kSize];
    uint8_t tag[8];
    if (given != nullptr) memcpy(value, given, kSize);
    if ((given == nullptr && !Random(value, sizeof(value))) || !Random(tag, sizeof(tag))) {
        *why = std::string("no random bytes: ") + strerror(errno);
        return std::string();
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
    if (written) return temporary;
    *why = "cannot write \"" + temporary + "\": " + strerror(errno);
    unlink(temporary.c_str());
    return std::string();
}

// Puts a new value (`value`, kSize bytes, or a random one) in place of the old one in a single
// step: a reader finds one or the other.
bool Renew(const std::string& folder, const uint8_t* value, std::string* why) {
    const std::string temporary = WriteTemporary(folder, value, why);
    if (temporary.empty()) return false;
    const std::string path = folder + "/" + kFileName;
    if (rename(temporary.c_str(), path.c_str()) == 0) return true;
    *why = "cannot replace \"" + path + "\": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
}

std::shared_ptr<UniqueFd> OpenLock(const std::string& path, std::string* why) {
    // Read and write: some network file systems lend an exclusive lock only to a writer.
    auto lock = std::make_shared<UniqueFd>(
        open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st;
    if (lock->Get() < 0) {
        const int error = errno;
        *why = lstat(path.c_str(), &st) == 0 ? Refusing(path, st, "a file of this user")
                                             : "cannot open \"" + path + "\": " + strerror(error);
        return nullptr;
    }
    if (fstat(lock->Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        *why = Refusing(path, st, "a file of this user");
        return nullptr;
    }
    // A second link may make the name another file of the user, which the fingerprint would
    // overwrite: as the log file, such a lock is never written.
    if (st.st_nlink != 1) {
        *why = Refusing(path, st, "a file of this user with no other link") + " (" +
               std::to_string(static_cast<unsigned long>(st.st_nlink)) +
               " links); remove this name (rm \"" + path +
               "\"), which leaves the file to its other names";
        return nullptr;
    }
    return lock;
}

// Takes the lock `operation` (LOCK_SH or LOCK_EX; turning a held lock into the other kind lets
// go of it first), trying until `deadline` or until `giveUp` says the wait has no purpose any
// more. False with errno EWOULDBLOCK when others held it throughout.
bool LockBy(int fd, int operation, Clock::time_point deadline,
            const std::function<bool()>& giveUp = nullptr) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        if (Clock::now() >= deadline || (giveUp && giveUp())) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
}

// True when processes hold the lock file at `path` (a file of this user): they use the keys of
// the user's value. A look only: the lock is let go at once.
bool HeldByOthers(const std::string& path) {
    UniqueFd lock(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (lock.Get() < 0 || fstat(lock.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid()) {
        return false;
    }
    if (flock(lock.Get(), LOCK_EX | LOCK_NB) == 0) return false;  // closing lets it go
    return errno == EWOULDBLOCK;
}

Decided Refuse(Decided d, const std::string& why) {
    d.use = Use::kRefused;
    d.why = why;
    d.lock.reset();
    d.runtimeLock.reset();
    return d;
}

// How many processes of the user count themselves live on the keys of `value`, or on the keys
// of the names alone: the kernel keeps this count for live processes only (CProcessCount).
long LiveOnValue(const Value& value) {
    const int32_t key =
        MakeKeyedIpcKey(IpcNames::Make(IpcNames::kProcessCount), geteuid(), value.data());
    return std::max(0L, CProcessCount::CountAt(key));
}

long LiveOnNames() {
    const int32_t key = MakeIpcKeyForUser(IpcNames::Make(IpcNames::kProcessCount), geteuid());
    return std::max(0L, CProcessCount::CountAt(key));
}

// The lock a build before this one kept inside the folder: its processes hold it shared.
bool OlderBuildHolds(const std::string& folder) {
    return HeldByOthers(folder + "/" + kFileName + kLockSuffix);
}

// Why the value in the file cannot serve as it is: a reason for a new value, or empty. The
// record is read whatever the value's state: its keys are those of the old value's objects.
// A record that this process found it cannot replace asks for no new value: the new keys
// would go unrecorded all the same.
std::string NeedOfNewValue(const std::string& folder, const FileValue& v, bool recordStays) {
    std::string what;
    const IpcKeyRecord::Found found = IpcKeyRecord::Look(folder, &what);
    if (v.state != FileState::kOk) return std::string();
    switch (found) {
        case IpcKeyRecord::Found::kForeign:
            return "the " + what + ", at a key in use under it, is not an owner-only object of "
                   "this user";
        case IpcKeyRecord::Found::kUnusable:
            if (recordStays) break;
            return "the record of the keys in use cannot be used: " + what;
        case IpcKeyRecord::Found::kNothing:
            break;
    }
    if (v.readableByOthers) return "\"" + folder + "/" + kFileName + "\" is readable by others";
    return std::string();
}

// Under the exclusive lock: the user's value from now on, made (or made anew) as `v` requires,
// and marked as the one in use. False with the reason when none could be made. An unusable
// record is replaced first; where it cannot be, it stays (*recordStays), and so does the value.
bool TakeAlone(const std::string& folder, int lock, const FileValue& v, const std::string& need,
               Decided* d, bool* recordStays, bool* valueStays, std::string* why) {
    const std::string path = folder + "/" + kFileName;
    std::string notCleared;
    if (!IpcKeyRecord::Recording() && !IpcKeyRecord::Clear(folder, &notCleared)) {
        d->notes.push_back(notCleared + "; until then the keys in use are not recorded, and "
                                        "another user who takes one may stop the module");
        *recordStays = true;
    }
    std::string still = *recordStays ? NeedOfNewValue(folder, v, true) : need;
    if (v.state == FileState::kMissing) {
        // No process of the user holds the lock, but the kernel may still count processes on
        // the value that was in the file (their lock file was removed too): the record's keys
        // are that value's, and none of their objects may go.
        const long attached = IpcKeyRecord::AttachedAtKnownKeys();
        if (attached > 0) {
            *why = "\"" + path + "\" is gone while other processes of the user still use its "
                   "value (" + std::to_string(attached) + " attachments to the segments at the "
                   "keys in \"" + IpcKeyRecord::Path() + "\"): the module starts again once "
                   "\"" + path + "\" is put back from a copy (with \"" + folder + kLockSuffix +
                   "\" beside the folder) or once they have all ended";
            return false;
        }
    }
    if (v.state == FileState::kOk && !still.empty()) {
        // No process of the user holds the lock, but the kernel may still count processes on
        // this value (their lock file was removed or replaced), or one of an older build may
        // hold its own lock: their objects stay, and so does the value.
        const long live = LiveOnValue(v.value);
        const long attached = live > 0 ? 0 : IpcKeyRecord::AttachedAtKnownKeys();
        if (live > 0 || attached > 0 || OlderBuildHolds(folder)) {
            d->notes.push_back(still + "; " +
                               (live > 0 ? std::to_string(live) + " processes of the user still "
                                                                  "use this value"
                                : attached > 0
                                    ? "processes of the user still use this value (" +
                                          std::to_string(attached) + " attachments to its "
                                          "segments)"
                                    : std::string("a process of an older build still uses "
                                                  "this value")) +
                               ", which is kept until they have all ended");
            still.clear();
            *valueStays = true;
        }
    }
    if (v.state != FileState::kOk || !still.empty()) {
        const bool made = v.state == FileState::kMissing ? MakeFile(folder, why)
                                                         : Renew(folder, nullptr, why);
        if (!made) return false;
        // No process of the user uses the old value's objects any more.
        const int removed = IpcKeyRecord::RemoveOwnObjects();
        if (!*recordStays && !IpcKeyRecord::Clear(folder, &notCleared)) {
            d->notes.push_back(notCleared);
        }
        if (v.state == FileState::kOk) {
            d->notes.push_back("a new value in \"" + path + "\" for the user's System V keys: " +
                               still + " (" + std::to_string(removed) +
                               " objects of the old value removed)");
        }
    }
    const FileValue now = ReadValue(folder);
    if (now.state == FileState::kOk && !WriteMark(lock, now.value)) {
        *why = "cannot write \"" + folder + kLockSuffix + "\": " + strerror(errno);
        return false;
    }
    return true;
}

// The home folder's part of the decision, for a process that no other process of this build
// shares a runtime folder with (or that has none): the value in the user's folder, made or
// replaced as the lock file beside it allows.
Decided DecideInHome() {
    Decided d;
    UserFolder::Lack lack = UserFolder::Lack::kNone;
    const std::string folder = UserFolder::Find(&d.why, &lack);
    if (folder.empty()) {
        d.use = lack == UserFolder::Lack::kNoPlace ? Use::kNamesOnly : Use::kRefused;
        // A home that became unsafe while processes of the user use the keys of their value:
        // the names' keys would part this process from them.
        const std::string beside = UserFolder::Path();
        if (d.use == Use::kNamesOnly && !beside.empty() && HeldByOthers(beside + kLockSuffix)) {
            return Refuse(d, d.why + "; other processes of the user still use the keys of the "
                                     "value in \"" + beside + "\": the module starts again once "
                                     "they have all ended");
        }
        return d;
    }
    const std::string lockPath = folder + kLockSuffix;
    d.lock = OpenLock(lockPath, &d.why);
    if (!d.lock) return d;
    const int fd = d.lock->Get();
    const std::string path = folder + "/" + kFileName;
    const std::string stuck = "another process of the user held \"" + lockPath +
                              "\" for longer than it takes to make a value";
    const std::string until = ": the module starts again once the file is put back as it was or "
                              "once they have all ended";
    // Without file locks (a file system that has none) the processes cannot know of each
    // other: the first value is still made safely, but never replaced.
    bool locking = true;
    if (!LockBy(fd, LOCK_SH, Clock::now() + kSharedWait)) {
        if (errno == EWOULDBLOCK) return Refuse(d, stuck);
        d.notes.push_back("cannot lock \"" + lockPath + "\" (" + strerror(errno) +
                          "): the value of the user's System V keys is never replaced");
        locking = false;
    }
    FileValue seen;
    Mark seenMark;
    bool othersUse = false;  // other processes of the user use the value the lock file names
    bool recordStays = false;  // the record cannot be used, nor replaced
    bool valueStays = false;   // the value needs replacing, but processes still use it
    for (int round = 0; round < kRounds; ++round) {
        const FileValue v = ReadValue(folder);
        if (v.state == FileState::kRefused) return Refuse(d, v.why);
        const Mark mark = locking ? ReadMark(fd) : Mark{};
        // A new value or a new mark: looked at afresh.
        if (round > 0 && (!v.SameAs(seen) || mark != seenMark)) othersUse = false;
        if (round > 0 && !v.SameAs(seen)) valueStays = false;
        seen = v;
        seenMark = mark;
        std::string need = NeedOfNewValue(folder, v, recordStays);
        if (valueStays) need.clear();
        // The value the holders of the lock use, as far as the lock file tells.
        const bool inUse = v.state == FileState::kOk && mark.set &&
                           mark.fingerprint == Fingerprint(v.value);
        if (v.state == FileState::kOk && need.empty() && (inUse || !locking)) {
            d.use = Use::kKeyed;
            d.value = v.value;
            return d;
        }
        if (!othersUse && !locking && v.state == FileState::kMissing) {
            std::string why;
            if (!MakeFile(folder, &why)) return Refuse(d, why);
            continue;
        }
        if (!othersUse && locking) {
            // Only while no other process of the user holds the lock, that is uses the value.
            auto changed = [&] { return !ReadValue(folder).SameAs(v) || ReadMark(fd) != mark; };
            if (LockBy(fd, LOCK_EX, Clock::now() + kAloneWait, changed)) {
                std::string why;
                // Unless another first process made or marked a value meanwhile.
                const bool taken =
                    changed() ||
                    TakeAlone(folder, fd, v, need, &d, &recordStays, &valueStays, &why);
                if (!LockBy(fd, LOCK_SH, Clock::now() + kSharedWait)) return Refuse(d, stuck);
                if (!taken) return Refuse(d, why);
                continue;
            }
            if (!LockBy(fd, LOCK_SH, Clock::now() + kSharedWait)) return Refuse(d, stuck);
            othersUse = true;
            continue;  // read again: another process may have made a new value meanwhile
        }
        // Other processes of the user run: their value or none.
        if (v.state == FileState::kMissing) {
            return Refuse(d, "\"" + path + "\" is gone while other processes of the user still " +
                                 "use its value" + until);
        }
        if (mark.set && !inUse) {
            return Refuse(d, "\"" + path + "\" holds another value than the one other processes "
                                 "of the user still use (the fingerprint in \"" + lockPath +
                                 "\")" + until);
        }
        if (!need.empty()) {
            d.notes.push_back(need + (locking ? "; other processes of the user still use this "
                                                "value, which is kept until they have all ended"
                                              : "; kept, as the user's processes cannot know of "
                                                "each other without file locks"));
        }
        d.use = Use::kKeyed;
        d.value = v.value;
        return d;
    }
    return Refuse(d, "the value in \"" + path + "\" kept changing");
}

// DecideInHome, and the keys of the names alone where the kernel still counts processes of
// the user on those and none on the value: processes that started while the home folder could
// not be used safely, which this one joins rather than part from.
Decided DecideAlone() {
    Decided d = DecideInHome();
    if (d.use == Use::kKeyed && LiveOnNames() > 0 && LiveOnValue(d.value) == 0) {
        d.use = Use::kNamesOnly;
        d.why = "other processes of the user still use them, as the home folder could not be "
                "used safely when they started; the user's processes use keys of their own once "
                "they have all ended";
        d.lock.reset();
    }
    return d;
}

// --- The runtime folder -----------------------------------------------------------------
// While any process of the user runs, the value they use is also in the user's runtime folder
// with a lock that each of them holds shared for its life: a newcomer that finds the lock held
// takes that value, whatever has become of the home folder's files. The first process (the
// lock free) decides from the home folder as above and writes its decision there: the value,
// or an empty file for the keys of the names alone. Newcomers decide one at a time under a
// second lock, so no two of them ever both take themselves for the first.

enum class RuntimeState { kMissing, kKeyed, kNamesOnly, kUnusable };

struct RuntimeValue {
    RuntimeState state = RuntimeState::kMissing;
    Value value{};
    std::string why;
    // kUnusable: the user's own file, link, folder or the like, which newcomers put right from
    // the home folder's copy as they do a removed file.
    bool own = false;
};

std::string RuntimeValuePath(const std::string& runtime) { return runtime + "/" + kRuntimeFileName; }

RuntimeValue ReadRuntimeValue(const std::string& runtime) {
    RuntimeValue r;
    const std::string path = RuntimeValuePath(runtime);
    UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (file.Get() < 0) {
        if (errno == ENOENT) return r;
        const int error = errno;
        r.state = RuntimeState::kUnusable;
        if (lstat(path.c_str(), &st) == 0) {
            r.own = st.st_uid == geteuid();
            r.why = Refusing(path, st, "an owner-only file of this user");
        } else {
            r.why = "cannot open \"" + path + "\": " + strerror(error);
        }
        return r;
    }
    r.state = RuntimeState::kUnusable;
    if (fstat(file.Get(), &st) != 0) {
        r.why = "cannot check \"" + path + "\": " + strerror(errno);
        return r;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        r.own = st.st_uid == geteuid();
        r.why = Refusing(path, st, "an owner-only file of this user");
        return r;
    }
    if (st.st_size == 0) {
        r.state = RuntimeState::kNamesOnly;
    } else if (st.st_size == static_cast<off_t>(kSize) &&
               ReadExactly(file.Get(), r.value.data(), kSize)) {
        r.state = RuntimeState::kKeyed;
    } else {
        r.own = true;
        r.why = "\"" + path + "\" holds " + std::to_string(static_cast<long long>(st.st_size)) +
                " bytes, expected " + std::to_string(kSize);
    }
    return r;
}

// The first process's decision for the newcomers: whole under a temporary name, then renamed.
bool WriteRuntimeValue(const std::string& runtime, const Decided& d, std::string* why) {
    const std::string path = RuntimeValuePath(runtime);
    if (d.use == Use::kRefused) return unlink(path.c_str()) == 0 || errno == ENOENT;
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());
    // A folder in the value's place goes first where it is empty (a rename replaces any other
    // file or link); one with files in it stays, and the write fails.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) rmdir(path.c_str());
    bool written = false;
    {
        UniqueFd file(
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        const size_t length = d.use == Use::kKeyed ? kSize : 0;
        written = file.Get() >= 0 &&
                  (length == 0 ||
                   write(file.Get(), d.value.data(), length) == static_cast<ssize_t>(length));
    }
    if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
    *why = "cannot write \"" + path + "\": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
}

// The runtime folder's value serves only where the home lock's fingerprint names it, or names
// none; otherwise, and where it is gone (d->use kRefused), the home folder's value `v` takes
// its place when the fingerprint names that one (else no value: d->use kRefused), and the runtime folder gets it again for the
// newcomers after this one. The kernel has the last word: a runtime value it counts live
// processes on stays (the fingerprint is then an older one put back), and the home value is
// not taken while it counts processes on the names' keys and none on that value.
void TakeMarkedHomeValue(Decided* d, const std::string& runtime, const FileValue& v,
                         const std::string& damaged) {
    const Mark mark = ReadMark(d->lock->Get());
    if (!mark.set) return;
    const bool runtimeKeyed = d->use == Use::kKeyed;
    if (runtimeKeyed &&
        (mark.fingerprint == Fingerprint(d->value) || LiveOnValue(d->value) > 0)) {
        return;
    }
    if (v.state != FileState::kOk || Fingerprint(v.value) != mark.fingerprint ||
        (LiveOnValue(v.value) == 0 && LiveOnNames() > 0)) {
        if (runtimeKeyed) {
            const std::string home = UserFolder::Path();
            d->use = Use::kRefused;
            d->why = "\"" + RuntimeValuePath(runtime) + "\" holds another value than the one the "
                     "fingerprint in \"" + home + kLockSuffix + "\" names, and \"" + home + "/" +
                     kFileName + "\" does not hold that one either: the module starts again once "
                     "\"" + home + "/" + kFileName + "\" holds the value the user's processes use "
                     "(put back from a copy) or once they have all ended";
        }
        return;
    }
    d->notes.push_back("\"" + RuntimeValuePath(runtime) + "\" " +
                       (runtimeKeyed        ? std::string("held another value than")
                        : damaged.empty() ? std::string("was gone while others used")
                                          : "could not be used (" + damaged +
                                                ") while others used") +
                       " the one the user's processes use (the fingerprint in \"" +
                       UserFolder::Path() + kLockSuffix + "\"): " +
                       (damaged.empty() ? "" : "removed and ") +
                       "written again from the home folder's copy");
    d->use = Use::kKeyed;
    d->value = v.value;
    d->why.clear();
    std::string why;
    if (!WriteRuntimeValue(runtime, *d, &why)) d->notes.push_back(why);
}

// A newcomer on the value the running processes use: the home folder's lock held shared too
// (processes of the build before this one look there), the keys it derives recorded, and the
// home folder's copy of the value made again where it is gone, for the sessions after this one.
// The value is checked against the home lock's fingerprint first (TakeMarkedHomeValue).
void JoinHome(Decided* d, const std::string& runtime, const std::string& damaged = std::string()) {
    std::string why;
    const std::string folder = UserFolder::Find(&why);
    if (folder.empty()) {
        d->notes.push_back("the keys in use are not recorded: " + why);
        return;
    }
    d->lock = OpenLock(folder + kLockSuffix, &why);
    if (d->lock && !LockBy(d->lock->Get(), LOCK_SH, Clock::now() + kAloneWait)) d->lock.reset();
    const FileValue v = ReadValue(folder);
    if (d->lock) TakeMarkedHomeValue(d, runtime, v, damaged);
    if (d->use != Use::kKeyed) return;
    if (v.state == FileState::kMissing) {
        if (MakeFileWith(folder, d->value.data(), &why)) {
            d->notes.push_back("\"" + folder + "/" + kFileName +
                               "\" was gone: made again with the value the user's processes use");
        } else {
            d->notes.push_back(why);
        }
    } else if (v.state != FileState::kOk || v.value != d->value) {
        d->notes.push_back("\"" + folder + "/" + kFileName + "\" " +
                           (v.state == FileState::kOk ? std::string("holds another value")
                                                      : "cannot be used (" + v.why + ")") +
                           " than the one the user's running processes use, which stays theirs");
    }
    std::string what;
    if (IpcKeyRecord::Look(folder, &what) == IpcKeyRecord::Found::kForeign) {
        d->notes.push_back("the " + what + ", at a key in use, is not an owner-only object of "
                           "this user; the user's processes move to new keys as this one joins "
                           "them");
    }
}

// With the runtime folder `runtime`; false in *usable where its locks cannot be had at all.
// *why: the reason where its locks cannot be had at all.
Decided DecideWithRuntime(const std::string& runtime, bool* usable, std::string* why) {
    Decided d;
    const std::string decidePath = runtime + "/" + kRuntimeFileName + kRuntimeDecideSuffix;
    const std::string usePath = runtime + "/" + kRuntimeFileName + kLockSuffix;
    *usable = false;
    auto decide = OpenLock(decidePath, why);
    if (!decide) return d;
    if (!LockBy(decide->Get(), LOCK_EX, Clock::now() + kSharedWait)) {
        if (errno != EWOULDBLOCK) {
            *why = "cannot lock \"" + decidePath + "\": " + strerror(errno);
            return d;
        }
        *usable = true;
        return Refuse(d, "another process of the user held \"" + decidePath +
                             "\" for longer than it takes to decide");
    }
    auto use = OpenLock(usePath, why);
    if (!use) return d;
    *usable = true;
    if (flock(use->Get(), LOCK_EX | LOCK_NB) == 0) {
        // No other process of the user runs: decided from the home folder, for all of them.
        d = DecideAlone();
        std::string notWritten;
        if (!WriteRuntimeValue(runtime, d, &notWritten)) d.notes.push_back(notWritten);
        if (d.use == Use::kRefused) return d;
        // A plain conversion: newcomers wait for the decision lock meanwhile.
        if (flock(use->Get(), LOCK_SH) != 0) return Refuse(d, "cannot lock \"" + usePath + "\"");
        d.runtimeLock = use;
        return d;
    }
    if (!LockBy(use->Get(), LOCK_SH, Clock::now() + kSharedWait)) {
        return Refuse(d, "cannot lock \"" + usePath + "\"");
    }
    d.runtimeLock = use;
    const RuntimeValue r = ReadRuntimeValue(runtime);
    switch (r.state) {
        case RuntimeState::kKeyed:
            d.use = Use::kKeyed;
            d.value = r.value;
            JoinHome(&d, runtime);
            return d.use == Use::kKeyed ? d : Refuse(d, d.why);
        case RuntimeState::kNamesOnly:
            d.use = Use::kNamesOnly;
            d.why = "other processes of the user use them, as the home folder could not be used "
                    "safely when the first of them started; the user's processes use keys of "
                    "their own once they have all ended";
            return d;
        case RuntimeState::kMissing: {
            d.use = Use::kRefused;
            JoinHome(&d, runtime);
            if (d.use == Use::kKeyed) return d;
            const std::string home = UserFolder::Path();
            return Refuse(d, "\"" + RuntimeValuePath(runtime) + "\" is gone while other "
                             "processes of the user still use its value, and \"" + home + "/" +
                             kFileName + "\" is not the value the fingerprint in \"" + home +
                             kLockSuffix + "\" names: the module starts again once \"" + home +
                             "/" + kFileName + "\" holds the value they use again (put back from "
                             "a copy) or once they have all ended");
        }
        case RuntimeState::kUnusable:
            if (!r.own) break;
            // The user's own file cut short or grown long, a link, a folder: put right from the
            // home folder's copy as a removed file is.
            d.use = Use::kRefused;
            JoinHome(&d, runtime, r.why);
            if (d.use == Use::kKeyed) return d;
            {
                const std::string home = UserFolder::Path();
                return Refuse(d, r.why + ", while other processes of the user still use the value "
                                 "it held, and \"" + home + "/" + kFileName + "\" is not the "
                                 "value the fingerprint in \"" + home + kLockSuffix + "\" names: "
                                 "the module starts again once \"" + home + "/" + kFileName +
                                 "\" holds the value they use again (put back from a copy) or "
                                 "once they have all ended");
            }
    }
    return Refuse(d, r.why + ", while other processes of the user still use the value it held: "
                     "the module starts again once they have all ended");
}

Decided Decide() {
    const std::string runtime = UserFolder::RuntimeFolder();
    std::string unusable;
    if (!runtime.empty()) {
        bool usable = false;
        Decided d = DecideWithRuntime(runtime, &usable, &unusable);
        if (usable) return d;
    }
    Decided d = DecideAlone();
    // Without the runtime folder's locks newcomers do not learn the value the running
    // processes use from there: the user is told why, so that the lock can be put right.
    if (!unusable.empty()) {
        d.notes.insert(d.notes.begin(), "the runtime folder \"" + runtime + "\" is not used: " +
                                            unusable + "; remove it while no process of the "
                                            "user runs");
    }
    return d;
}

void Report(const Decided& d, uid_t uid) {
    for (const std::string& note : d.notes) HM_LOG_WARN("%s", note.c_str());
    if (d.use == Use::kNamesOnly) {
        HM_LOG_WARN(
            "the System V objects of %s are keyed by their names alone, which other users "
            "can compute: %s",
            DescribeUser(uid).c_str(), d.why.c_str());
    } else if (d.use == Use::kRefused) {
        HM_LOG_ERROR("no System V keys for %s, so the module cannot start: %s",
                     DescribeUser(uid).c_str(), d.why.c_str());
    }
}

PerUserCache<Decided>& Cache() {
    static NoDestructor<PerUserCache<Decided>> cache;
    return cache.Get();
}

// --- A move while the user's processes run ------------------------------------------------
// Another user's object at a key of the value in use stops every process of the user that
// needs that key (once the user's own object there was removed: the login manager's clean-up,
// ipcrm). The processes do not wait for that user: the first of them that cannot join the
// others for it moves them all to a new value, under the locks that newcomers and movers
// decide under, writes it where newcomers and the running processes look for the value in use
// (the home folder's file with the home lock's fingerprint, and the runtime folder's), starts
// the record afresh, and removes the user's own objects at the old value's keys: every process
// still on the old value then finds its objects removed and follows.

// The value the user's processes use now, as this process finds it: the runtime folder's where
// it decided with one, else the home folder's where the home lock's fingerprint names it.
bool ValueInUse(const Decided& d, const std::string& folder, const std::string& runtime,
                Value* value) {
    if (!runtime.empty()) {
        const RuntimeValue r = ReadRuntimeValue(runtime);
        if (r.state == RuntimeState::kKeyed) {
            *value = r.value;
            return true;
        }
    }
    if (folder.empty() || !d.lock) return false;
    const FileValue v = ReadValue(folder);
    const Mark mark = ReadMark(d.lock->Get());
    if (v.state != FileState::kOk || !mark.set || mark.fingerprint != Fingerprint(v.value)) {
        return false;
    }
    *value = v.value;
    return true;
}

// Held by a process that moves the user's processes: the runtime folder's decision lock, under
// which newcomers decide, and the user's folder itself, which keeps two movers apart where
// there is no runtime folder.
class MoveLocks {
public:
    MoveLocks(const std::string& folder, const std::string& runtime) {
        const auto deadline = Clock::now() + kSharedWait;
        if (!runtime.empty()) {
            const std::string decide = runtime + "/" + kRuntimeFileName + kRuntimeDecideSuffix;
            m_decide = OpenLock(decide, &m_why);
            if (!m_decide) return;
            if (!LockBy(m_decide->Get(), LOCK_EX, deadline)) {
                m_why = "cannot lock \"" + decide + "\": " + strerror(errno);
                return;
            }
        }
        m_folder.Reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A file system without locks on folders keeps the runtime folder's lock alone.
        m_held = m_folder.Get() >= 0 &&
                 (LockBy(m_folder.Get(), LOCK_EX, deadline) || errno != EWOULDBLOCK);
        if (!m_held) m_why = "cannot lock \"" + folder + "\": " + strerror(errno);
    }
    bool Held() const { return m_held; }
    // Why they are not held.
    const std::string& Why() const { return m_why; }

private:
    std::shared_ptr<UniqueFd> m_decide;
    UniqueFd m_folder;
    bool m_held = false;
    std::string m_why;
};

// Moves the user's processes off d->value, at whose keys another user holds the object `what`:
// true once the new value is written where the others look for it (then in d->value).
bool MoveAway(Decided* d, const std::string& folder, const std::string& runtime,
              const std::string& what) {
    Decided moved = *d;
    std::string why;
    if (!Random(moved.value.data(), kSize)) {
        HM_LOG_ERROR("the user's processes cannot move away from the %s: no random bytes: %s",
                     what.c_str(), strerror(errno));
        return false;
    }
    // The old value's keys, for its objects; the record starts afresh for the new value's.
    const std::vector<int32_t> oldKeys = IpcKeyRecord::Keys();
    if (!IpcKeyRecord::Clear(folder, &why, IpcKeyRecord::Tag(moved.value.data()))) {
        HM_LOG_WARN("%s", why.c_str());
    }
    const std::string path = folder + "/" + kFileName;
    bool written = Renew(folder, moved.value.data(), &why);
    if (written && !WriteMark(d->lock->Get(), moved.value)) {
        why = "cannot write \"" + folder + kLockSuffix + "\": " + strerror(errno);
        written = false;
    }
    if (written && !runtime.empty()) written = WriteRuntimeValue(runtime, moved, &why);
    if (!written) {
        HM_LOG_ERROR("the user's processes cannot move away from the %s: %s", what.c_str(),
                     why.c_str());
        explicit_bzero(moved.value.data(), kSize);
        // They stay on the old value: its keys go into the record again.
        std::string again;
        IpcKeyRecord::Clear(folder, &again, IpcKeyRecord::Tag(d->value.data()));
        return false;
    }
    // Every process still on the old value finds its objects removed, and follows.
    int removed = 0;
    for (const int32_t key : oldKeys) removed += RemoveOwnObjectsAtKey(key, true);
    HM_LOG_WARN("the %s, at a key of the value in use, is not an owner-only object of this "
                "user: the user's processes move to a new value in \"%s\" (%d objects of the "
                "old value removed)",
                what.c_str(), path.c_str(), removed);
    d->value = moved.value;
    explicit_bzero(moved.value.data(), kSize);
    return true;
}

}  // namespace

bool Follow(bool moveFromOthers) {
    static NoDestructor<std::mutex> one;
    std::lock_guard<std::mutex> guard(one.Get());
    const uid_t uid = geteuid();
    bool first = false;
    Decided d = Cache().Get(uid, [] { return Decide(); }, &first);
    if (first) Report(d, uid);
    if (d.use != Use::kKeyed) return false;
    const std::string runtime = d.runtimeLock ? UserFolder::RuntimeFolder() : std::string();
    // A process that decided with the runtime folder looks only there, unless it may move.
    const std::string folder =
        moveFromOthers || runtime.empty() ? UserFolder::Find() : std::string();
    std::string what;
    // Most looks find no other user's object: only then are the locks of a move taken, and the
    // record read again under them (another process may have moved the user meanwhile).
    const bool mayMove = moveFromOthers && !folder.empty() && d.lock &&
                         IpcKeyRecord::Look(folder, &what) == IpcKeyRecord::Found::kForeign;
    std::unique_ptr<MoveLocks> locks;
    if (mayMove) locks = std::make_unique<MoveLocks>(folder, runtime);
    bool changed = false;
    Value inUse;
    if (ValueInUse(d, folder, runtime, &inUse) && inUse != d.value) {
        HM_LOG_WARN("the user's processes moved to another value of their System V keys: "
                    "followed");
        d.value = inUse;
        changed = true;
    }
    explicit_bzero(inUse.data(), kSize);
    // The record is read again after a change, for the new value, and only then is that value
    // published: the keys this process derives from it are noted in the record the others use,
    // none that a thread still derives from the old one.
    IpcKeyRecord::Found found = IpcKeyRecord::Found::kNothing;
    if ((mayMove || changed) && !folder.empty()) {
        found = IpcKeyRecord::Look(folder, &what, IpcKeyRecord::Tag(d.value.data()));
    }
    if (changed) Cache().Set(uid, d);
    if (found == IpcKeyRecord::Found::kForeign && mayMove) {
        if (!locks->Held()) {
            HM_LOG_ERROR("the user's processes cannot move away from the %s: %s", what.c_str(),
                         locks->Why().c_str());
        } else if (MoveAway(&d, folder, runtime, what)) {
            changed = true;
        }
    }
    if (changed) Cache().Set(uid, d);
    explicit_bzero(d.value.data(), kSize);
    return changed;
}

// The file is made whole under a temporary name (O_EXCL, 0600) and linked in place: the name
// appears with its whole value or not at all, and of two first processes the second's link
// fails and it reads the first's value.
bool MakeFile(const std::string& folder, std::string* why) {
    return MakeFileWith(folder, nullptr, why);
}

bool MakeFileWith(const std::string& folder, const uint8_t* value, std::string* why) {
    const std::string temporary = WriteTemporary(folder, value, why);
    if (temporary.empty()) return false;
    const std::string path = folder + "/" + kFileName;
    const int linked = link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
    unlink(temporary.c_str());
    if (linked == 0 || linked == EEXIST) return true;
    *why = "cannot make \"" + path + "\": " + strerror(linked);
    return false;
}

bool InUse(uint64_t tag) {
    bool first = false;
    Decided d = Cache().Get(geteuid(), [] { return Decide(); }, &first);
    if (first) Report(d, geteuid());
    if (d.use != Use::kKeyed) return false;
    const std::string runtime = d.runtimeLock ? UserFolder::RuntimeFolder() : std::string();
    const std::string folder = d.lock ? UserFolder::Find() : std::string();
    Value inUse;
    // Where the places do not tell, the value this process uses is taken for the one in use.
    const bool same = !ValueInUse(d, folder, runtime, &inUse) ||
                      IpcKeyRecord::Tag(inUse.data()) == tag;
    explicit_bzero(inUse.data(), kSize);
    explicit_bzero(d.value.data(), kSize);
    return same;
}

Use Get(uint8_t* out) {
    const uid_t uid = geteuid();
    bool first = false;
    Decided d = Cache().Get(uid, [] { return Decide(); }, &first);
    if (first) Report(d, uid);
    if (d.use == Use::kKeyed && out != nullptr) memcpy(out, d.value.data(), kSize);
    explicit_bzero(d.value.data(), kSize);
    return d.use;
}

}  // namespace UserIpcSecret
