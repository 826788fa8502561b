// Two-core parsing of text meshes: a buffered run of whole lines is cut in
// two at a line end, each half is parsed on its own thread straight into the
// mesh's arrays, and the halves meet once per block.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace lineblocks {

// Bytes of text taken per block: large enough that the threads meet a few
// dozen times in a file of a hundred megabytes, small enough to stay a
// modest buffer.
constexpr size_t kBlockBytes = size_t(4) << 20;
// Fewer records than this left: one thread, as a second costs more than it
// saves.
constexpr size_t kMinRecords = 16384;

// A run of whole lines cut in two: [begin, cut) and [cut, end), each a
// sequence of complete lines ending in '\n'.
struct Block
{
    const char* begin = nullptr;
    const char* cut = nullptr;
    const char* end = nullptr;
    size_t firstLines = 0, secondLines = 0;

    size_t lines() const { return firstLines + secondLines; }
    size_t bytes() const { return size_t(end - begin); }
};

// The whole lines of [data, data + size), at most maxLines of them, cut near
// the middle. False when there are fewer than two lines (or none whole).
bool split(const char* data, size_t size, size_t maxLines, Block& block);

// Runs pairs of tasks on the calling thread and one worker thread of its
// own, started at the first run() and stopped by the destructor. On a busy
// machine a thread may wait long to be scheduled: the caller runs the second
// task itself when the worker has not taken it yet, and once the caller has
// had to wait for the worker longer than half its own task took, every
// later pair runs on the caller alone (the worker keeps losing its core,
// and one core then does better). The calling thread must be the same for
// every run().
class PairRunner
{
public:
    PairRunner() = default;
    ~PairRunner();
    PairRunner(const PairRunner&) = delete;
    PairRunner& operator=(const PairRunner&) = delete;

    // Runs here() on this thread and there() on the worker, or here as well
    // when the worker has not taken it by the time here() returns (or no
    // thread could be started); returns when both have returned. Neither
    // may throw.
    void run(const std::function<void()>& here, const std::function<void()>& there);

private:
    void work();

    std::mutex _lock;
    std::condition_variable _changed;
    const std::function<void()>* _posted = nullptr; // not yet taken
    bool _busy = false;                             // the worker runs a task
    bool _stop = false;
    bool _started = false, _failed = false;
    bool _alone = false; // the worker proved too slow to wait for
    std::thread _worker;
};

} // namespace lineblocks
