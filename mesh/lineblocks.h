// Two-core parsing of text meshes: a buffered run of whole lines is cut in
// two at a line end, each half is parsed on its own thread straight into the
// mesh's arrays, and the halves meet once per block.
#pragma once

#include <cstddef>
#include <functional>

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

// Runs here() on this thread and there() on another, and returns when both
// have returned. When no thread can be started, both run here, one after
// the other. Neither may throw.
void runPair(const std::function<void()>& here, const std::function<void()>& there);

} // namespace lineblocks
