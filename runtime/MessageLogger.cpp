#include "runtime/MessageLogger.h"

#include <limits.h>
#include <pthread.h>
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

#include "runtime/LogFile.h"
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

// The "[pid-tid] " that begins every record of the calling thread, made at its first record
// (and again in a child of fork, whose process id differs).
struct ThreadPrefix {
    int pid = 0;
    char text[48] = {};
    size_t length = 0;
};

thread_local ThreadPrefix t_prefix;

// Both time stamps of the current second, formatted when the second changes.
struct StampCache {
    time_t second = -1;
    char console[25] = {};
    size_t consoleLength = 0;
    char file[32] = {};
    size_t fileLength = 0;
};

void OnLogWatch(int wd, uint32_t mask);

// Everything that several threads share. The echo is written under the console lock and the
// file under the file lock, taken in that order and handed over from one to the other, so
// that both show the records in the same order while the watch's thread never waits for a
// console write. The file lock also guards the path, the bound and the file held open.
struct LoggerShared {
    std::mutex consoleLock;
    std::mutex fileLock;
    std::string logFile = GetModuleConfig().logFile;
    uint64_t limit = GetModuleConfig().logMaxBytes;  // 0: no bound
    LogFile file{&OnLogWatch};
    StampCache consoleStamps;  // under the console lock
    StampCache fileStamps;     // under the file lock
};

}  // namespace

int LogProcessId() { return static_cast<int>(CurrentProcessId()); }

const char* LogThreadPrefix(size_t* length) {
    const int pid = LogProcessId();
    if (t_prefix.pid != pid) {
        const int n = snprintf(t_prefix.text, sizeof(t_prefix.text), "[%d-%ld] ", pid,
                               static_cast<long>(pthread_self()));
        t_prefix.length = n > 0 ? std::min(size_t(n), sizeof(t_prefix.text) - 1) : 0;
        t_prefix.pid = pid;
    }
    *length = t_prefix.length;
    return t_prefix.text;
}

namespace {

LoggerShared& Shared();

// A fork while another thread writes a message must not leave the child's copy of a lock held:
// the forking thread takes both across the fork.
void LockForFork() {
    Shared().consoleLock.lock();
    Shared().fileLock.lock();
}
void UnlockAfterFork() {
    Shared().fileLock.unlock();
    Shared().consoleLock.unlock();
}
void DropHeldInChild();
// The child opens the log file afresh: a descriptor shared with the parent would share the
// parent's lock on the file too.
void UnlockInChild() {
    DropHeldInChild();
    Shared().file.ForgetInChild();
    Shared().fileLock.unlock();
    Shared().consoleLock.unlock();
}

LoggerShared& Shared() {
    static NoDestructor<LoggerShared> shared;
    static const bool forkSafe =
        pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockInChild) == 0;
    (void)forkSafe;
    return shared.Get();
}

// The watch's thread reports a change of the file.
void OnLogWatch(int wd, uint32_t mask) {
    LoggerShared& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.fileLock);
    shared.file.Changed(wd, mask);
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

// The stamps of one second (held records keep the second they were made in), in the cache of
// the lock the caller holds.
const StampCache& StampsOf(StampCache& stamps, time_t now) {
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
// `at(i)` gives the i-th record as a RecordView, so held records need no copy.
template <typename At>
void WriteRecords(size_t count, At at) {
    // Standard output belongs to the host program: every echo goes to standard error.
    static const char kRed[] = "\x1b[1;33;41m";
    static const char kReset[] = "\x1b[0m";
    LoggerShared& shared = Shared();
    std::unique_lock<std::mutex> console(shared.consoleLock);
    {
        RecordChunk echo(STDERR_FILENO);
        for (size_t i = 0; i < count; ++i) {
            const RecordView r = at(i);
            const StampCache& stamps = StampsOf(shared.consoleStamps, r.second);
            if (r.level == MessageLogger::Error) {
                echo.Add({{kRed, sizeof(kRed) - 1},
                          {stamps.console, stamps.consoleLength},
                          {r.text, r.length},
                          {kReset, sizeof(kReset) - 1},
                          {"\n", 1}});
            } else {
                echo.Add({{stamps.console, stamps.consoleLength}, {r.text, r.length}, {"\n", 1}});
            }
        }
    }
    std::lock_guard<std::mutex> fileGuard(shared.fileLock);
    console.unlock();
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const RecordView r = at(i);
        total += StampsOf(shared.fileStamps, r.second).fileLength + r.length + 1;
    }
    // One write per record, or per chunk of whole records, keeps records of different
    // processes whole in the file.
    RecordChunk file(shared.file.Begin(shared.logFile, shared.limit, total));
    for (size_t i = 0; i < count; ++i) {
        const RecordView r = at(i);
        const StampCache& stamps = StampsOf(shared.fileStamps, r.second);
        file.Add({{stamps.file, stamps.fileLength}, {r.text, r.length}, {"\n", 1}});
    }
    file.Flush();
    shared.file.End(file.Written());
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
    LoggerShared& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.fileLock);
    if (shared.logFile != path) shared.file.Close();
    shared.logFile = path;
}

