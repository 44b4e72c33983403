#include "runtime/LogWatch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// A move of the file, its removal, and any change of its attributes: the link count (removed,
// replaced, linked), owner and mode, and the times another process touches to nudge.
constexpr uint32_t kEvents = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

// The thread only polls and takes the logger's lock for a moment.
constexpr size_t kStackBytes = 256 * 1024;

// The start of the watch's thread, awaited by its creator: once the thread runs its routine it
// never allocates again, so a fork made after the start finds no allocator lock held by it.
struct ThreadStart {
    LogWatch* watch;
    std::mutex lock;
    std::condition_variable cv;
    bool running = false;
};

}  // namespace

bool LogWatch::Ready() {
    if (m_fd.load(std::memory_order_acquire) >= 0) return true;
    if (m_failed) return false;
    m_failed = true;  // one try per process
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    m_fd.store(fd, std::memory_order_release);
    pthread_attr_t attr;
    pthread_t thread;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, std::max<size_t>(kStackBytes, PTHREAD_STACK_MIN));
        // The thread starts with every signal blocked: it inherits the mask of its creator.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        ThreadStart start{this, {}, {}, false};
        started = pthread_create(&thread, &attr, &LogWatch::Run, &start) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attr);
        if (started) {
            std::unique_lock<std::mutex> guard(start.lock);
            start.cv.wait(guard, [&start] { return start.running; });
        }
    }
    if (!started) {
        m_fd.store(-1, std::memory_order_release);
        close(fd);
        return false;
    }
    m_failed = false;
    return true;
}

int LogWatch::Add(int fd, const std::string& path, dev_t dev, ino_t ino) {
    if (!Ready()) return -1;
    const int instance = m_fd.load(std::memory_order_acquire);
    // Through the descriptor the watch is on the very file held open, whatever the name
    // names by now. Without /proc the name is used and checked afterwards.
    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    int wd = inotify_add_watch(instance, self, kEvents);
    if (wd >= 0) return wd;
    wd = inotify_add_watch(instance, path.c_str(), kEvents | IN_DONT_FOLLOW);
    if (wd < 0) return -1;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
        inotify_rm_watch(instance, wd);
        return -1;
    }
    return wd;
}

void LogWatch::Remove(int wd) {
    const int instance = m_fd.load(std::memory_order_acquire);
    if (wd >= 0 && instance >= 0) inotify_rm_watch(instance, wd);
}

bool LogWatch::ReadEvents() {
    const int instance = m_fd.load(std::memory_order_acquire);
    if (instance < 0) return false;
    alignas(struct inotify_event) char buffer[4096];
    const ssize_t n = read(instance, buffer, sizeof(buffer));
    if (n <= 0) return false;
    for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
        struct inotify_event event;
        memcpy(&event, buffer + at, sizeof(event));
        m_handler((event.mask & IN_Q_OVERFLOW) != 0 ? -1 : event.wd, event.mask);
        at += ssize_t(sizeof(event)) + ssize_t(event.len);
    }
    return true;
}

void LogWatch::Drain() {
    if (m_fd.load(std::memory_order_acquire) < 0) return;
    // Events another caller has read are handed over before this one returns.
    std::lock_guard<std::mutex> guard(m_drainLock);
    while (ReadEvents()) {
    }
}

void* LogWatch::Run(void* arg) {
    ThreadStart* start = static_cast<ThreadStart*>(arg);
    LogWatch* self = start->watch;
    pthread_setname_np(pthread_self(), "hm-logwatch");
    {
        std::lock_guard<std::mutex> guard(start->lock);
        start->running = true;
        start->cv.notify_one();
    }
    const int instance = self->m_fd.load(std::memory_order_acquire);
    for (;;) {
        struct pollfd p = {instance, POLLIN, 0};
        const int ready = poll(&p, 1, -1);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) break;
        if (ready > 0) self->Drain();
    }
    return nullptr;
}

void LogWatch::ForgetInChild() {
    const int instance = m_fd.exchange(-1);
    // The instance stays the parent's: closing the child's descriptor leaves its watches be.
    if (instance >= 0) close(instance);
    // No thread is started in a child of fork: it may come from a threaded host at any moment
    // (a lock of the allocator held by a thread it does not have), and it mostly execs or ends
    // soon. Its log looks at the path with each batch instead.
    m_failed = true;
}
