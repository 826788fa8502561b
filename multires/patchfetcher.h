// Reads patches ahead of the RAM cache: while the cache's worker waits for the
// patch it admits, the patches expected after it are already on their way,
// several requests at once, patches close together in the file joined into
// one transfer, and each patch is decoded on a small pool of threads as soon
// as its bytes are in. A transfer also carries the patches that lie between
// and after the wanted ones in the file, as far as the room allows: the
// builder lays a model out coarse to fine with neighbours together, so those
// are mostly the ones wanted next, and bytes a transfer brings are kept
// rather than read again. The worker then takes them one by one, mostly
// without waiting.
#pragma once

#include "io/request.h"
#include "vortan.h"

#include <QString>
#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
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
        // whatever room the cache has. A patch in flight counts as the bytes
        // it will take once decoded (estimated from the patches decoded so
        // far).
        uint64_t maxAhead = 16 * 1024 * 1024;
        // Read the patches between and after the wanted ones in the file
        // along with them (off: only the wanted ones are kept).
        bool readAlong = true;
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
    // yet, and (readAlong) for the patches in the file between and after
    // them that nobody holds, as far as `room` bytes, the cache's free
    // budget, and maxAhead allow: bytes in flight and decoded patches not
    // yet taken count against both. A patch the wanted one needs room for
    // displaces patches read ahead that are no longer wanted, the last in
    // the file first. One thread at a time (the RAM cache's worker).
    Patch take(VorToken* wanted, const std::vector<VorToken*>& next, uint64_t room);
    // The RAM cache let go of a patch take() gave it: reading along may
    // fetch it again. Any thread.
    void released(Vortan* vortan, uint32_t patch);
    // Forgets what it knew of the model's patches held by the cache (the
    // model is leaving the chain). Any thread.
    void forget(Vortan* vortan);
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
    // Bytes asked for (wanted patches, and those read along) since
    // construction, gaps not counted.
    uint64_t bytesAsked() const;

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
    void send(const std::vector<VorToken*>& tokens, size_t must, uint64_t room);
    // Adds to `patches` (of one model, to be read in one request) the
    // patches that lie between and after them in the file, not held, not on
    // their way and not in the first read, within each transfer's span and
    // while _ahead stays within `limit`. _lock held.
    void readAlong(Vortan* vortan, std::vector<uint32_t>& patches, uint64_t limit);
    // One request for `patches` of `vortan`: entries made, bytes counted.
    void request(Vortan* vortan, const std::vector<uint32_t>& patches, int priority);
    // A new in-flight entry for the patch, its estimated decoded size
    // counted in _ahead. _lock held.
    void reserve(Vortan* vortan, uint32_t patch);
    // Takes back a reserve() of a patch not sent after all. _lock held.
    void unreserve(Vortan* vortan, uint32_t patch);
    // The RAM bytes patch will take once decoded: its stored size times the
    // expansion seen so far. _lock held.
    uint64_t estimate(const Vortan* vortan, uint32_t patch) const;
    // True when reading along may fetch the patch. _lock held.
    bool isFree(Vortan* vortan, uint32_t patch) const;
    // A part arrived (loader thread, or from the file's first read): decode
    // it on the pool.
    void arrived(Vortan* vortan, uint32_t patch, uint64_t generation, io::Part part,
                 bool fromFirstRead);
    // A pool thread: decodes one arrival, the awaited patch's if it is
    // there, else the oldest.
    void decodeNext();
    // The pool's side: the decoded patch, or why it failed.
    void settle(Vortan* vortan, uint32_t patch, uint64_t generation, Patch& result);
    // Forgets decoded entries that are not among `keep` while the wanted
    // ones not on their way yet would not fit within `limit` beside them:
    // patches read ahead or along that are not wanted now are kept as long
    // as they are in nobody's way (the view may want them soon), and their
    // room goes to what is wanted when it is needed, the last in the file
    // (the finest) first.
    void dropStale(const std::vector<VorToken*>& keep, uint64_t limit);

    // Bytes that arrived (or a failure), waiting for a decoder.
    struct Arrival
    {
        Vortan* vortan = nullptr;
        uint32_t patch = 0;
        uint64_t generation = 0;
        uint8_t* stored = nullptr; // new[], null when the read failed
        bool cancelled = false;
        bool refused = false; // a permanent failure: the patch is marked bad
        bool fromFirstRead = false;
        QString reason;
    };

    const Limits _limits;
    // Taken after _lock when both are needed; arrived() takes only this.
    std::mutex _queueLock;
    std::deque<Arrival> _queue;
    Key _awaited{nullptr, 0}; // the patch take() waits for
    QThreadPool _pool;
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::map<Key, Entry> _entries;
    std::set<Key> _held;      // taken and not released yet
    std::set<Vortan*> _begun; // models with a request sent
    std::vector<io::Ticket> _tickets;
    uint64_t _ahead = 0;
    // Stored and decoded bytes of the patches decoded so far.
    uint64_t _storedSeen = 0, _rawSeen = 0;
    uint64_t _bytesAsked = 0;
    uint64_t _generation = 0;
    std::chrono::steady_clock::time_point _cancelled; // last cancelAll()
    uint64_t _requests = 0;
};

} // namespace vor
