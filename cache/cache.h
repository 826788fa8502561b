// One bounded level of a cache chain with its worker thread: it evicts its
// lowest token to the level below when over budget, and otherwise admits the
// highest token of the level below by loading it.
#pragma once

#include "provider.h"

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

// How the levels of a chain turn their capacities into the capacity their
// steps work to (effectiveCapacity). Whichever the rule, a level keeps room
// to stage one token beyond what the levels above it hold: without that
// room the tokens held above fill it alone, and, over its capacity with
// nothing of its own to evict, it admits the best token below, evicts it at
// its next step (still over without it), admits it again, and so on for
// ever while the level above does not take that token, which it never does
// when their priorities are equal. Equal budgets make this the usual case.
// The room is one token of the largest size the level has admitted: a level
// holds at most its effective capacity plus its lowest token, and no token
// larger than the level below admitted.
enum class BudgetRule
{
    // A level may settle over its capacity by less than its lowest token. A
    // level with one above works to at least that level's effective capacity
    // plus its own largest token: the lower level is given the room.
    SettleOver,
    // No level holds more than its capacity (a budget too small for even
    // that aside). Each works to its capacity less its largest token, and to
    // no more than the level below's effective capacity less that level's
    // largest token: the upper level gives up the room. A level is never
    // given less than its largest token times the levels above it, the least
    // it must hold for them.
    StayWithin,
};

