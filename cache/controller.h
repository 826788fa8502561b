// Owner of one cache chain: feeds tokens in, publishes priorities, starts,
// stops and pauses the workers, and reports whether anything changed.
#pragma once

#include "cache.h"

#include <QtGlobal>

#include <mutex>
#include <vector>

// Every operation is for the thread that owns the chain (the GUI thread in
// the program). States: stopped (initial), running, paused.
//
// Lock order: door of a level, then its room, then heap locks one at a time.
// Workers take their room before any heap lock, so the controller holding
// rooms while it walks the heaps keeps the same order.
template <class Token> class Controller
{
public:
    Controller() = default;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // A running chain is shut down (stopped and flushed).
    virtual ~Controller()
    {
        if (!stopped)
            shutdown();
    }

    // Appends a cache above the current top of the chain. The cache is not
    // owned. Call lowest level first, before start().
    void appendCache(Cache<Token>* cache)
    {
        Q_ASSERT(stopped);
        cache->setInput(caches.empty() ? static_cast<Provider<Token>*>(&provider) : caches.back());
        Q_ASSERT(cache->input);
        if (!caches.empty())
            caches.back()->above = cache;
        cache->rule.store(rule);
        caches.push_back(cache);
    }

    // How the caches' capacities become what their steps work to (see
    // BudgetRule); SettleOver unless set. Every cache of the chain, those
    // appended later included. Before start().
    void setBudgetRule(BudgetRule value)
    {
        Q_ASSERT(stopped);
        rule = value;
        for (Cache<Token>* c : caches)
            c->rule.store(value);
    }
    BudgetRule budgetRule() const { return rule; }

    // Accepts an untracked token into the chain; it enters the provider at
    // the next publication. Returns false, and does nothing, for a token that
    // is already in a chain.
    bool enqueueToken(Token* token)
    {
        int untracked = Token::UNTRACKED;
        if (!token->count.compare_exchange_strong(untracked, Token::IN_CHAIN))
            return false;
        pending.push_back(token);
        return true;
    }

    // Inserts the pending tokens and makes every requested priority
    // effective, one level at a time; the workers rebuild the heaps.
    void publishPriorities()
    {
        if (!pending.empty()) {
            std::lock_guard<std::mutex> g(provider.heapLock);
            for (Token* t : pending)
                provider.heap.push(t);
            pending.clear();
        }
        provider.pushPriorities();
        for (Cache<Token>* c : caches)
            c->pushPriorities();
    }

    // Starts the workers of a stopped chain, lowest first, at the caller's
    // thread priority. Does nothing if the chain runs.
    void start()
    {
        // Checked first: a paused chain is not stopped, and starting it is a
        // programming error, not a no-op.
        Q_ASSERT(!paused);
        if (!stopped)
            return;
        Q_ASSERT(caches.size() > 1);
        for (std::size_t i = 0; i < caches.size(); ++i)
            caches[i]->finalCache.store(i + 1 == caches.size());
        for (Cache<Token>* c : caches)
            c->start(QThread::InheritPriority);
        stopped = false;
    }

    // Asks every worker to end, cancels the loads in progress, wakes workers
    // waiting at a door and waits for all of them without a time-out. Does
    // nothing if the chain is stopped.
    void stop()
    {
        if (stopped)
            return;
        Q_ASSERT(!paused);
        for (Cache<Token>* c : caches)
            c->quit.store(true);
        for (Cache<Token>* c : caches)
            c->cancel();
        for (Cache<Token>* c : caches)
            c->input->door.open();
        for (Cache<Token>* c : caches) {
            c->wait();
            std::lock_guard<std::mutex> ended(c->lifeLock);
        }
        stopped = true;
    }

    // Empties a stopped chain: every cache releases its tokens, top first,
    // and the provider forgets them. The tokens, pending ones included, keep
    // count -1 and cannot be enqueued again: their owner destroys them.
    void flush()
    {
        Q_ASSERT(stopped);
        for (auto it = caches.rbegin(); it != caches.rend(); ++it)
            (*it)->flush();
        {
            std::lock_guard<std::mutex> g(provider.heapLock);
            provider.heap.clear();
            provider.heapDirty = false;
        }
        // Forgotten too: their owner is about to destroy them, and a later
        // publication must not meet them.
        pending.clear();
    }

    void shutdown()
    {
        stop();
        flush();
    }

    // Holds every worker between two steps: doors locked, loads cancelled,
    // then the rooms taken lowest first. The final cache's room is taken too,
    // so that no token is in transit while the chain is paused.
    void pause()
    {
        Q_ASSERT(!stopped);
        Q_ASSERT(!paused);
        for (Cache<Token>* c : caches)
            c->input->door.lock();
        for (Cache<Token>* c : caches)
            c->cancel();
        for (Cache<Token>* c : caches)
            c->input->door.lockRoom();
        paused = true;
    }

    void resume()
    {
        Q_ASSERT(!stopped);
        Q_ASSERT(paused);
        for (Cache<Token>* c : caches) {
            c->input->door.unlock();
            c->input->door.open();
        }
        for (Cache<Token>* c : caches)
            c->input->door.unlockRoom();
        paused = false;
    }

    // Withdraws every token for which pred(token) holds: the caches release
    // them top first, the provider and the pending list drop them, and they
    // end untracked (enqueueable again). None of them may be locked. A
    // running chain is paused meanwhile; a stopped one has no worker to hold.
    template <class Pred> void purgeTokens(Pred pred)
    {
        const bool running = !stopped;
        if (running)
            pause();
        for (auto it = caches.rbegin(); it != caches.rend(); ++it) {
            Cache<Token>* c = *it;
            std::vector<Token*> purged;
            {
                std::lock_guard<std::mutex> g(c->heapLock);
                c->heap.filter([&](Token* token) {
                    if (!pred(token))
                        return true;
                    Q_ASSERT(token->count < Token::LOCKED);
                    c->releaseForDescent(token);
                    purged.push_back(token);
                    return false;
                });
                c->heapDirty = true;
            }
            std::lock_guard<std::mutex> g(c->input->heapLock);
            for (Token* token : purged)
                c->input->heap.push(token);
        }
        {
            std::lock_guard<std::mutex> g(provider.heapLock);
            provider.heap.filter([&](Token* token) {
                if (!pred(token))
                    return true;
                token->count.store(Token::UNTRACKED);
                return false;
            });
            provider.heapDirty = true;
        }
        // Accepted but not yet published: the owner may destroy them right
        // after the purge, so they must not reach the provider later.
        std::vector<Token*> kept;
        for (Token* token : pending) {
            if (pred(token))
                token->count.store(Token::UNTRACKED);
            else
                kept.push_back(token);
        }
        pending.swap(kept);
        if (running)
            resume();
    }

    // True if any cache admitted or evicted a token since the last call;
    // clears the flag of every cache.
    bool hasNewData()
    {
        bool any = false;
        for (auto it = caches.rbegin(); it != caches.rend(); ++it)
            any = (*it)->hasNewData() || any;
        return any;
    }

    bool isStopped() const { return stopped; }
    bool isPaused() const { return paused; }
    Provider<Token>& getProvider() { return provider; }
    const std::vector<Cache<Token>*>& getCaches() const { return caches; }
    const std::vector<Token*>& pendingTokens() const { return pending; }

private:
    std::vector<Token*> pending;
    BudgetRule rule = BudgetRule::SettleOver;
    bool paused = false;
    bool stopped = true;
    Provider<Token> provider;
    std::vector<Cache<Token>*> caches;
};
