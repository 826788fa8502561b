// Test fixture for the cache framework: an in-memory token whose load has a
// size, an optional delay, optional failures and an optional block until
// cancelled; a cache level that records what it holds in the token and
// counts every breach of the chain invariant; and checks of a quiescent chain.
#pragma once

#include "cache/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace gcachetest {

constexpr int maxLevels = 3;

struct FakeToken : Token<float>
{
    FakeToken(int id, int size) : id(id), size(size) {}

    const int id;
    std::atomic<int> size;
    // Which caches hold the token's data, by level (0 = lowest cache).
    std::array<std::atomic<bool>, maxLevels> present{};
    // fetch fails while this is positive (counting down), or always.
    std::atomic<int> failures{0};
    std::atomic<bool> alwaysFail{false};
    // fetch takes this long unless cancelled, or waits for a cancel.
    std::atomic<int> delayMicros{0};
    std::atomic<bool> blockUntilCancel{false};
    // release reports this much less than was loaded.
    std::atomic<int> releaseShortfall{0};
    // Purge predicates select by group.
    std::atomic<int> group{0};
    std::atomic<int> fetchCalls{0};
};

// Shared by the levels of one chain: breaches of the chain invariant seen
// from inside fetch and release, and a rendezvous for blocked loads.
struct Monitor
{
    std::atomic<int> violations{0};
    std::mutex m;
    std::condition_variable cv;
    std::string firstViolation;
    int blockedLoads = 0;

    void violate(const std::string& what)
    {
        if (violations.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> g(m);
            firstViolation = what;
        }
    }
    std::string report()
    {
        std::lock_guard<std::mutex> g(m);
        return std::to_string(violations.load()) + " violation(s), first: " + firstViolation;
    }
    // Waits until n loads are blocked in fetch.
    void waitBlocked(int n)
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return blockedLoads >= n; });
    }
};

class FakeCache : public Cache<FakeToken>
{
public:
    FakeCache(int level, std::uint64_t capacity, Monitor* monitor)
        : Cache<FakeToken>(capacity), level(level), monitor(monitor)
    {
    }
    ~FakeCache() override = default;

    // Single steps, driven by hand while the chain is paused.
    using Cache<FakeToken>::step;

    std::atomic<int> fetches{0};
    std::atomic<int> releases{0};
    std::atomic<int> cancels{0};

protected:
    void cancel() override
    {
        {
            std::lock_guard<std::mutex> g(cancelLock);
            ++cancelEpoch;
        }
        cancels.fetch_add(1);
        cancelled.notify_all();
    }

    int sizeOf(FakeToken* t) override { return t->size.load(); }

    int fetch(FakeToken* t) override
    {
        t->fetchCalls.fetch_add(1);
        if (level > 0 && !t->present[level - 1].load())
            monitor->violate("level " + std::to_string(level) + " loads token " +
                             std::to_string(t->id) + " that the level below does not hold");
        if (t->present[level].load())
            monitor->violate("level " + std::to_string(level) + " loads token " +
                             std::to_string(t->id) + " twice");
        std::unique_lock<std::mutex> g(cancelLock);
        const int epoch = cancelEpoch;
        if (t->blockUntilCancel.load()) {
            {
                std::lock_guard<std::mutex> b(monitor->m);
                ++monitor->blockedLoads;
            }
            monitor->cv.notify_all();
            cancelled.wait(g, [&] { return cancelEpoch != epoch; });
            {
                std::lock_guard<std::mutex> b(monitor->m);
                --monitor->blockedLoads;
            }
            return -1;
        }
        if (const int delay = t->delayMicros.load()) {
            if (cancelled.wait_for(g, std::chrono::microseconds(delay),
                                   [&] { return cancelEpoch != epoch; }))
                return -1;
        }
        g.unlock();
        if (t->alwaysFail.load())
            return -1;
        if (t->failures.load() > 0) {
            t->failures.fetch_sub(1);
            return -1;
        }
        t->present[level].store(true);
        fetches.fetch_add(1);
        return t->size.load();
    }

    int release(FakeToken* t) override
    {
        if (!t->present[level].load())
            monitor->violate("level " + std::to_string(level) + " releases token " +
                             std::to_string(t->id) + " it does not hold");
        if (level + 1 < maxLevels && t->present[level + 1].load())
            monitor->violate("level " + std::to_string(level) + " releases token " +
                             std::to_string(t->id) + " that a higher level holds");
        t->present[level].store(false);
        releases.fetch_add(1);
        return t->size.load() - t->releaseShortfall.load();
    }

private:
    const int level;
    Monitor* monitor;
    std::mutex cancelLock;
    std::condition_variable cancelled;
    int cancelEpoch = 0;
};

using FakeController = Controller<FakeToken>;

// A controller over 2 or 3 fake caches and a set of tokens. Tokens have
// ids equal to their index.
struct Chain
{
    explicit Chain(const std::vector<std::uint64_t>& capacities)
    {
        for (std::size_t i = 0; i < capacities.size(); ++i) {
            caches.push_back(std::make_unique<FakeCache>(int(i), capacities[i], &monitor));
            controller.appendCache(caches.back().get());
        }
    }
    ~Chain()
    {
        if (controller.isPaused())
            controller.resume();
        controller.shutdown();
    }

    FakeToken* add(float priority, int size)
    {
        tokens.push_back(std::make_unique<FakeToken>(int(tokens.size()), size));
        tokens.back()->setPriority(priority);
        return tokens.back().get();
    }
    void enqueueAll()
    {
        for (auto& t : tokens)
            controller.enqueueToken(t.get());
    }
    FakeCache& cache(std::size_t i) { return *caches[i]; }
    FakeCache& top() { return *caches.back(); }

