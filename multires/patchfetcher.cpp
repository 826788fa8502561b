// Reading ahead, joined transfers and the decoding pool of the RAM cache.
#include "patchfetcher.h"

#include <QDebug>

#include <algorithm>
#include <set>

namespace vor {

PatchFetcher::PatchFetcher(const Limits& limits) : _limits(limits)
{
    _pool.setMaxThreadCount(std::max(1, limits.decoders));
}

PatchFetcher::~PatchFetcher()
{
    cancelAll();
}

uint64_t PatchFetcher::bytesAhead() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _ahead;
}

uint64_t PatchFetcher::requests() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _requests;
}

uint64_t PatchFetcher::bytesAsked() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _bytesAsked;
}

void PatchFetcher::released(Vortan* vortan, uint32_t patch)
{
    std::lock_guard<std::mutex> g(_lock);
    _held.erase(Key{vortan, patch});
}

void PatchFetcher::forget(Vortan* vortan)
{
    std::lock_guard<std::mutex> g(_lock);
    _held.erase(_held.lower_bound(Key{vortan, 0}), _held.upper_bound(Key{vortan, UINT32_MAX}));
    _begun.erase(vortan);
}

Patch PatchFetcher::take(VorToken* wanted, const std::vector<VorToken*>& next, uint64_t room)
{
    std::vector<VorToken*> tokens;
    tokens.reserve(next.size() + 1);
    tokens.push_back(wanted);
    for (VorToken* t : next)
        if (t != wanted)
            tokens.push_back(t);
    const Key key{wanted->vortan, wanted->patch};
    std::unique_lock<std::mutex> g(_lock);
    const uint64_t generation = _generation;
    if (std::chrono::steady_clock::now() - _cancelled < std::chrono::milliseconds(cancelGraceMs)) {
        Patch none;
        none.index = wanted->patch;
        none.error = "reads were cancelled a moment ago";
        return none;
    }
    // A patch of the file's first read (the coarsest) comes without a
    // request, and so does the first frame: reading ahead starts with the
    // first patch that needs one.
    const bool fromFirstRead = wanted->vortan->inFirstRead(wanted->patch);
    const uint64_t limit = std::min(room, _limits.maxAhead);
    dropStale(tokens, limit);
    send(tokens, 1, fromFirstRead ? 0 : limit);
    {
        std::lock_guard<std::mutex> q(_queueLock);
        _awaited = key;
    }
    _changed.wait(g, [&] {
        if (_generation != generation)
            return true;
        const auto it = _entries.find(key);
        return it == _entries.end() || it->second.state != State::InFlight;
    });
    Patch out;
    out.index = wanted->patch;
    const auto it = _entries.find(key);
    if (_generation != generation || it == _entries.end()) {
        out.error = "the read was cancelled";
        return out;
    }
    out = std::move(it->second.patch);
    _ahead -= it->second.bytes;
    _entries.erase(it);
    if (out.ok())
        _held.insert(key);
    return out;
}

void PatchFetcher::dropStale(const std::vector<VorToken*>& keep, uint64_t limit)
{
    uint64_t need = 0;
    std::set<Key> wanted;
    for (VorToken* t : keep) {
        const Key k{t->vortan, t->patch};
        wanted.insert(k);
        if (need < limit && !_entries.count(k) && t->vortan->isLoaded() &&
            t->patch < t->vortan->patches.size())
            need += estimate(t->vortan, t->patch);
    }
    // At most a refill's worth: what is read along is mostly wanted soon
    // after the tokens the provider shows.
    need = std::min(need, limit / 2);
    if (_ahead + need <= limit)
        return;
    std::vector<std::pair<uint64_t, Key>> stale;
    for (const auto& [k, e] : _entries)
        if (e.state != State::InFlight && !wanted.count(k))
            stale.push_back({k.first->patches[k.second].offset(), k});
    std::sort(stale.begin(), stale.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [offset, k] : stale) {
        if (_ahead + need <= limit)
            break;
        Entry& e = _entries[k];
        k.first->freePatch(e.patch);
        _ahead -= e.bytes;
        _entries.erase(k);
    }
}

