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
#include <mutex>
#include <thread>
#include <vector>

// Concrete caches supply sizeOf, fetch and release for their level. Sizes are
// in whatever unit the capacity uses (bytes throughout the program).
//
// Chain invariant: a token whose data this level holds is held, and counted
// in used(), by every level below it, and sits in the heap of the highest
// level that holds it. Eviction therefore never needs to look upward.
//
// A level settles over its capacity by at most the size of its lowest token.
// Its capacity should exceed the capacity of the level above by at least the
// largest token: otherwise the tokens held above can fill it alone, and it
// keeps loading and evicting tokens that the level above does not take.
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

    // One pass of the worker without the door: true if it changed anything.
    bool step() { return evictionStep() || admissionStep(); }

    // Evicts the lowest token if the cache stays over capacity without it.
    bool evictionStep()
    {
        const std::uint64_t cap = budget.load(std::memory_order_relaxed);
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
            if (held.load(std::memory_order_relaxed) > budget.load(std::memory_order_relaxed) &&
                !this->heap.empty()) {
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
    std::mutex lifeLock;
};
