#include "runtime/MessageLogger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/ModuleConfig.h"
#include "runtime/NoDestructor.h"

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

// Everything that several threads share: the output lock and the file path.
struct LoggerShared {
    std::mutex lock;
    std::string logFile = GetModuleConfig().logFile;
};

LoggerShared& Shared();

// A fork while another thread writes a message must not leave the child's copy of the lock
// held: the forking thread takes it across the fork.
void LockForFork() { Shared().lock.lock(); }
void UnlockAfterFork() { Shared().lock.unlock(); }

LoggerShared& Shared() {
    static NoDestructor<LoggerShared> shared;
    static const bool forkSafe =
        pthread_atfork(&LockForFork, &UnlockAfterFork, &UnlockAfterFork) == 0;
    (void)forkSafe;
    return shared.Get();
}

void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

bool LocalNow(struct tm* out) {
    time_t now = time(nullptr);
    return localtime_r(&now, out) != nullptr;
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
    Shared().logFile = path;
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
    switch (t_state.level) {
        case Error:
            used = snprintf(text, sizeof(text), "[%d-%ld] %s(%ld) ERR: ", getpid(), tid,
                            t_state.file, t_state.line);
            break;
        case Warning:
            used = snprintf(text, sizeof(text), "[%d-%ld] WRN: ", getpid(), tid);
            break;
        default:
            used = snprintf(text, sizeof(text), "[%d-%ld] ", getpid(), tid);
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
    std::lock_guard<std::mutex> guard(Shared().lock);
    WriteConsole(text, length, t_state.level);
    WriteFile(text, length);
    errno = savedErrno;
}

void MessageLogger::WriteConsole(const char* text, size_t length, unsigned long level) {
    char stamp[25] = {};
    struct tm now;
    if (LocalNow(&now)) strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S ", &now);
    // Standard output belongs to the host program: every echo goes to standard error.
    static const char kRed[] = "\x1b[1;33;41m";
    static const char kReset[] = "\x1b[0m";
    bool error = level == Error;
    struct iovec parts[5];
    int count = 0;
    if (error) parts[count++] = {const_cast<char*>(kRed), sizeof(kRed) - 1};
    parts[count++] = {stamp, strlen(stamp)};
    parts[count++] = {const_cast<char*>(text), length};
    if (error) parts[count++] = {const_cast<char*>(kReset), sizeof(kReset) - 1};
    parts[count++] = {const_cast<char*>("\n"), 1};
    while (writev(STDERR_FILENO, parts, count) < 0 && errno == EINTR) {
    }
}

void MessageLogger::WriteFile(const char* text, size_t length) {
    // Opened per message. O_NOFOLLOW and the owner/type check refuse a path that someone
    // else planted under /tmp; O_NONBLOCK keeps a planted FIFO from blocking the open. A
    // second link means the name may be a hard link to another of the user's files, which the
    // log would then grow into.
    int fd = open(Shared().logFile.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1) {
        close(fd);
        return;
    }
    char head[32] = {};
    struct tm now;
    if (LocalNow(&now)) {
        snprintf(head, sizeof(head), "%.2d/%.2d %.2d:%.2d:%.2d ", now.tm_mday, now.tm_mon + 1,
                 now.tm_hour, now.tm_min, now.tm_sec);
    }
    struct iovec parts[3] = {
        {head, strlen(head)}, {const_cast<char*>(text), length}, {const_cast<char*>("\n"), 1}};
    // One writev per record keeps records of different processes whole in the file.
    ssize_t total = static_cast<ssize_t>(parts[0].iov_len + length + 1);
    ssize_t n;
    do {
        n = writev(fd, parts, 3);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && n < total) {
        // A short append (disk full, signal) is finished piece by piece.
        std::string rest = std::string(head) + std::string(text, length) + "\n";
        WriteAll(fd, rest.data() + n, rest.size() - static_cast<size_t>(n));
    }
    close(fd);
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
