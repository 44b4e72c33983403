// What tells the log that the file it holds open was moved, removed, replaced or changed,
// without a system call per record: an inotify watch on the held file's inode (moves, and
// attribute changes, which a changed link count, owner or mode and another process's nudge all
// are), read by a thread of the watch's own that hands each event to the handler. The thread
// is started with the first watch of the process and runs until the process ends; it blocks
// every signal, so the host's handlers never run on it. A child of fork has no watch.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class LogWatch {
public:
    // Runs on the watch's thread (or on a Drain caller's), with no lock of the watch held. wd
    // is the watch the event is about; -1 when events were lost (every watch may have changed).
    using Handler = void (*)(int wd, uint32_t mask);

    explicit LogWatch(Handler handler) : m_handler(handler) {}
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;

    // Watches the file open at `fd`, which `path` names (dev and ino are the file's); the watch
    // id, or -1 when the file is not watched (no inotify, no thread, or the name no longer
    // names the file when the watch is set through it).
    int Add(int fd, const std::string& path, dev_t dev, ino_t ino);
    void Remove(int wd);
    // Hands what the watch has seen so far to the handler (on the calling thread, rather than
    // when the thread gets to run): when it returns, every event before the call has been
    // handled. Not to be called with a lock the handler takes.
    void Drain();
    // In a child of fork: the parent's thread is not there and its inotify instance is the
    // parent's. The child watches nothing (Add answers -1).
    void ForgetInChild();

private:
    bool Ready();
    static void* Run(void* self);
    // Reads and hands over what is there; false when nothing could be read.
    bool ReadEvents();

    const Handler m_handler;
    std::mutex m_drainLock;     // from reading events to their handling
    std::atomic<int> m_fd{-1};  // the inotify instance (non-blocking), once its thread runs
    bool m_failed = false;      // the instance or its thread could not be made: no more tries
};
