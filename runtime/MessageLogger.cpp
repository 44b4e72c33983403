#include "runtime/MessageLogger.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "runtime/LogRotation.h"
#include "runtime/ModuleConfig.h"
#include "runtime/NoDestructor.h"
#include "runtime/ProcessId.h"

namespace {

constexpr size_t kTextSize = 512;
constexpr size_t kFileNameSize = 256;

// The pending settings of the calling thread's next message.
struct ThreadLogState {
    unsigned long level = 4096;
    char file[kFileNameSize] = {};
    long line = 0;
};

thread_local ThreadLogState t_state;

// The log file as this process holds it: kept open across records and checked against the
// path on every record, so a removed or rotated log is followed to the new file. Its size is
// known from that check and from what this process wrote since, never asked for alone.
struct HeldLogFile {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t owner = 0;
    uint64_t size = 0;
    bool rotationRefused = false;  // tried once for this file; the rename was refused
};

// Both time stamps of the current second, formatted when the second changes.
struct StampCache {
    time_t second = -1;
    char console[25] = {};
    size_t consoleLength = 0;
    char file[32] = {};
    size_t fileLength = 0;
};

// Everything that several threads share: the output lock, the file path, the file held open
// and the time stamps. All of it is used under the lock only.
struct LoggerShared {
    std::mutex lock;
    std::string logFile = GetModuleConfig().logFile;
    uint64_t limit = GetModuleConfig().logMaxBytes;  // 0: no bound
    HeldLogFile held;
    StampCache stamps;
};

}  // namespace

int LogProcessId() { return static_cast<int>(CurrentProcessId()); }

namespace {

LoggerShared& Shared();

// A fork while another thread writes a message must not leave the child's copy of the lock
// held: the forking thread takes it across the fork.
void LockForFork() { Shared().lock.lock(); }
void UnlockAfterFork() { Shared().lock.unlock(); }
void DropHeldInChild();
void CloseHeld(HeldLogFile* held);
// The child opens the log file afresh: a descriptor shared with the parent would share the
// parent's lock on the file too, and the two could move the same full file aside.
void UnlockInChild() {
    DropHeldInChild();
    CloseHeld(&Shared().held);
    Shared().lock.unlock();
}

LoggerShared& Shared() {
    static NoDestructor<LoggerShared> shared;
    static const bool forkSafe =
        pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockInChild) == 0;
    (void)forkSafe;
    return shared.Get();
}

// The bytes written.
size_t WriteAll(int fd, const char* data, size_t length) {
    size_t written = 0;
    while (written < length) {
        ssize_t n = write(fd, data + written, length - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        written += static_cast<size_t>(n);
    }
    return written;
}

// The stamps of one second (held records keep the second they were made in). Called under
// the lock.
const StampCache& StampsOf(time_t now) {
    StampCache& stamps = Shared().stamps;
    if (now == stamps.second) return stamps;
    stamps.second = now;
    stamps.console[0] = '\0';
    stamps.file[0] = '\0';
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamps.console, sizeof(stamps.console), "%Y-%m-%d %H:%M:%S ", &local);
        snprintf(stamps.file, sizeof(stamps.file), "%.2d/%.2d %.2d:%.2d:%.2d ", local.tm_mday,
                 local.tm_mon + 1, local.tm_hour, local.tm_min, local.tm_sec);
    }
    stamps.consoleLength = strlen(stamps.console);
    stamps.fileLength = strlen(stamps.file);
    return stamps;
}

void CloseHeld(HeldLogFile* held) {
    if (held->fd >= 0) close(held->fd);
    held->fd = -1;
}

// The held descriptor is still the file at the path, and that file still passes the checks
// it passed when opened; its size is taken on the way. One lstat: no open, no close.
bool HeldIsCurrent(HeldLogFile* held, const std::string& path) {
    if (held->fd < 0) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != held->dev ||
        st.st_ino != held->ino || st.st_uid != held->owner || st.st_nlink != 1) {
        return false;
    }
    held->size = static_cast<uint64_t>(st.st_size);
    return true;
}

// O_NOFOLLOW and the owner/type check refuse a path that someone else planted under /tmp;
// O_NONBLOCK keeps a planted FIFO from blocking the open. A second link means the name may be
// a hard link to another of the user's files, which the log would then grow into.
void OpenHeld(HeldLogFile* held, const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
    if (fd < 0) return;
    struct stat st;
    uid_t owner = geteuid();
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner || st.st_nlink != 1) {
        close(fd);
        return;
    }
    held->fd = fd;
    held->dev = st.st_dev;
    held->ino = st.st_ino;
    held->owner = owner;
    held->size = static_cast<uint64_t>(st.st_size);
    held->rotationRefused = false;
}

