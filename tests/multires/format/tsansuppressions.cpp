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
// condition.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Network.so.6\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "race:QWaitCondition::~QWaitCondition\n";
}
