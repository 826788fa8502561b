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
    dropStale(tokens, std::min(room, _limits.maxAhead) / 2);
    // A patch of the file's first read (the coarsest) comes without a
    // request, and so does the first frame: reading ahead starts with the
    // first patch that needs one.
    const bool fromFirstRead = wanted->vortan->inFirstRead(wanted->patch);
    send(tokens, 1, fromFirstRead ? 0 : room, 1);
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
    return out;
}

void PatchFetcher::dropStale(const std::vector<VorToken*>& keep, uint64_t bound)
{
    if (_ahead <= bound)
        return;
    std::set<Key> wanted;
    for (VorToken* t : keep)
        wanted.insert(Key{t->vortan, t->patch});
    for (auto it = _entries.begin(); it != _entries.end() && _ahead > bound;) {
        Entry& e = it->second;
        if (e.state == State::InFlight || wanted.count(it->first)) {
            ++it;
            continue;
        }
        it->first.first->freePatch(e.patch);
        _ahead -= e.bytes;
        it = _entries.erase(it);
    }
}

void PatchFetcher::send(const std::vector<VorToken*>& tokens, size_t must, uint64_t room,
                        int priority)
{
    _tickets.erase(std::remove_if(_tickets.begin(), _tickets.end(),
                                  [](const io::Ticket& t) { return t.finished(); }),
                   _tickets.end());
    const uint64_t limit = std::min(room, _limits.maxAhead);
    // Reading ahead waits until half of what is ahead has been taken, then
    // fills up again in one request: topping up patch by patch would send
    // a request per patch. A request that must go anyway (a wanted patch
    // not on its way) fills up too.
    bool mustSend = false;
    for (size_t k = 0; k < must && k < tokens.size(); ++k)
        mustSend = mustSend || !_entries.count(Key{tokens[k]->vortan, tokens[k]->patch});
    const bool ahead = mustSend || _ahead <= limit / 2;
    // Patches to read, by model, most wanted first.
    std::vector<std::pair<Vortan*, std::vector<uint32_t>>> reads;
    for (size_t k = 0; k < tokens.size(); ++k) {
        Vortan* vortan = tokens[k]->vortan;
        const uint32_t patch = tokens[k]->patch;
        if (_entries.count(Key{vortan, patch}) || !vortan->isLoaded() ||
            patch >= vortan->patches.size())
            continue;
        const uint64_t bytes = vortan->patches[patch].size;
        if (k >= must && (!ahead || _ahead + bytes > limit))
            break;
        Entry& e = _entries[Key{vortan, patch}];
        e.bytes = bytes;
        _ahead += bytes;
        if (uint8_t* stored = vortan->storedFromPrefix(patch)) {
            io::Part part;
            part.data.reset(reinterpret_cast<char*>(stored));
            arrived(vortan, patch, _generation, std::move(part), true);
            continue;
        }
        auto same = [vortan](const auto& r) { return r.first == vortan; };
        auto it = std::find_if(reads.begin(), reads.end(), same);
        if (it == reads.end())
            it = reads.insert(reads.end(), {vortan, {}});
        it->second.push_back(patch);
    }
    for (auto& [vortan, patches] : reads) {
        std::vector<io::Range> ranges;
        ranges.reserve(patches.size());
        for (uint32_t p : patches)
            ranges.push_back({vortan->patches[p].offset(), vortan->patches[p].size});
        const uint64_t generation = _generation;
        auto onPart = [this, vortan = vortan, patches = patches, generation](int i, io::Part part) {
            arrived(vortan, patches[size_t(i)], generation, std::move(part), false);
        };
        ++_requests;
        _tickets.push_back(vortan->source->getRanges(std::move(ranges), _limits.joinGap,
                                                     _limits.joinSpan, priority, onPart));
        priority = 0;
    }
}

void PatchFetcher::arrived(Vortan* vortan, uint32_t patch, uint64_t generation, io::Part part,
                           bool fromFirstRead)
{
    // Nothing here may take _lock: a source that reads at once calls this
    // from inside send().
    uint8_t* stored = part.ok() ? reinterpret_cast<uint8_t*>(part.data.release()) : nullptr;
    const bool cancelled = part.failure == io::Failure::Cancelled;
    const bool refused = part.failure == io::Failure::Permanent;
    const QString reason = part.reason;
    _pool.start([this, vortan, patch, generation, stored, cancelled, refused, reason,
                 fromFirstRead] {
        Patch result;
        if (stored) {
            result = vortan->decodeStored(patch, stored);
            // Bytes from the first read are read again from the file before
            // the patch is judged; bytes read for it alone are what the file
            // holds.
            if (!result.ok() && fromFirstRead)
                vortan->distrustFirstRead(patch);
            else if (!result.ok())
                result.bad = true;
        } else {
            result.index = patch;
            result.bad = refused;
            result.error =
                "patch " + std::to_string(patch) + " could not be read: " + reason.toStdString();
            if (!cancelled)
                qDebug().noquote() << QStringLiteral("Could not load data from: ") +
                                          QString::fromStdString(vortan->filename) +
                                          QStringLiteral("\n\"") + reason + QStringLiteral("\"");
        }
        settle(vortan, patch, generation, result);
    });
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