// The descriptor to append to, or -1 when the path offers no file the log may use.
int LogFileDescriptor() {
    LoggerShared& shared = Shared();
    if (HeldIsCurrent(&shared.held, shared.logFile)) return shared.held.fd;
    CloseHeld(&shared.held);
    OpenHeld(&shared.held, shared.logFile);
    return shared.held.fd;
}

// Tells in the file itself why it grows past its bound.
void NoteRotationRefused(HeldLogFile* held, const std::string& path) {
    const char* why = strerror(errno);
    char note[512];
    const int n = snprintf(note, sizeof(note), "%s[%d] WRN: the log is not moved to \"%s\": %s\n",
                           StampsOf(time(nullptr)).file, LogProcessId(),
                           RotatedLogPath(path).c_str(), why);
    if (n > 0) held->size += WriteAll(held->fd, note, std::min(sizeof(note) - 1, size_t(n)));
    held->rotationRefused = true;
}

// A log file past its bound is moved aside and a new one started, through the same checked
// open. Called under the lock after a batch of records.
void RotateIfFull() {
    LoggerShared& shared = Shared();
    HeldLogFile& held = shared.held;
    if (shared.limit == 0 || held.fd < 0 || held.size < shared.limit || held.rotationRefused) {
        return;
    }
    switch (RotateLogFile(held.fd, shared.logFile)) {
        case LogRotation::Rotated:
        case LogRotation::AlreadyRotated:
            CloseHeld(&held);
            OpenHeld(&held, shared.logFile);
            break;
        case LogRotation::Busy:
            break;  // the next record finds the new file
        case LogRotation::Failed:
            NoteRotationRefused(&held, shared.logFile);
            break;
    }
}

using Pieces = std::initializer_list<std::pair<const char*, size_t>>;

// Writes the pieces as one record with one write: on the stack when it fits, else on the heap.
// The bytes written.
size_t WriteRecord(int fd, Pieces pieces) {
    size_t total = 0;
    for (const auto& piece : pieces) total += piece.second;
    char small[1024];
    std::string large;
    char* record = small;
    if (total > sizeof(small)) {
        large.resize(total);
        record = &large[0];
    }
    size_t used = 0;
    for (const auto& piece : pieces) {
        memcpy(record + used, piece.first, piece.second);
        used += piece.second;
    }
    // A short append (disk full, signal) is finished piece by piece.
    return WriteAll(fd, record, total);
}

// Whole records gathered for one write each up to PIPE_BUF bytes, so that a write to a pipe
// stays whole beside other writers; a longer record goes alone. -1: no output, nothing written.
class RecordChunk {
public:
    explicit RecordChunk(int fd) : m_fd(fd) {}
    ~RecordChunk() { Flush(); }
    void Add(Pieces pieces) {
        if (m_fd < 0) return;
        size_t total = 0;
        for (const auto& piece : pieces) total += piece.second;
        if (m_used + total > sizeof(m_buffer)) Flush();
        if (total > sizeof(m_buffer)) {
            m_written += WriteRecord(m_fd, pieces);
            return;
        }
        for (const auto& piece : pieces) {
            memcpy(m_buffer + m_used, piece.first, piece.second);
            m_used += piece.second;
        }
    }
    void Flush() {
        if (m_used > 0) m_written += WriteAll(m_fd, m_buffer, m_used);
        m_used = 0;
    }
    // What reached the output so far.
    size_t Written() const { return m_written; }
    RecordChunk(const RecordChunk&) = delete;
    RecordChunk& operator=(const RecordChunk&) = delete;

private:
    int m_fd;
    char m_buffer[PIPE_BUF];
    size_t m_used = 0;
    size_t m_written = 0;
};

// One finished record: its level picks the echo's colours, its second the stamps.
struct RecordView {
    unsigned long level;
    time_t second;
    const char* text;
    size_t length;
};

