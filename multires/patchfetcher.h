// Reads patches ahead of the RAM cache: while the cache's worker waits for the
// patch it admits, the patches expected after it are already on their way,
// several requests at once, patches close together in the file joined into
// one transfer, and each patch is decoded on a small pool of threads as soon
// as its bytes are in. The worker then takes them one by one, mostly without
// waiting.
#pragma once

#include "io/request.h"
#include "vortan.h"

#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vor {

class PatchFetcher
{
public:
    struct Limits
    {
        // Gaps up to this between two wanted patches are read and dropped
        // rather than asked for in a transfer of their own.
        uint64_t joinGap = 64 * 1024;
        // The most one transfer reads.
        uint64_t joinSpan = 1024 * 1024;
        // Bytes read ahead (in flight, or decoded and not yet taken) at most,
        // whatever room the cache has.
        uint64_t maxAhead = 2 * 1024 * 1024;
        // Threads that decode.
        int decoders = 2;
    };

    explicit PatchFetcher(const Limits& limits);
    PatchFetcher() : PatchFetcher(Limits()) {}
    // cancelAll().
    ~PatchFetcher();
    PatchFetcher(const PatchFetcher&) = delete;
    PatchFetcher& operator=(const PatchFetcher&) = delete;

    // The patch of `wanted`, read (or found read ahead) and decoded; blocks
    // until it is there, has failed (the Patch then has no `mem`, with the
    // reason in `error`) or cancelAll() ran. Before waiting it sends for
    // the patches of `next` (most wanted first) that are not on their way
    // yet, as far as `room` bytes, the cache's free budget, and maxAhead
    // allow: bytes in flight and decoded patches not yet taken count
    // against both. One thread at a time (the RAM cache's worker).
    Patch take(VorToken* wanted, const std::vector<VorToken*>& next, uint64_t room);
    // Ends every read in flight, waits for the decoders and frees every
    // patch read ahead; a take() waiting returns a failed patch, and so does
    // every take() for cancelGraceMs afterwards, without reading: a worker
    // that is being paused or stopped gets out of its step at once instead
    // of starting a read the pause would wait for. Any thread but the
    // loaders' and the decoders'.
    void cancelAll();
    static constexpr int cancelGraceMs = 100;

    // Bytes read ahead now (in flight or decoded, not taken).
    uint64_t bytesAhead() const;
    // Requests sent (each may be several transfers) since construction.
    uint64_t requests() const;

private:
    using Key = std::pair<Vortan*, uint32_t>;
    enum class State
    {
        InFlight,
        Ready,
        Failed
    };
    struct Entry
    {
        State state = State::InFlight;
        uint64_t bytes = 0; // counted in _ahead
        Patch patch;        // once Ready or Failed
    };

    // Sends for the tokens not on their way yet. _lock held.
    void send(const std::vector<VorToken*>& tokens, size_t must, uint64_t room, int priority);
    // A part arrived (loader thread, or from the file's first read): decode
    // it on the pool.
    void arrived(Vortan* vortan, uint32_t patch, uint64_t generation, io::Part part,
                 bool fromFirstRead);
    // The pool's side: the decoded patch, or why it failed.
    void settle(Vortan* vortan, uint32_t patch, uint64_t generation, Patch& result);
    // Forgets entries read ahead that are no longer among `keep` while more
    // than `bound` bytes are ahead: patches that fell out of the wanted set
    // are kept as long as they are in nobody's way (the view may want them
    // again), and their room goes to what is wanted now when it is needed.
    void dropStale(const std::vector<VorToken*>& keep, uint64_t bound);

    const Limits _limits;
    QThreadPool _pool;
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::map<Key, Entry> _entries;
    std::vector<io::Ticket> _tickets;
    uint64_t _ahead = 0;
    uint64_t _generation = 0;
    std::chrono::steady_clock::time_point _cancelled; // last cancelAll()
    uint64_t _requests = 0;
};

} // namespace vor
