// Cutting buffered text into halves of whole lines, and the runner of the
// two halves.
#include "lineblocks.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

namespace lineblocks {

namespace {

// The position after the n-th '\n' of [p, end), or nullptr when there are
// fewer.
const char* afterLines(const char* p, const char* end, size_t n)
{
    for (; n > 0; --n) {
        const void* nl = std::memchr(p, '\n', size_t(end - p));
        if (!nl)
            return nullptr;
        p = static_cast<const char*>(nl) + 1;
    }
    return p;
}

// The '\n' bytes of [p, end), eight at a time: a byte of x = word ^ "\n\n..."
// is zero exactly where the word holds a '\n', and the sum below sets the
// top bit of every non-zero byte without carrying into the next one.
size_t countLines(const char* p, const char* end)
{
    constexpr uint64_t newlines = 0x0a0a0a0a0a0a0a0aULL, low7 = 0x7f7f7f7f7f7f7f7fULL;
    size_t n = 0;
    for (; end - p >= 8; p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        const uint64_t x = word ^ newlines;
        const uint64_t nonZero = ((x & low7) + low7) | x;
        n += size_t(__builtin_popcountll(~nonZero & ~low7));
    }
    for (; p < end; ++p)
        n += *p == '\n';
    return n;
}

} // namespace

bool split(const char* data, size_t size, size_t maxLines, Block& block)
{
    if (!data || size == 0 || maxLines < 2)
        return false;
    const void* last = memrchr(data, '\n', size);
    if (!last)
        return false;
    const char* end = static_cast<const char*>(last) + 1;
    // The line end nearest after the middle byte; with very uneven lines it
    // may be the last one, and then the cut falls on the middle line.
    const auto cutOf = [data](const char* stop, size_t lines) {
        const char* middle = data + (stop - data) / 2;
        const char* cut =
            static_cast<const char*>(std::memchr(middle, '\n', size_t(stop - middle))) + 1;
        return cut == stop ? afterLines(data, stop, lines / 2) : cut;
    };
    const char* cut = cutOf(end, 2);
    size_t first = countLines(data, cut);
    size_t lines = first + countLines(cut, end);
    if (lines > maxLines) {
        // The last block of an element: only its own records.
        end = afterLines(data, end, maxLines);
        lines = maxLines;
        cut = cutOf(end, lines);
        first = countLines(data, cut);
    }
    if (lines < 2 || first == 0 || first == lines)
        return false;
    block.begin = data;
    block.cut = cut;
    block.end = end;
    block.firstLines = first;
    block.secondLines = lines - first;
    return true;
}

PairRunner::~PairRunner()
{
    if (!_started)
        return;
    {
        const std::lock_guard<std::mutex> hold(_lock);
        _stop = true;
    }
    _changed.notify_all();
    _worker.join();
}

void PairRunner::run(const std::function<void()>& here, const std::function<void()>& there)
{
    if (!_started && !_failed) {
        try {
            _worker = std::thread(&PairRunner::work, this);
            _started = true;
        } catch (const std::system_error&) {
            _failed = true; // no thread to be had: both halves here
        }
    }
    if (!_started || _alone) {
        here();
        there();
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(_lock);
        _posted = &there;
    }
    _changed.notify_all();
    const auto start = std::chrono::steady_clock::now();
    here();
    const auto done = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> hold(_lock);
    if (_posted) {
        // The worker has not come to it: taking it back costs less than
        // waiting for the worker's turn on a core.
        _posted = nullptr;
        hold.unlock();
        there();
        return;
    }
    _changed.wait(hold, [this] { return !_busy; });
    if ((std::chrono::steady_clock::now() - done) * 2 > done - start)
        _alone = true;
}

void PairRunner::work()
{
    std::unique_lock<std::mutex> hold(_lock);
    for (;;) {
        _changed.wait(hold, [this] { return _stop || _posted; });
        if (_stop)
            return;
        const std::function<void()>* task = _posted;
        _posted = nullptr;
        _busy = true;
        hold.unlock();
        (*task)();
        hold.lock();
        _busy = false;
        _changed.notify_all();
    }
}

} // namespace lineblocks