// Concrete caches supply sizeOf, fetch and release for their level. Sizes are
// in whatever unit the capacity uses (bytes throughout the program), taken to
// be the same for a token at every level (as in both chains of the program).
//
// Chain invariant: a token whose data this level holds is held, and counted
// in used(), by every level below it, and sits in the heap of the highest
// level that holds it. Eviction therefore never needs to look upward.
//
// A level settles over its effective capacity by at most the size of its
// lowest token. Both steps work to the effective capacity (BudgetRule): the
// admission step to tell whether the level is full, the eviction step to tell
// what it must give back, so that neither undoes the other.
template <class Token> class Cache : public Provider<Token>
{
public:
    explicit Cache(std::uint64_t capacity) : budget(capacity) {}

    // The worker must have ended (the controller stops chains before their
    // caches are destroyed).
    ~Cache() override { Q_ASSERT(!this->isRunning()); }

    void setInput(Provider<Token>* provider) { input = provider; }
    Provider<Token>* getInput() const { return input; }

    // A plain store, picked up by the worker at its next step. Any thread.
    void setCapacity(std::uint64_t value) { budget.store(value, std::memory_order_relaxed); }
    std::uint64_t capacity() const { return budget.load(std::memory_order_relaxed); }
    // What the steps work to: capacity() under the chain's BudgetRule, given
    // the levels around and the largest tokens met. Any thread.
    std::uint64_t effectiveCapacity() const
    {
        const std::uint64_t own = budget.load(std::memory_order_relaxed);
        const std::uint64_t big = largestToken();
        if (rule.load(std::memory_order_relaxed) == BudgetRule::SettleOver)
            return above ? std::max(own, above->effectiveCapacity() + big) : own;
        const std::uint64_t below =
            input ? input->roomForLevelAbove() : std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t within = std::min(minus(own, big), below);
        return std::max(within, big * levelsAbove());
    }
    // The largest size this level has admitted; never lowered. Any thread.
    std::uint64_t largestToken() const { return largest.load(std::memory_order_relaxed); }
    BudgetRule budgetRule() const { return rule.load(std::memory_order_relaxed); }
    // The sum of the sizes of the tokens this level holds. Exact while the
    // chain is paused or stopped.
    std::uint64_t used() const { return held.load(std::memory_order_relaxed); }
    bool isFinal() const { return finalCache.load(std::memory_order_relaxed); }

    // True if this level admitted or evicted a token since the last call.
    bool hasNewData()
    {
        int one = 1;
        return newData.compare_exchange_strong(one, 0);
    }

    // Releases every token of this level and pushes it on the input's heap;
    // the tokens keep count -1. Only while the worker is not running; a
    // locked token here is a programming error.
    void flush()
    {
        Q_ASSERT(!this->isRunning());
        std::vector<Token*> tokens;
        {
            std::lock_guard<std::mutex> g(this->heapLock);
            tokens.assign(this->heap.begin(), this->heap.end());
            this->heap.clear();
            this->heapDirty = false;
        }
        for (Token* token : tokens)
            releaseForDescent(token);
        {
            std::lock_guard<std::mutex> g(input->heapLock);
            for (Token* token : tokens)
                input->heap.push(token);
        }
        if (held.load() != 0) {
            std::fputs("Cache size after flush is not ZERO!\n", stderr);
            held.store(0);
        }
    }

protected:
    // The worker loop. Each pass enters the input's door (waiting only until
    // the first publication opens it) and performs one eviction or, failing
    // that, one admission while holding the door's room.
    void run() override
    {
        // Held for the worker's whole life so that stop(), which takes it
        // after QThread::wait(), is ordered after everything the worker did.
        std::lock_guard<std::mutex> life(lifeLock);
        Q_ASSERT(input);
        threadBegin();
        int idlePasses = 0;
        while (!quit.load()) {
            input->door.enter();
            if (quit.load()) {
                input->door.leave();
                break;
            }
            const bool changed = step();
            if (changed) {
                int zero = 0;
                newData.compare_exchange_strong(zero, 1);
                input->door.open();
            }
            input->door.leave();
            // Doors stay open after the first publication, so an idle worker
            // polls. It first only yields (work usually comes back at once),
            // then backs off to short sleeps, outside the room, so that a
            // settled chain costs next to no processor time while a new
            // publication is still taken up within a couple of milliseconds.
            idlePasses = changed ? 0 : idlePasses + 1;
            if (idlePasses > 0)
                idleWait(idlePasses);
        }
        quit.store(false);
        threadEnd();
    }

    // Longest sleep of an idle worker between two passes.
    static constexpr int maxIdleSleepUs = 2000;

    static void idleWait(int idlePasses)
    {
        if (idlePasses <= 64) {
            std::this_thread::yield();
            return;
        }
        const int us = std::min(maxIdleSleepUs, 25 << std::min(idlePasses - 64, 7));
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }

    // Makes a long load return early; the controller calls it when it stops
    // or pauses the chain. A fetch cut short reports failure.
    virtual void cancel() {}
    // The size the token occupies at this level.
    virtual int sizeOf(Token* token) = 0;
    // Makes the token's data present at this level and returns its size, or
    // a negative value on failure (the token then stays below and is tried
    // again on a later pass). Called with no lock held.
    virtual int fetch(Token* token) = 0;
    // Frees the token's data at this level and returns the size freed (never
    // negative). Called with the input's heapLock held during eviction.
    virtual int release(Token* token) = 0;
    // First and last calls on the worker thread.
    virtual void threadBegin() {}
    virtual void threadEnd() {}

    bool holdsData() const override { return true; }
    std::uint64_t roomForLevelAbove() const override
    {
        return minus(effectiveCapacity(), largestToken());
    }

    // The input's highest tokens (up to k, best first) that the coming
    // admissions would take, for a level that prepares work ahead of them.
    // A hint only: a publication may reorder them before they are admitted.
    // Worker thread.
    void nextCandidates(std::size_t k, std::vector<Token*>& out)
    {
        {
            std::lock_guard<std::mutex> g(input->heapLock);
            input->refreshLocked();
            input->heap.top(k, out);
        }
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [](Token* t) { return t->count.load() < Token::IN_CHAIN; }),
                  out.end());
    }

    // One pass of the worker without the door: true if it changed anything.
    bool step() { return evictionStep() || admissionStep(); }

    // Evicts the lowest token if the cache stays over its effective capacity
    // without it.
    bool evictionStep()
    {
        const std::uint64_t cap = effectiveCapacity();
        if (held.load(std::memory_order_relaxed) <= cap)
            return false;
        Token* m;
        {
            std::lock_guard<std::mutex> g(this->heapLock);
            if (this->heap.empty())
                return false;
            // The current order, even if a publication made it stale.
            m = this->heap.min();
            const int s = sizeOf(m);
            const std::uint64_t usedNow = held.load(std::memory_order_relaxed);
            // Evict only if still over capacity without m, so that equal
            // tokens do not bounce in and out.
            if (s >= 0 && (std::uint64_t(s) >= usedNow || usedNow - std::uint64_t(s) <= cap))
                return false;
            if (finalCache.load(std::memory_order_relaxed)) {
                // The handshake with Token::lock(): from -1 on every lock
                // fails, and a token already locked is never released.
                int available = Token::AVAILABLE;
                if (!m->count.compare_exchange_strong(available, Token::IN_CHAIN)) {
                    // Locked since its position was computed: re-sort it
                    // above the unlocked tokens and try the next one.
                    this->heap.popMin();
                    this->heap.push(m);
                    return true;
                }
            }
            this->heap.popMin();
        }
        // Released under the input's lock so that the level below cannot
        // evict m before this level has let go of it.
        std::lock_guard<std::mutex> g(input->heapLock);
        const int size = release(m);
        Q_ASSERT(size >= 0);
        held.fetch_sub(std::uint64_t(size), std::memory_order_relaxed);
        input->heap.push(m);
        return true;
    }

    // Admits the input's highest token if there is room, or if it beats this
    // level's lowest token (the next eviction then removes that one).
    bool admissionStep()
    {
        bool haveLast = false;
        typename Token::PriorityType lastPriority{};
        {
            std::lock_guard<std::mutex> g(this->heapLock);
            this->refreshLocked();
            if (held.load(std::memory_order_relaxed) > effectiveCapacity() && !this->heap.empty()) {
                haveLast = true;
                // A copy: the main thread may publish a new priority for it
                // as soon as this lock is released.
                lastPriority = this->heap.min()->priority;
            }
        }
        Token* first;
        {
            std::lock_guard<std::mutex> g(input->heapLock);
            input->refreshLocked();
            if (input->heap.empty())
                return false;
            first = input->heap.max();
            if (first->count.load() < Token::IN_CHAIN)
                return false;
            if (haveLast && !(lastPriority < first->priority))
                return false;
            input->heap.popMax();
        }
        const int s = fetch(first);
        if (s < 0) {
            std::lock_guard<std::mutex> g(input->heapLock);
            input->heap.push(first);
            return false;
        }
        held.fetch_add(std::uint64_t(s), std::memory_order_relaxed);
        if (std::uint64_t(s) > largest.load(std::memory_order_relaxed))
            largest.store(std::uint64_t(s), std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> g(this->heapLock);
            if (finalCache.load(std::memory_order_relaxed))
                first->count.fetch_add(1); // -1 -> 0: lockable from now on
            this->heap.push(first);
        }
        this->door.open();
        return true;
    }

