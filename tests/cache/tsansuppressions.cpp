// Suppressions compiled into the threaded cache tests; they only matter in
// ThreadSanitizer builds, where the runtime asks for them at start-up.
//
// QThread::wait() returns once the finishing thread has signalled a
// QWaitCondition under a QMutex inside Qt Core. Qt is not instrumented, so
// the sanitizer sees the wake-up but not the mutex that orders it before
// the QThread (and its wait condition) is destroyed. Only that destruction
// is suppressed; races in code that runs on the workers are still reported.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions()
{
    return "race:QWaitCondition::~QWaitCondition\n";
}