// Writes the records in order: each one's echo to standard error and its line to the log file.
// `at(i)` gives the i-th record as a RecordView, so held records need no copy. Called under the
// lock.
template <typename At>
void WriteRecords(size_t count, At at) {
    // Standard output belongs to the host program: every echo goes to standard error.
    static const char kRed[] = "\x1b[1;33;41m";
    static const char kReset[] = "\x1b[0m";
    {
        RecordChunk console(STDERR_FILENO);
        for (size_t i = 0; i < count; ++i) {
            const RecordView r = at(i);
            const StampCache& stamps = StampsOf(r.second);
            if (r.level == MessageLogger::Error) {
                console.Add({{kRed, sizeof(kRed) - 1},
                             {stamps.console, stamps.consoleLength},
                             {r.text, r.length},
                             {kReset, sizeof(kReset) - 1},
                             {"\n", 1}});
            } else {
                console.Add({{stamps.console, stamps.consoleLength}, {r.text, r.length}, {"\n", 1}});
            }
        }
    }
    // One write per record, or per chunk of whole records, keeps records of different
    // processes whole in the file.
    const int fd = LogFileDescriptor();
    RecordChunk file(fd);
    for (size_t i = 0; i < count; ++i) {
        const RecordView r = at(i);
        const StampCache& stamps = StampsOf(r.second);
        file.Add({{stamps.file, stamps.fileLength}, {r.text, r.length}, {"\n", 1}});
    }
    file.Flush();
    if (fd < 0) return;
    Shared().held.size += file.Written();
    RotateIfFull();
}

// The records a thread made while it holds records (a cross-process lock or a call's scope),
// and how many holds it is in. Trivially destructible, so that destructors running at thread or
// process exit (after the thread's end wrote the records) can still log: their records are
// then written at once.
struct HeldRecord {
    unsigned long level;
    time_t second;
    size_t offset;  // of its text in HeldRecords::text
    size_t length;
};
// The texts share one buffer that keeps its room between holds, so holding a record allocates
// nothing once a thread has logged a call or two.
struct HeldRecords {
    std::vector<HeldRecord> list;
    std::string text;
    bool empty() const { return list.empty(); }
    void clear() {
        list.clear();
        text.clear();
    }
};
struct HeldState {
    int depth;
    bool ended;
    HeldRecords* records;
};
thread_local HeldState t_held{};

// A long hold that logs much, or long, writes early rather than grow without bound or keep
// old records from the file.
constexpr size_t kMaxHeldRecords = 256;
constexpr time_t kMaxHeldSeconds = 1;

// Writes and forgets what the thread holds. Never throws: it runs in destructors; records
// that could not be written stay held for the next try.
void WriteOutHeld() noexcept {
    HeldRecords* records = t_held.records;
    if (records == nullptr || records->empty()) return;
    try {
        std::lock_guard<std::mutex> guard(Shared().lock);
        WriteRecords(records->list.size(), [records](size_t i) {
            const HeldRecord& h = records->list[i];
            return RecordView{h.level, h.second, records->text.data() + h.offset, h.length};
        });
    } catch (...) {
        return;
    }
    records->clear();
}

// Writes what the thread still holds when it ends (or the process exits).
struct HeldAtThreadEnd {
    ~HeldAtThreadEnd() {
        WriteOutHeld();
        delete t_held.records;
        t_held.records = nullptr;
        t_held.ended = true;
    }
};
thread_local HeldAtThreadEnd t_heldAtEnd;

// False when the thread holds no records (or has ended, or memory ran out): the record is to
// be written at once, after anything held before it.
bool HoldRecord(unsigned long level, time_t now, const char* text, size_t length) {
    if (t_held.depth <= 0 || t_held.ended) return false;
    try {
        if (t_held.records == nullptr) {
            (void)&t_heldAtEnd;  // its first use in the thread registers the end handler
            t_held.records = new HeldRecords();
        }
        HeldRecords& records = *t_held.records;
        if (records.list.size() >= kMaxHeldRecords ||
            (!records.empty() && now - records.list.front().second > kMaxHeldSeconds)) {
            WriteOutHeld();
        }
        // Both grow before either changes, so a failed allocation holds nothing half.
        if (records.list.size() == records.list.capacity()) {
            records.list.reserve(records.list.empty() ? 16 : 2 * records.list.size());
        }
        records.text.reserve(records.text.size() + length);  // grows geometrically
        records.list.push_back(HeldRecord{level, now, records.text.size(), length});
        records.text.append(text, length);
        return true;
    } catch (const std::bad_alloc&) {
        WriteOutHeld();
        return false;
    }
}

// A child of fork holds nothing and leaves the parent's records to the parent.
void DropHeldInChild() {
    if (t_held.records != nullptr) t_held.records->clear();
    t_held.depth = 0;
}

}  // namespace