void MessageLogger::SetLogLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(Shared().fileLock);
    Shared().limit = bytes;
}

std::string MessageLogger::GetLogFile() const {
    std::lock_guard<std::mutex> guard(Shared().fileLock);
    return Shared().logFile;
}

void MessageLogger::FollowLogFile() { Shared().file.DrainWatch(); }

namespace {

// Appends `text` to the message in `out` (`used` characters so far), cut where the message
// would pass kTextSize - 1 characters; the new length.
size_t Append(char* out, size_t used, const char* text, size_t length) {
    const size_t room = kTextSize - 1 - used;
    if (length > room) length = room;
    memcpy(out + used, text, length);
    return used + length;
}

// A format of plain text, "%%" and "%s" alone: the message is made by copying.
bool CopiesOnly(const char* format) {
    for (const char* at = strchr(format, '%'); at != nullptr; at = strchr(at + 2, '%')) {
        if (at[1] != 's' && at[1] != '%') return false;
    }
    return true;
}

// The message behind the prefix in `out` (`used` characters): `format` with its arguments,
// cut at kTextSize - 1 characters in all. The new length.
size_t FormatText(char* out, size_t used, const char* format, va_list args) {
    if (used >= kTextSize - 1) return used;
    if (!CopiesOnly(format)) {
        const int n = vsnprintf(out + used, kTextSize - used, format, args);
        return n < 0 ? used : std::min(used + size_t(n), kTextSize - 1);
    }
    for (const char* at = format; *at != '\0' && used < kTextSize - 1;) {
        const char* percent = strchr(at, '%');
        const size_t plain = percent != nullptr ? size_t(percent - at) : strlen(at);
        used = Append(out, used, at, plain);
        if (percent == nullptr) break;
        if (percent[1] == '%') {
            used = Append(out, used, "%", 1);
        } else {
            const char* arg = va_arg(args, const char*);
            if (arg == nullptr) arg = "(null)";
            used = Append(out, used, arg, strlen(arg));
        }
        at = percent + 2;
    }
    return used;
}

// The prefix of the calling thread's next message by its level, into `out`; its length.
size_t LevelPrefix(char* out) {
    size_t length = 0;
    const char* thread = LogThreadPrefix(&length);
    size_t used = Append(out, 0, thread, length);
    switch (t_state.level) {
        case MessageLogger::Error: {
            // "[%d-%ld] %s(%ld) ERR: " as the thread prefix begins it.
            const int n =
                snprintf(out + used, kTextSize - used, "%s(%ld) ERR: ", t_state.file, t_state.line);
            return n < 0 ? used : std::min(used + size_t(n), kTextSize - 1);
        }
        case MessageLogger::Warning:
            return Append(out, used, "WRN: ", 5);
        default:
            return used;
    }
}

// Writes one finished text of `length` characters: held for the thread's hold, or at once.
void WriteText(const char* text, size_t length) {
    const time_t now = time(nullptr);
    if (!HoldRecord(t_state.level, now, text, length)) {
        const RecordView record{t_state.level, now, text, length};
        WriteRecords(1, [&record](size_t) { return record; });
    }
}

}  // namespace

void MessageLogger::Log(const char* format, ...) {
    if (format == nullptr || format[0] == '\0') return;
    const int savedErrno = errno;
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    const size_t length = FormatText(text, LevelPrefix(text), format, args);
    va_end(args);
    text[length] = '\0';
    WriteText(text, length);
    errno = savedErrno;
}

void MessageLogger::Write(const char* text) {
    if (text == nullptr) return;
    const int savedErrno = errno;
    WriteText(text, strlen(text));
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