private:
    friend class Controller<Token>;

    static std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
    std::uint64_t levelsAbove() const
    {
        std::uint64_t n = 0;
        for (const Cache* c = above; c; c = c->above)
            ++n;
        return n;
    }

    // Takes a token that is leaving this level (flush, purge) out of the
    // final state and releases its data; the chain is stopped or paused.
    void releaseForDescent(Token* token)
    {
        Q_ASSERT(!(token->count >= Token::LOCKED));
        if (finalCache.load(std::memory_order_relaxed)) {
            int available = Token::AVAILABLE;
            token->count.compare_exchange_strong(available, Token::IN_CHAIN);
        }
        const int size = release(token);
        Q_ASSERT(size >= 0);
        held.fetch_sub(std::uint64_t(size), std::memory_order_relaxed);
    }

    // Set by the controller's start() for the last cache of the chain.
    std::atomic<bool> finalCache{false};
    std::atomic<bool> quit{false};
    std::atomic<int> newData{0};
    Provider<Token>* input = nullptr;
    // capacity() and used(). used is written by this level's worker only, or
    // by flush and purge while the worker is stopped or paused.
    std::atomic<std::uint64_t> budget;
    std::atomic<std::uint64_t> held{0};
    // Written by this level's worker only; read by the levels around.
    std::atomic<std::uint64_t> largest{0};
    // The level this one feeds (none for the final one) and the chain's rule;
    // both set by the controller before the workers start.
    Cache* above = nullptr;
    std::atomic<BudgetRule> rule{BudgetRule::SettleOver};
    std::mutex lifeLock;
};
