// Suppressions compiled into the threaded vtn tests; they only matter in
// ThreadSanitizer builds, where the runtime asks for them at start-up.
//
// Qt and GLib are not instrumented. Memory that Qt allocates on one thread
// and frees on another (queued events, the HTTP thread's buffers inside the
// network access manager), and the event dispatcher's wake-up descriptor, are
// ordered by their own locks, which the sanitizer cannot see; only the calls
// into the runtime made from inside those libraries are ignored, so races in
// this program's code are still reported. QThread::wait() returning is
// ordered the same invisible way before the destruction of its wait
// condition. The last owner of a std::shared_ptr (GCC 12) frees it after one
// 8-byte acquire load of both counts, which the sanitizer does not pair with
// the 4-byte decrements of the other owners: every free on that path would
// look like a race with whatever those owners did before letting go.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Network.so.6\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "race:QWaitCondition::~QWaitCondition\n"
           "race:_M_release_last_use\n";
}
