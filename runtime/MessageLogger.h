// The module's one log channel: every message goes to standard error (with a time stamp) and
// is appended to the log file of the configuration record. A file past the record's bound is
// renamed to its name + ".1" (replacing the older one) and a new file started (LogFile.h).
//
// A logging statement is "set level (and file/line for errors), then Log". The level, file and
// line are kept per thread, so statements of different threads never mix their prefixes, and a
// message is written out under one lock, so lines never interleave.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

class MessageLogger {
public:
    enum LogLevel : unsigned long { Info = 1, Warning = 16, Error = 256 };

    static MessageLogger& Instance();

    virtual ~MessageLogger() = default;

    void SetLevel(unsigned long level);
    // Only the base name of `file` is kept.
    void SetFileLine(const char* file, long line);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes one finished text; the text is never used as a format.
    void Write(const char* text);
    // Writes the title unchanged, then the hex dump of the data as one message. Only for data
    // that is not secret.
    void LogHex(const char* title, const unsigned char* data, size_t length);

    // Records a thread makes while it holds a lock shared with other processes wait until its
    // last such lock goes, so that no other process waits for a log write; the records of one
    // PKCS#11 call wait for the call's end (LogHoldScope), so that a call writes once. Holds of
    // both kinds nest; the outermost release writes the held records in the order they were
    // made, with the time they were made. None is lost: a thread that ends or a process that
    // exits while holding writes them; a child of fork drops its copy (the parent writes them).
    // A long hold writes its records early once many have gathered or the oldest is over a
    // second old.
    static void HoldRecords();
    static void ReleaseRecords();
    // Writes what the thread holds now; its holds stay. For a wait that may not end soon.
    static void WriteHeldRecords();

    // Path of the log file; the configuration record's value unless changed (tests use this).
    void SetLogFile(const std::string& path);
    // Size past which the file becomes its name + ".1" (replacing the older one) and a new one
    // is started; 0: no bound. The record's logMaxBytes unless changed (tests use this).
    void SetLogLimit(uint64_t bytes);
    std::string GetLogFile() const;
    // The log follows a file that was moved, removed or replaced as soon as the watch on it has
    // reported the change; this takes the report in at once, for a caller that has just changed
    // the file itself and logs next (tests).
    static void FollowLogFile();

    MessageLogger(const MessageLogger&) = delete;
    MessageLogger& operator=(const MessageLogger&) = delete;

private:
    template <typename T>
    friend class NoDestructor;
    MessageLogger();

};

// Hex dump: sixteen bytes a line, "- " after the eighth, then the printable characters.
std::string FormatHexDump(const unsigned char* data, size_t length);

// The process id the log prefixes carry: asked once, taken again in a child after fork.
int LogProcessId();

// The "[pid-tid] " that begins the calling thread's records, and its length: made once per
// thread (and again in a child of fork).
const char* LogThreadPrefix(size_t* length);

// Base name of a source path ("a/b/c.cpp" -> "c.cpp").
const char* LogBaseName(const char* path);

// Logging statements that keep errno as the caller left it.
#define HM_LOG_AT_LEVEL(level, ...)                           \
    do {                                                      \
        int hmSavedErrno_ = errno;                            \
        MessageLogger& hmLogger_ = MessageLogger::Instance(); \
        hmLogger_.SetLevel(level);                            \
        hmLogger_.Log(__VA_ARGS__);                           \
        errno = hmSavedErrno_;                                \
    } while (0)

#define HM_LOG_INFO(...) HM_LOG_AT_LEVEL(MessageLogger::Info, __VA_ARGS__)
#define HM_LOG_WARN(...) HM_LOG_AT_LEVEL(MessageLogger::Warning, __VA_ARGS__)
#define HM_LOG_ERROR(...)                                     \
    do {                                                      \
        int hmSavedErrno_ = errno;                            \
        MessageLogger& hmLogger_ = MessageLogger::Instance(); \
        hmLogger_.SetLevel(MessageLogger::Error);             \
        hmLogger_.SetFileLine(__FILE__, __LINE__);            \
        hmLogger_.Log(__VA_ARGS__);                           \
        errno = hmSavedErrno_;                                \
    } while (0)
#define HM_LOG_HEX(title, data, length)                       \
    do {                                                      \
        int hmSavedErrno_ = errno;                            \
        MessageLogger& hmLogger_ = MessageLogger::Instance(); \
        hmLogger_.SetLevel(MessageLogger::Info);              \
        hmLogger_.LogHex((title), (data), (length));          \
        errno = hmSavedErrno_;                                \
    } while (0)

// Internal consistency check: logs the condition text with file and line when it is false and
// yields the condition, so callers can bail out with their own error code.
#define HM_CHECK(cond) LogCheck(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
bool LogCheck(bool ok, const char* condition, const char* file, long line);
