// The bottom level of a cache chain, and the base of every cache: a heap of
// tokens under its own lock, and the door that tells the level above that
// something changed.
#pragma once

#include "dheap.h"
#include "door.h"
#include "token.h"

#include <QThread>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

template <class Token> class Cache;
template <class Token> class Controller;

// A QThread for the sake of the hierarchy: caches run their worker through
// it, a plain provider never starts a thread.
template <class Token> class Provider : public QThread
{
public:
    using Heap = DoubleHeap<Token*, TokenOrder<Token>>;

    Provider() = default;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // Makes the requested priorities of the tokens at this level effective
    // and wakes the level above, which rebuilds this heap before its next
    // comparison. Main thread.
    void pushPriorities()
    {
        {
            std::lock_guard<std::mutex> g(heapLock);
            for (Token* t : heap)
                t->priority = t->pendingPriority.load(std::memory_order_relaxed);
            heapDirty = true;
        }
        door.open();
    }

    // The most tokens this level keeps after a rebuild; -1 means no limit.
    // Only a level that holds no data may have a limit: a trimmed token
    // leaves the chain without being released.
    void setMaxTokens(int n)
    {
        Q_ASSERT(n >= -1);
        Q_ASSERT(n == -1 || !holdsData());
        std::lock_guard<std::mutex> g(heapLock);
        maxTokens = n;
    }
    int getMaxTokens() const
    {
        std::lock_guard<std::mutex> g(heapLock);
        return maxTokens;
    }

    // A copy of the heap in its current order. For diagnostics and tests;
    // consistent with the other levels only while the chain is paused or
    // stopped.
    std::vector<Token*> heapTokens() const
    {
        std::lock_guard<std::mutex> g(heapLock);
        return std::vector<Token*>(heap.begin(), heap.end());
    }
    // The n highest tokens in the heap's order, highest first: what the
    // level above will most likely ask for next, for a level that reads
    // ahead. Any thread; a snapshot, stale as soon as it is returned.
    std::vector<Token*> topTokens(std::size_t n) const
    {
        std::lock_guard<std::mutex> g(heapLock);
        std::vector<Token*> all(heap.begin(), heap.end());
        n = std::min(n, all.size());
        const TokenOrder<Token> less;
        std::partial_sort(all.begin(), all.begin() + long(n), all.end(),
                          [&](Token* a, Token* b) { return less(b, a); });
        all.resize(n);
        return all;
    }
    std::size_t heapSize() const
    {
        std::lock_guard<std::mutex> g(heapLock);
        return heap.size();
    }
    bool isHeapDirty() const
    {
        std::lock_guard<std::mutex> g(heapLock);
        return heapDirty;
    }
    Door::State doorState() const { return door.state(); }

    // How much the level above may work to under BudgetRule::StayWithin. A
    // provider holds no data and sets no bound. Any thread.
    virtual std::uint64_t roomForLevelAbove() const
    {
        return std::numeric_limits<std::uint64_t>::max();
    }

protected:
    virtual bool holdsData() const { return false; }

    // Rebuilds a dirty heap and applies the token limit; heapLock held.
    void refreshLocked()
    {
        if (!heapDirty)
            return;
        heap.rebuild();
        heapDirty = false;
        if (maxTokens < 0)
            return;
        while (heap.size() > std::size_t(maxTokens)) {
            Token* t = heap.popMin();
            t->count.store(Token::UNTRACKED);
        }
    }

    template <class T> friend class Cache;
    friend class Controller<Token>;

    // Guards heap, heapDirty, maxTokens and the priority of every token in
    // heap. Never held together with another level's heapLock by a worker.
    mutable std::mutex heapLock;
    Heap heap;
    int maxTokens = -1;
    bool heapDirty = false;
    // Opened when this level has something new for the level above.
    Door door;
};