    // Runs passes by hand, one step per cache per round, lowest first as the
    // workers would, until a round changes nothing. Returns the number of
    // rounds that changed something; fails the test on endless churn. The
    // chain must be paused (workers held) or stopped.
    int settleByHand(int maxRounds = 100000)
    {
        for (int round = 0; round < maxRounds; ++round) {
            bool changed = false;
            for (auto& c : caches)
                changed = c->step() || changed;
            if (!changed)
                return round;
        }
        ADD_FAILURE() << "the chain did not settle in " << maxRounds << " rounds";
        return maxRounds;
    }

    // Heap level of every token: 0 for the provider, i + 1 for cache i.
    std::map<const FakeToken*, int> placement(std::string* duplicate = nullptr)
    {
        std::map<const FakeToken*, int> where;
        auto note = [&](const std::vector<FakeToken*>& heap, int level) {
            for (FakeToken* t : heap) {
                if (!where.emplace(t, level).second && duplicate)
                    *duplicate += "token " + std::to_string(t->id) + " in two heaps; ";
            }
        };
        note(controller.getProvider().heapTokens(), 0);
        for (std::size_t i = 0; i < caches.size(); ++i)
            note(caches[i]->heapTokens(), int(i) + 1);
        return where;
    }

    // Invariants of a quiescent chain (paused or stopped): each token in at
    // most one heap or the pending list, its count matching where it is, the
    // levels holding its data being exactly those at and below its heap,
    // used() equal to the sizes held, and nothing lost.
    ::testing::AssertionResult consistent()
    {
        std::ostringstream err;
        std::string dup;
        auto where = placement(&dup);
        err << dup;
        std::map<const FakeToken*, int> pendingCount;
        for (FakeToken* t : controller.pendingTokens()) {
            if (++pendingCount[t] > 1)
                err << "token " << t->id << " pending twice; ";
            if (where.count(t))
                err << "token " << t->id << " pending and in a heap; ";
        }
        const int levels = int(caches.size());
        std::vector<std::uint64_t> held(levels, 0);
        for (auto& owned : tokens) {
            const FakeToken* t = owned.get();
            const int count = t->getCount();
            auto it = where.find(t);
            const int level = it == where.end() ? -1 : it->second;
            for (int l = 0; l < levels; ++l) {
                const bool should = level >= 1 && l < level;
                if (t->present[l].load() != should)
                    err << "token " << t->id << " at heap level " << level
                        << (should ? " lacks" : " has") << " data at cache " << l << "; ";
                if (should)
                    held[l] += std::uint64_t(t->size.load());
            }
            if (level == levels) {
                if (count < FakeToken::AVAILABLE)
                    err << "token " << t->id << " in the final cache has count " << count << "; ";
            } else if (level >= 0 || pendingCount.count(t)) {
                if (count != FakeToken::IN_CHAIN)
                    err << "token " << t->id << " at level " << level << " has count " << count
                        << "; ";
            } else if (count != FakeToken::UNTRACKED) {
                // -1 in no heap: lost in transit, or left by a flush.
                err << "token " << t->id << " in no heap has count " << count << "; ";
            }
        }
        for (int l = 0; l < levels; ++l) {
            if (caches[l]->used() != held[l])
                err << "cache " << l << " used " << caches[l]->used() << " but holds " << held[l]
                    << "; ";
        }
        if (monitor.violations.load())
            err << monitor.report();
        const std::string s = err.str();
        if (s.empty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << s;
    }

    // True when no worker would change anything at its next step (no token
    // locked, no load failing): every heap rebuilt, no cache can evict, and
    // no cache can admit. Also checks the bound that follows: a cache over
    // capacity is so by at most the size of its lowest token.
    bool settled(std::string* why = nullptr)
    {
        std::ostringstream err;
        auto& provider = controller.getProvider();
        if (provider.isHeapDirty())
            err << "provider dirty; ";
        for (std::size_t i = 0; i < caches.size(); ++i) {
            FakeCache& c = *caches[i];
            if (c.isHeapDirty())
                err << "cache " << i << " dirty; ";
            const auto own = c.heapTokens();
            const auto below = i == 0 ? provider.heapTokens() : caches[i - 1]->heapTokens();
            const std::uint64_t used = c.used();
            const std::uint64_t cap = c.effectiveCapacity();
            if (used > cap && !own.empty() && used - std::uint64_t(own[0]->size.load()) > cap)
                err << "cache " << i << " could evict; ";
            if (!below.empty()) {
                const FakeToken* first = below.size() >= 2 ? below[1] : below[0];
                const bool over = used > cap && !own.empty();
                if (!over || own[0]->getPriority() < first->getPriority())
                    err << "cache " << i << " could admit token " << first->id << "; ";
            }
        }
        if (why)
            *why = err.str();
        return err.str().empty();
    }

    Monitor monitor;
    FakeController controller;
    std::vector<std::unique_ptr<FakeCache>> caches;
    std::vector<std::unique_ptr<FakeToken>> tokens;
};

// Lets the workers run until the chain is settled, checking the quiescent
// invariants at every look. The chain must be running.
inline ::testing::AssertionResult waitSettled(Chain& chain, int maxLooks = 20000)
{
    std::string why;
    for (int look = 0; look < maxLooks; ++look) {
        chain.controller.pause();
        auto ok = chain.consistent();
        const bool done = chain.settled(&why);
        chain.controller.resume();
        if (!ok)
            return ok;
        if (done)
            return ::testing::AssertionSuccess();
        // Each look cancels the loads in progress; backing off lets slow
        // loads finish.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::min(20000, 100 << std::min(look, 8))));
    }
    return ::testing::AssertionFailure() << "not settled: " << why;
}

} // namespace gcachetest
