// Happens-before marks for ThreadSanitizer, for hand-overs between threads that go through
// something it cannot see: a System V semaphore, or a Qt queued call (Qt is not instrumented).
// TsanRelease(mark) in the thread that hands over, TsanAcquire(mark) in the one that takes
// over, on the same address. Empty unless the build runs under ThreadSanitizer (GCC defines
// __SANITIZE_THREAD__ with -fsanitize=thread).
#pragma once

#include <utility>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

inline void TsanAcquire(const void* mark) { __tsan_acquire(const_cast<void*>(mark)); }
inline void TsanRelease(const void* mark) { __tsan_release(const_cast<void*>(mark)); }
#else
inline void TsanAcquire(const void*) {}
inline void TsanRelease(const void*) {}
#endif

// A callable handed to another thread through a queue the sanitizer cannot see, such as a Qt
// queued call: Qt builds its call object around the callable in the calling thread, runs it
// in the receiving thread and frees it in either. The mark is the last member, so it is made
// after everything the caller wrote into the call object (its release covers them) and goes
// before the callable is destroyed (its acquire follows the run). The hand-over back to a
// caller that waits is the caller's to mark.
template <typename Fn>
class TsanHandOver {
public:
    explicit TsanHandOver(Fn fn) : m_fn(std::move(fn)) {}

    void operator()() {
        m_mark.Take();
        m_fn();
        m_mark.Give();
    }

private:
    class Mark {
    public:
        Mark() { TsanRelease(this); }
        Mark(const Mark&) { TsanRelease(this); }
        Mark& operator=(const Mark&) = delete;
        ~Mark() { TsanAcquire(this); }
        void Take() const { TsanAcquire(this); }
        void Give() const { TsanRelease(this); }
    };

    Fn m_fn;
    Mark m_mark;
};
