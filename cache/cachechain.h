// A controller together with its change notifier and the caches it drives:
// the usual way to own a chain (the photo chain derives from it).
#pragma once

#include "chainnotifier.h"
#include "controller.h"

#include <memory>
#include <utility>
#include <vector>

// Owns the caches adopted into it. Destruction shuts the chain down (stops
// and flushes it) before the caches are deleted, then the timer goes.
template <class Token> class CacheChain : public ChainNotifier, public Controller<Token>
{
public:
    explicit CacheChain(QObject* parent = nullptr) : ChainNotifier(parent) {}

    ~CacheChain() override
    {
        stopUpdates();
        this->shutdown();
        owned.clear();
    }

    // Appends the cache above the current top of the chain and keeps it.
    // Lowest level first.
    template <class C> C* adoptCache(std::unique_ptr<C> cache)
    {
        C* raw = cache.get();
        this->appendCache(raw);
        owned.push_back(std::move(cache));
        return raw;
    }

protected:
    bool chainHasNewData() override { return this->hasNewData(); }

private:
    std::vector<std::unique_ptr<Cache<Token>>> owned;
};