uint64_t PatchFetcher::estimate(const Vortan* vortan, uint32_t patch) const
{
    const uint64_t stored = vortan->patches[patch].size;
    if (_storedSeen == 0 || _rawSeen <= _storedSeen)
        return stored;
    // Rounded up: an estimate too low would let the cache overrun its budget.
    return (stored * _rawSeen + _storedSeen - 1) / _storedSeen;
}

bool PatchFetcher::isFree(Vortan* vortan, uint32_t patch) const
{
    const Key k{vortan, patch};
    return vortan->patches[patch].size > 0 && !_entries.count(k) && !_held.count(k) &&
           !vortan->inFirstRead(patch);
}

void PatchFetcher::reserve(Vortan* vortan, uint32_t patch)
{
    Entry& e = _entries[Key{vortan, patch}];
    e.bytes = estimate(vortan, patch);
    _ahead += e.bytes;
}

void PatchFetcher::unreserve(Vortan* vortan, uint32_t patch)
{
    const auto it = _entries.find(Key{vortan, patch});
    if (it == _entries.end())
        return;
    _ahead -= it->second.bytes;
    _entries.erase(it);
}

void PatchFetcher::send(const std::vector<VorToken*>& tokens, size_t must, uint64_t limit)
{
    _tickets.erase(std::remove_if(_tickets.begin(), _tickets.end(),
                                  [](const io::Ticket& t) { return t.finished(); }),
                   _tickets.end());
    // Reading ahead waits until three quarters of what is ahead have been
    // taken, then fills up again in one request: topping up patch by patch
    // would send a request per patch, and a larger refill lies more
    // together in the file. A request that must go anyway (a wanted patch
    // not on its way) fills up too.
    bool mustSend = false;
    for (size_t k = 0; k < must && k < tokens.size(); ++k)
        mustSend = mustSend || !_entries.count(Key{tokens[k]->vortan, tokens[k]->patch});
    const bool ahead = mustSend || _ahead <= limit / 4;
    // Patches to read, by model, most wanted first. One request carries
    // them all: the loader starts the transfer of the first (the one that
    // must go) first, and a separate request for it would cost a transfer
    // more whenever it lies among the others.
    struct Reads
    {
        Vortan* vortan;
        std::vector<uint32_t> urgent, rest;
    };
    std::vector<Reads> reads;
    for (size_t k = 0; k < tokens.size(); ++k) {
        Vortan* vortan = tokens[k]->vortan;
        const uint32_t patch = tokens[k]->patch;
        if (_entries.count(Key{vortan, patch}) || !vortan->isLoaded() ||
            patch >= vortan->patches.size())
            continue;
        const uint64_t bytes = estimate(vortan, patch);
        if (k >= must && (!ahead || _ahead + bytes > limit))
            break;
        if (uint8_t* stored = vortan->storedFromPrefix(patch)) {
            reserve(vortan, patch);
            io::Part part;
            part.data.reset(reinterpret_cast<char*>(stored));
            arrived(vortan, patch, _generation, std::move(part), true);
            continue;
        }
        auto same = [vortan](const Reads& r) { return r.vortan == vortan; };
        auto it = std::find_if(reads.begin(), reads.end(), same);
        if (it == reads.end())
            it = reads.insert(reads.end(), Reads{vortan, {}, {}});
        (k < must ? it->urgent : it->rest).push_back(patch);
        // Counted now, so that the patches after it see the room it takes.
        reserve(vortan, patch);
    }
    for (Reads& r : reads) {
        // A model's first request goes alone, the patches around the wanted
        // one read along: its coarsest patches come from the first read and
        // make the first frame meanwhile, which then waits for no more than
        // that one request.
        if (_begun.insert(r.vortan).second && !r.urgent.empty()) {
            for (uint32_t p : r.rest)
                unreserve(r.vortan, p);
            r.rest.clear();
        }
        const int priority = r.urgent.empty() ? 0 : 1;
        r.urgent.insert(r.urgent.end(), r.rest.begin(), r.rest.end());
        if (_limits.readAlong && limit > 0)
            readAlong(r.vortan, r.urgent, limit);
        request(r.vortan, r.urgent, priority);
    }
}

