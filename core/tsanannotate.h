// Happens-before annotations for hand-offs the thread sanitizer cannot see:
// Qt is not instrumented, so an order made by a QSemaphore or by
// QThread::wait() is invisible to it. No-ops in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOR_TSAN 1
#endif
#endif

#ifdef VOR_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace vor {

// Everything this thread wrote before tsanRelease(p) happens before what
// another thread does after a tsanAcquire(p) that Qt ordered after it.
inline void tsanRelease([[maybe_unused]] void* p)
{
#ifdef VOR_TSAN
    __tsan_release(p);
#endif
}
inline void tsanAcquire([[maybe_unused]] void* p)
{
#ifdef VOR_TSAN
    __tsan_acquire(p);
#endif
}

} // namespace vor
