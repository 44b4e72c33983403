// Happens-before marks for ThreadSanitizer, for hand-overs between threads that go through
// something it cannot see: a System V semaphore, or a Qt queued call (Qt is not instrumented).
// TsanRelease(mark) in the thread that hands over, TsanAcquire(mark) in the one that takes
// over, on the same address. Empty unless the build runs under ThreadSanitizer (GCC defines
// __SANITIZE_THREAD__ with -fsanitize=thread).
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

inline void TsanAcquire(const void* mark) { __tsan_acquire(const_cast<void*>(mark)); }
inline void TsanRelease(const void* mark) { __tsan_release(const_cast<void*>(mark)); }
#else
inline void TsanAcquire(const void*) {}
inline void TsanRelease(const void*) {}
#endif