void PatchFetcher::readAlong(Vortan* vortan, std::vector<uint32_t>& patches, uint64_t limit)
{
    const std::vector<uint32_t>& order = vortan->fileOrder;
    const std::vector<PatchEntry>& table = vortan->patches;
    auto begin = [&](uint32_t rank) { return table[order[rank]].offset(); };
    auto end = [&](uint32_t rank) { return begin(rank) + table[order[rank]].size; };
    std::vector<uint32_t> ranks;
    ranks.reserve(patches.size());
    for (uint32_t p : patches)
        ranks.push_back(vortan->fileRank[p]);
    std::sort(ranks.begin(), ranks.end());
    // Keeps the patch of rank r for this request if it is free and the
    // room allows; false when the room is used up.
    auto keep = [&](uint32_t r) {
        const uint32_t p = order[r];
        if (table[p].size == 0 || !isFree(vortan, p))
            return true; // a gap the transfer reads and drops, if it is short
        if (_ahead + estimate(vortan, p) > limit)
            return false;
        reserve(vortan, p);
        patches.push_back(p);
        return true;
    };
    // Transfers as the loader makes them: wanted patches joined across
    // short gaps. What lies in a gap is read anyway: it is kept.
    const uint64_t gap = _limits.joinGap, span = _limits.joinSpan;
    std::vector<std::pair<uint32_t, uint32_t>> runs; // first and last rank
    bool room = true;
    for (uint32_t r : ranks) {
        if (!runs.empty() && begin(r) <= end(runs.back().second) + gap &&
            end(r) - begin(runs.back().first) <= span) {
            for (uint32_t g = runs.back().second + 1; g < r && room; ++g)
                room = keep(g);
            runs.back().second = r;
        } else {
            runs.push_back({r, r});
        }
    }
    // Holes of up to a transfer's span between two transfers are filled:
    // the two then become one or two full transfers instead of several
    // short ones, and the patches in the hole would be asked for soon.
    for (size_t i = 0; i + 1 < runs.size() && room; ++i) {
        if (begin(runs[i + 1].first) - end(runs[i].second) > span)
            continue;
        for (uint32_t g = runs[i].second + 1; g < runs[i + 1].first && room; ++g)
            room = keep(g);
    }
    // Then each transfer goes on over the patches after it, up to its span
    // (a patch held or on its way already is passed over as a gap).
    for (const auto& [first, last] : runs) {
        uint64_t reach = end(last);
        for (uint32_t r = last + 1; r < order.size() && room; ++r) {
            if (begin(r) > reach + gap || end(r) - begin(first) > span)
                break;
            const size_t before = patches.size();
            room = keep(r);
            if (patches.size() > before)
                reach = end(r);
        }
    }
}

void PatchFetcher::request(Vortan* vortan, const std::vector<uint32_t>& patches, int priority)
{
    std::vector<io::Range> ranges;
    ranges.reserve(patches.size());
    for (uint32_t p : patches) {
        ranges.push_back({vortan->patches[p].offset(), vortan->patches[p].size});
        _bytesAsked += vortan->patches[p].size;
    }
    const uint64_t generation = _generation;
    auto onPart = [this, vortan, patches, generation](int i, io::Part part) {
        arrived(vortan, patches[size_t(i)], generation, std::move(part), false);
    };
    ++_requests;
    _tickets.push_back(vortan->source->getRanges(std::move(ranges), _limits.joinGap,
                                                 _limits.joinSpan, priority, onPart));
}

