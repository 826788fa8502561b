// A streamed resource as the cache framework sees it: a priority that orders
// it inside the heaps of a chain, and an atomic counter that is at once its
// place in the chain and the number of users holding it.
#pragma once

#include <atomic>
#include <type_traits>

template <class Token> class Provider;
template <class Token> class Cache;
template <class Token> class Controller;
template <class Token> struct TokenOrder;

// Priority needs operator< and must be trivially copyable, so that the
// requested priority can be written from any thread without a lock.
template <class Priority> class Token
{
public:
    // Values of count. Any value from LOCKED up means locked.
    enum State : int
    {
        UNTRACKED = -3, // in no heap of any chain; a new token
        IN_CHAIN = -1,  // in the provider or in a cache below the final one, or in transit
        AVAILABLE = 0,  // in the final cache, usable, nobody holds it
        LOCKED = 1      // in the final cache and held by `count` users
    };

    using PriorityType = Priority;
    static_assert(std::is_trivially_copyable_v<Priority>,
                  "the requested priority is stored atomically");

    Token() = default;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    virtual ~Token() = default;

    // Requests priority p; it takes effect at the chain's next publication.
    // Any thread, no lock.
    void setPriority(Priority p) { pendingPriority.store(p, std::memory_order_relaxed); }
    Priority getPendingPriority() const { return pendingPriority.load(std::memory_order_relaxed); }

    // The priority the heaps order by. Stable only while the heap holding the
    // token is locked or its chain is stopped or paused.
    Priority getPriority() const { return priority; }

    // The raw state (see State). For diagnostics and tests.
    int getCount() const { return count.load(); }

    // Takes a user lock if the token is usable in the final cache; returns
    // false, leaving count untouched, when it is anywhere else. A
    // compare-and-set loop rather than add-then-undo, so that a failed lock
    // never makes a transient value visible: the eviction handshake (0 -> -1)
    // and the trim or purge (-> -3) of a token below the final cache must
    // never meet a count that a failed lock is about to take back.
    bool lock()
    {
        int c = count.load();
        while (c >= AVAILABLE) {
            if (count.compare_exchange_weak(c, c + 1))
                return true;
        }
        return false;
    }
    // Releases one lock taken by a successful lock().
    void unlock() { count.fetch_sub(1); }
    bool isLocked() const { return count.load() >= LOCKED; }

private:
    template <class T> friend class Provider;
    template <class T> friend class Cache;
    template <class T> friend class Controller;
    template <class T> friend struct TokenOrder;

    // Written only with the lock of the heap that holds the token.
    Priority priority{};
    std::atomic<Priority> pendingPriority{Priority{}};
    std::atomic<int> count{UNTRACKED};
};

// The order of every heap: (count, priority), lexicographically. Because
// count comes first, locked tokens in the final cache rank above unlocked
// ones and are never the eviction candidate once re-sorted.
template <class Token> struct TokenOrder
{
    bool operator()(const Token* a, const Token* b) const
    {
        const int ca = a->count.load(std::memory_order_relaxed);
        const int cb = b->count.load(std::memory_order_relaxed);
        if (ca != cb)
            return ca < cb;
        return a->priority < b->priority;
    }
};