MessageLogger::MessageLogger() = default;

namespace {
// Built when the library loads, before any thread can race a fork against the first use.
const bool g_loggerReady = (Shared(), MessageLogger::Instance(), true);
}  // namespace

MessageLogger& MessageLogger::Instance() {
    static NoDestructor<MessageLogger> logger;
    return logger.Get();
}

const char* LogBaseName(const char* path) {
    if (path == nullptr) return "";
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void MessageLogger::SetLevel(unsigned long level) { t_state.level = level; }

void MessageLogger::SetFileLine(const char* file, long line) {
    snprintf(t_state.file, sizeof(t_state.file), "%s", LogBaseName(file));
    t_state.line = line;
}

void MessageLogger::SetLogFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(Shared().lock);
    if (Shared().logFile != path) CloseHeld(&Shared().held);
    Shared().logFile = path;
}

void MessageLogger::SetLogLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(Shared().lock);
    Shared().limit = bytes;
}

std::string MessageLogger::GetLogFile() const {
    std::lock_guard<std::mutex> guard(Shared().lock);
    return Shared().logFile;
}

void MessageLogger::Log(const char* format, ...) {
    if (format == nullptr || format[0] == '\0') return;
    int savedErrno = errno;
    char text[kTextSize] = {};
    long tid = static_cast<long>(pthread_self());
    int used;
    int pid = LogProcessId();
    switch (t_state.level) {
        case Error:
            used = snprintf(text, sizeof(text), "[%d-%ld] %s(%ld) ERR: ", pid, tid, t_state.file,
                            t_state.line);
            break;
        case Warning:
            used = snprintf(text, sizeof(text), "[%d-%ld] WRN: ", pid, tid);
            break;
        default:
            used = snprintf(text, sizeof(text), "[%d-%ld] ", pid, tid);
            break;
    }
    if (used < 0) used = 0;
    if (static_cast<size_t>(used) < sizeof(text) - 1) {
        va_list args;
        va_start(args, format);
        vsnprintf(text + used, sizeof(text) - used, format, args);
        va_end(args);
    }
    Write(text);
    errno = savedErrno;
}

void MessageLogger::Write(const char* text) {
    if (text == nullptr) return;
    int savedErrno = errno;
    size_t length = strlen(text);
    const time_t now = time(nullptr);
    if (!HoldRecord(t_state.level, now, text, length)) {
        std::lock_guard<std::mutex> guard(Shared().lock);
        const RecordView record{t_state.level, now, text, length};
        WriteRecords(1, [&record](size_t) { return record; });
    }
    errno = savedErrno;
}

void MessageLogger::HoldRecords() { ++t_held.depth; }

void MessageLogger::ReleaseRecords() {
    if (t_held.depth <= 0) return;
    if (--t_held.depth == 0) WriteHeldRecords();
}

void MessageLogger::WriteHeldRecords() {
    int savedErrno = errno;
    WriteOutHeld();
    errno = savedErrno;
}

void MessageLogger::LogHex(const char* title, const unsigned char* data, size_t length) {
    int savedErrno = errno;
    Write(title != nullptr ? title : "");
    std::string dump = FormatHexDump(data, length);
    Write(dump.c_str());
    errno = savedErrno;
}

std::string FormatHexDump(const unsigned char* data, size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    if (data == nullptr || length == 0) return out;
    out.reserve((length / 16 + 1) * 75);
    for (size_t start = 0; start < length; start += 16) {
        size_t r = length - start < 16 ? length - start : 16;
        out.append(4, ' ');
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8 && r > 8) out.append("- ");
            if (i < r) {
                unsigned char b = data[start + i];
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 0x0F]);
                out.push_back(' ');
            } else {
                out.append(3, ' ');
            }
        }
        if (r <= 8) out.append(2, ' ');
        out.append(4, ' ');
        for (size_t i = 0; i < r; ++i) {
            unsigned char b = data[start + i];
            out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
        }
        if (r == 16) out.push_back('\n');
    }
    return out;
}

bool LogCheck(bool ok, const char* condition, const char* file, long line) {
    if (!ok) {
        int savedErrno = errno;
        MessageLogger& logger = MessageLogger::Instance();
        logger.SetLevel(MessageLogger::Error);
        logger.SetFileLine(file, line);
        logger.Log("%s", condition);
        errno = savedErrno;
    }
    return ok;
}