void PatchFetcher::arrived(Vortan* vortan, uint32_t patch, uint64_t generation, io::Part part,
                           bool fromFirstRead)
{
    // Nothing here may take _lock: a source that reads at once calls this
    // from inside send().
    Arrival a;
    a.vortan = vortan;
    a.patch = patch;
    a.generation = generation;
    a.stored = part.ok() ? reinterpret_cast<uint8_t*>(part.data.release()) : nullptr;
    a.cancelled = part.failure == io::Failure::Cancelled;
    a.refused = part.failure == io::Failure::Permanent;
    a.reason = part.reason;
    a.fromFirstRead = fromFirstRead;
    {
        std::lock_guard<std::mutex> g(_queueLock);
        _queue.push_back(std::move(a));
    }
    _pool.start([this] { decodeNext(); });
}

void PatchFetcher::decodeNext()
{
    Arrival a;
    {
        // The patch the worker waits for first, then in the order they came.
        std::lock_guard<std::mutex> g(_queueLock);
        if (_queue.empty())
            return;
        auto it = std::find_if(_queue.begin(), _queue.end(), [this](const Arrival& x) {
            return x.vortan == _awaited.first && x.patch == _awaited.second;
        });
        if (it == _queue.end())
            it = _queue.begin();
        a = std::move(*it);
        _queue.erase(it);
    }
    Patch result;
    if (a.stored) {
        result = a.vortan->decodeStored(a.patch, a.stored);
        // Bytes from the first read are read again from the file before the
        // patch is judged; bytes read for it alone are what the file holds.
        if (!result.ok() && a.fromFirstRead)
            a.vortan->distrustFirstRead(a.patch);
        else if (!result.ok())
            result.bad = true;
    } else {
        result.index = a.patch;
        result.bad = a.refused;
        result.error =
            "patch " + std::to_string(a.patch) + " could not be read: " + a.reason.toStdString();
        if (!a.cancelled)
            qDebug().noquote() << QStringLiteral("Could not load data from: ") +
                                      QString::fromStdString(a.vortan->filename) +
                                      QStringLiteral("\n\"") + a.reason + QStringLiteral("\"");
    }
    settle(a.vortan, a.patch, a.generation, result);
}

void PatchFetcher::settle(Vortan* vortan, uint32_t patch, uint64_t generation, Patch& result)
{
    std::lock_guard<std::mutex> g(_lock);
    const auto it = _entries.find(Key{vortan, patch});
    if (generation != _generation || it == _entries.end() || it->second.state != State::InFlight) {
        vortan->freePatch(result);
        return;
    }
    Entry& e = it->second;
    if (result.ok()) {
        _storedSeen += vortan->patches[patch].size;
        _rawSeen += result.size;
    }
    _ahead -= e.bytes;
    e.bytes = result.ok() ? result.size : 0;
    _ahead += e.bytes;
    e.state = result.ok() ? State::Ready : State::Failed;
    e.patch = std::move(result);
    _changed.notify_all();
}

void PatchFetcher::cancelAll()
{
    std::vector<io::Ticket> tickets;
    {
        std::lock_guard<std::mutex> g(_lock);
        ++_generation;
        _cancelled = std::chrono::steady_clock::now();
        tickets.swap(_tickets);
        _changed.notify_all();
    }
    // Each detach waits for a handler running now; after them no part
    // arrives any more, and the pool holds the last decodes.
    for (io::Ticket& t : tickets)
        t.detach();
    _pool.waitForDone();
    std::lock_guard<std::mutex> g(_lock);
    for (auto& [key, e] : _entries)
        if (e.state == State::Ready)
            key.first->freePatch(e.patch);
    _entries.clear();
    _ahead = 0;
}

} // namespace vor
