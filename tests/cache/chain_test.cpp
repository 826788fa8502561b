// The cache chain: single steps driven by hand while the workers are held,
// then the controller's operations with its worker threads running, and the
// change notifier on an event loop.
#include "cache/cachechain.h"
#include "fakechain.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace gcachetest;

namespace {

// Ids of the tokens in a heap, sorted.
std::vector<int> ids(const std::vector<FakeToken*>& heap)
{
    std::vector<int> out;
    for (const FakeToken* t : heap)
        out.push_back(t->id);
    std::sort(out.begin(), out.end());
    return out;
}

// Starts the chain and holds its workers, so that the test drives the steps.
void startHeld(Chain& chain)
{
    chain.controller.start();
    chain.controller.pause();
}

TEST(Token, LockOnlyInTheFinalCacheAndLeavesCountAlone)
{
    Chain chain({100, 100});
    FakeToken* t = chain.add(1.f, 10);
    EXPECT_EQ(t->getCount(), FakeToken::UNTRACKED);
    EXPECT_FALSE(t->lock());
    EXPECT_EQ(t->getCount(), FakeToken::UNTRACKED);

    EXPECT_TRUE(chain.controller.enqueueToken(t));
    EXPECT_FALSE(chain.controller.enqueueToken(t));
    EXPECT_EQ(chain.controller.pendingTokens().size(), 1u);
    EXPECT_EQ(t->getCount(), FakeToken::IN_CHAIN);
    EXPECT_FALSE(t->lock());
    EXPECT_EQ(t->getCount(), FakeToken::IN_CHAIN);

    startHeld(chain);
    chain.controller.publishPriorities();
    chain.settleByHand();
    EXPECT_EQ(t->getCount(), FakeToken::AVAILABLE);
    EXPECT_TRUE(t->lock());
    EXPECT_TRUE(t->lock());
    EXPECT_EQ(t->getCount(), 2);
    EXPECT_TRUE(t->isLocked());
    t->unlock();
    t->unlock();
    EXPECT_FALSE(t->isLocked());
    EXPECT_TRUE(chain.consistent());
}

TEST(Door, StatesAndWakeUps)
{
    Door door;
    EXPECT_EQ(door.state(), Door::State::Closed);
    door.lock();
    EXPECT_EQ(door.state(), Door::State::Locked);
    door.open(); // a locked door stays locked
    EXPECT_EQ(door.state(), Door::State::Locked);
    door.unlock();
    EXPECT_EQ(door.state(), Door::State::Closed);

    // enter() waits for open(); the door stays open for the next pass.
    std::thread worker([&] {
        door.enter();
        door.leave();
        door.enter();
        door.leave();
    });
    door.open();
    worker.join();
    EXPECT_EQ(door.state(), Door::State::Open);

    // lock() on a locked door waits for unlock(), and the second locker then
    // holds it.
    door.lock();
    std::thread second([&] { door.lock(); });
    door.unlock();
    second.join();
    EXPECT_EQ(door.state(), Door::State::Locked);
    door.unlock();
    door.open();
    EXPECT_EQ(door.state(), Door::State::Open);
}

// Sizes 10; a RAM level of capacity 30 under a GPU level of capacity 20.
// A level at exactly its capacity evicts nothing and admits the best token
// below; from then on it is over capacity and admits only strictly better
// tokens, each displacing its lowest.
TEST(ChainSteps, ExactlyAtCapacityAndDisplacement)
{
    Chain chain({30, 20});
    for (float p : {5.f, 4.f, 3.f, 2.f, 1.f, 0.5f})
        chain.add(p, 10);
    chain.enqueueAll();
    startHeld(chain);
    chain.controller.publishPriorities();
    chain.settleByHand();
    ASSERT_TRUE(chain.consistent());
    // GPU: 5, 4, 3 (30 = capacity + 10); RAM holds those plus token 3 (p 2).
    EXPECT_EQ(ids(chain.top().heapTokens()), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ids(chain.cache(0).heapTokens()), (std::vector<int>{3}));
    EXPECT_EQ(chain.cache(0).used(), 40u);
    EXPECT_EQ(chain.top().used(), 30u);
    std::string why;
    EXPECT_TRUE(chain.settled(&why)) << why;

    // Exactly at capacity: nothing is evicted and the best token below
    // enters, whatever its priority; over capacity, nothing equal or lower.
    chain.cache(0).setCapacity(50);
    chain.top().setCapacity(30);
    const int gpuReleases = chain.top().releases;
    EXPECT_TRUE(chain.cache(0).step()); // RAM 40 -> 50: token 4 (p 1)
    EXPECT_EQ(chain.cache(0).used(), 50u);
    EXPECT_TRUE(chain.top().step()); // GPU at 30 of 30 takes token 3 (p 2)
    EXPECT_EQ(chain.top().used(), 40u);
    EXPECT_FALSE(chain.top().step());   // 40 - 10 is not over 30; token 4 is lower
    EXPECT_TRUE(chain.cache(0).step()); // RAM at 50 of 50 takes token 5 (p 0.5)
    EXPECT_EQ(chain.settleByHand(), 0);
    EXPECT_EQ(chain.top().releases, gpuReleases);
    EXPECT_EQ(ids(chain.top().heapTokens()), (std::vector<int>{0, 1, 2, 3}));

    // A better token displaces the lowest: admitted first, then the lowest
    // goes because the cache is still over capacity without it.
    chain.tokens[5]->setPriority(9.f);
    chain.controller.publishPriorities();
    chain.settleByHand();
    ASSERT_TRUE(chain.consistent());
    EXPECT_EQ(ids(chain.top().heapTokens()), (std::vector<int>{0, 1, 2, 5}));
    EXPECT_EQ(chain.top().used(), 40u);
    EXPECT_EQ(ids(chain.cache(0).heapTokens()), (std::vector<int>{3, 4}));
    EXPECT_EQ(chain.cache(0).used(), 60u);
    EXPECT_TRUE(chain.settled(&why)) << why;
}

// Equal priorities: a full cache never swaps a token for one that is only
// equal, so repeated passes and publications load nothing.
TEST(ChainSteps, EqualPrioritiesDoNotChurn)
{
    Chain chain({55, 25});
    for (int i = 0; i < 12; ++i)
        chain.add(1.f, 10);
    chain.enqueueAll();
    startHeld(chain);
    chain.controller.publishPriorities();
    chain.settleByHand();
    ASSERT_TRUE(chain.consistent());
    const int fetches = chain.cache(0).fetches + chain.top().fetches;
    const int releases = chain.cache(0).releases + chain.top().releases;
    for (int i = 0; i < 5; ++i) {
        chain.controller.publishPriorities();
        EXPECT_EQ(chain.settleByHand(), 0);
    }
    EXPECT_EQ(chain.cache(0).fetches + chain.top().fetches, fetches);
    EXPECT_EQ(chain.cache(0).releases + chain.top().releases, releases);
    EXPECT_EQ(chain.top().used(), 30u);
    EXPECT_EQ(chain.cache(0).used(), 60u);
}

// Room to stage: whatever the budgets, each level keeps room for one token
// beyond what the levels above hold, so a full chain settles and publishing
// the same priorities again loads nothing. Without it, equal budgets let the
// tokens held above fill the level below alone, and that level loads and
// evicts a token of equal priority for ever (settling by hand then fails).
// Under StayWithin no level holds more than its budget. Sizes are 10 unless
// given; heaps hold equal priorities in no particular order, so the table
// counts the tokens in each level's heap.
TEST(ChainSteps, EqualBudgetsSettle)
{
    using R = BudgetRule;
    struct Case
    {
        const char* name;
        BudgetRule rule;
        std::vector<std::uint64_t> capacities; // lowest level first
        std::vector<float> priorities;         // one token each
        std::vector<int> sizes;                // empty: all 10
        std::vector<std::size_t> own;          // tokens in each level's heap, settled
        std::vector<std::uint64_t> used;       // each level's used(), settled
    };
    const std::vector<float> equal(6, 1.f);
    const std::vector<float> ranked{6, 5, 4, 3, 2, 1};
    const Case cases[] = {
        // The lower level gets the room (photos).
        {"equal, same priority", R::SettleOver, {30, 30}, equal, {}, {1, 4}, {50, 40}},
        {"equal, ranked", R::SettleOver, {30, 30}, ranked, {}, {1, 4}, {50, 40}},
        {"upper over lower", R::SettleOver, {30, 100}, equal, {}, {0, 6}, {60, 60}},
        {"lower ample", R::SettleOver, {100, 30}, equal, {}, {2, 4}, {60, 40}},
        {"zero", R::SettleOver, {0, 0}, equal, {}, {1, 1}, {20, 10}},
        {"three equal", R::SettleOver, {30, 30, 30}, equal, {}, {1, 1, 4}, {60, 50, 40}},
        {"mixed sizes", R::SettleOver, {50, 50}, {1, 1, 1, 1}, {20, 10, 30, 10}, {}, {}},
        // The upper level gives up the room (model patches).
        {"within: equal, same priority", R::StayWithin, {30, 30}, equal, {}, {1, 2}, {30, 20}},
        {"within: equal, ranked", R::StayWithin, {30, 30}, ranked, {}, {1, 2}, {30, 20}},
        {"within: upper over lower", R::StayWithin, {30, 100}, equal, {}, {1, 2}, {30, 20}},
        {"within: lower ample", R::StayWithin, {100, 30}, equal, {}, {3, 3}, {60, 30}},
        {"within: zero", R::StayWithin, {0, 0}, equal, {}, {1, 1}, {20, 10}},
        {"within: three equal", R::StayWithin, {40, 40, 40}, equal, {}, {1, 1, 2}, {40, 30, 20}},
        {"within: mixed sizes", R::StayWithin, {50, 50}, {1, 1, 1, 1}, {20, 10, 30, 10}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain(c.capacities);
        chain.controller.setBudgetRule(c.rule);
        for (std::size_t i = 0; i < c.priorities.size(); ++i)
            chain.add(c.priorities[i], c.sizes.empty() ? 10 : c.sizes[i]);
        chain.enqueueAll();
        startHeld(chain);
        chain.controller.publishPriorities();
        chain.settleByHand();
        ASSERT_TRUE(chain.consistent());
        std::string why;
        EXPECT_TRUE(chain.settled(&why)) << why;
        for (std::size_t l = 0; l < c.own.size(); ++l) {
            EXPECT_EQ(c.own[l], chain.cache(l).heapSize()) << "level " << l;
            EXPECT_EQ(c.used[l], chain.cache(l).used()) << "level " << l;
        }
        const bool tiny = c.capacities[0] == 0;
        if (c.rule == R::StayWithin && !tiny) {
            for (std::size_t l = 0; l < c.capacities.size(); ++l)
                EXPECT_LE(chain.cache(l).used(), c.capacities[l]) << "level " << l;
        }
        // Settled means settled: publishing the same priorities again loads
        // and releases nothing.
        int fetches = 0, releases = 0;
        for (auto& level : chain.caches) {
            fetches += level->fetches;
            releases += level->releases;
        }
        for (int i = 0; i < 3; ++i) {
            chain.controller.publishPriorities();
            EXPECT_EQ(0, chain.settleByHand());
        }
        for (auto& level : chain.caches) {
            fetches -= level->fetches;
            releases -= level->releases;
        }
        EXPECT_EQ(0, fetches);
        EXPECT_EQ(0, releases);
    }
}

// A failing fetch leaves the token below; it is tried again on the next
// passes, and a permanently failing top token is retried on every pass.
TEST(ChainSteps, FailingFetchIsRetried)
{
    Chain chain({100, 100});
    FakeToken* flaky = chain.add(2.f, 10);
    FakeToken* broken = chain.add(1.f, 10);
    flaky->failures = 3;
    broken->alwaysFail = true;
    chain.enqueueAll();
    startHeld(chain);
    chain.controller.publishPriorities();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(chain.cache(0).step());
        ASSERT_TRUE(chain.consistent());
        EXPECT_EQ(ids(chain.controller.getProvider().heapTokens()), (std::vector<int>{0, 1}));
    }
    EXPECT_TRUE(chain.cache(0).step());
    EXPECT_EQ(flaky->fetchCalls, 4);
    EXPECT_TRUE(flaky->present[0]);
    for (int pass = 0; pass < 10; ++pass)
        EXPECT_FALSE(chain.cache(0).step());
    EXPECT_EQ(broken->fetchCalls, 10);
    EXPECT_TRUE(chain.consistent());
}

// In the final cache a locked lowest token is re-sorted above the unlocked
// ones and never released; the next candidate goes instead.
TEST(ChainSteps, LockedTokenInFinalCacheIsNeverReleased)
{
    Chain chain({100, 100});
    FakeToken* low = chain.add(1.f, 10);
    FakeToken* mid = chain.add(2.f, 10);
    FakeToken* high = chain.add(3.f, 10);
    chain.enqueueAll();
    startHeld(chain);
    chain.controller.publishPriorities();
    chain.settleByHand();
    ASSERT_EQ(chain.top().heapSize(), 3u);
    ASSERT_TRUE(low->lock());

    chain.top().setCapacity(10);     // room for one token and the one over it
    EXPECT_TRUE(chain.top().step()); // re-sorts the locked lowest
    EXPECT_EQ(chain.top().releases, 0);
    EXPECT_TRUE(chain.top().step()); // evicts mid
    EXPECT_FALSE(chain.top().step());
    EXPECT_EQ(ids(chain.top().heapTokens()), (std::vector<int>{0, 2}));
    EXPECT_EQ(mid->getCount(), FakeToken::IN_CHAIN);
    EXPECT_EQ(low->getCount(), 1);
    EXPECT_TRUE(low->present[1]);
    EXPECT_FALSE(mid->lock());
    EXPECT_TRUE(chain.consistent());

    // Once unlocked and republished, it goes like any other.
    low->unlock();
    chain.controller.publishPriorities();
    chain.settleByHand();
    EXPECT_EQ(ids(chain.top().heapTokens()), (std::vector<int>{1, 2}));
    EXPECT_FALSE(low->present[1]);
    EXPECT_EQ(high->getCount(), FakeToken::AVAILABLE);
    EXPECT_TRUE(chain.consistent());
}

// A provider limit trims the lowest tokens, in token order, when the level
// above rebuilds it; trimmed tokens are untracked and can be offered again.
TEST(ChainSteps, ProviderLimitTrimsTheLowest)
{
    for (int limit : {300, -1}) {
        SCOPED_TRACE(limit);
        Chain chain({10, 0});
        chain.controller.getProvider().setMaxTokens(limit);
        for (int i = 0; i < 350; ++i)
            chain.add(float((i * 7919) % 350), 10); // a permutation of 0..349
        chain.enqueueAll();
        startHeld(chain);
        chain.controller.publishPriorities();
        chain.settleByHand();
        ASSERT_TRUE(chain.consistent());
        int untracked = 0;
        for (auto& t : chain.tokens) {
            const bool lowest = t->getPendingPriority() < 50.f;
            if (t->getCount() == FakeToken::UNTRACKED) {
                ++untracked;
                EXPECT_TRUE(lowest) << t->id;
            }
        }
        EXPECT_EQ(untracked, limit < 0 ? 0 : 50);
        // A capacity of 0 holds exactly one token: the highest.
        EXPECT_EQ(chain.top().heapTokens().size(), 1u);
        EXPECT_EQ(chain.top().heapTokens()[0]->getPriority(), 349.f);
        if (limit > 0) {
            FakeToken* trimmed = nullptr;
            for (auto& t : chain.tokens)
                if (t->getCount() == FakeToken::UNTRACKED)
                    trimmed = t.get();
            ASSERT_TRUE(trimmed);
            EXPECT_TRUE(chain.controller.enqueueToken(trimmed));
        }
    }
}

// Flush empties every level into the one below and the provider forgets
// everything: used 0, counts -1, no data anywhere, pending dropped.
TEST(ChainSteps, FlushEmptiesEverything)
{
    Chain chain({60, 40, 20});
    for (int i = 0; i < 10; ++i)
        chain.add(float(i), 10);
    chain.enqueueAll();
    startHeld(chain);
    chain.controller.publishPriorities();
    chain.settleByHand();
    ASSERT_TRUE(chain.consistent());
    FakeToken* late = chain.add(5.f, 10);
    ASSERT_TRUE(chain.controller.enqueueToken(late));
    chain.controller.resume();
    chain.controller.stop();
    chain.controller.flush();
    EXPECT_EQ(chain.controller.getProvider().heapSize(), 0u);
    EXPECT_TRUE(chain.controller.pendingTokens().empty());
    for (auto& c : chain.caches) {
        EXPECT_EQ(c->heapSize(), 0u);
        EXPECT_EQ(c->used(), 0u);
    }
    for (auto& t : chain.tokens) {
        EXPECT_EQ(t->getCount(), FakeToken::IN_CHAIN) << t->id;
        for (auto& p : t->present)
            EXPECT_FALSE(p);
        EXPECT_FALSE(chain.controller.enqueueToken(t.get()));
    }
    EXPECT_EQ(chain.monitor.violations, 0) << chain.monitor.report();
}

TEST(ChainSteps, FlushRepairsAndReportsANonZeroSize)
{
    Chain chain({100, 100});
    FakeToken* t = chain.add(1.f, 10);
    t->releaseShortfall = 3;
    chain.enqueueAll();
    startHeld(chain);
    chain.controller.publishPriorities();
    chain.settleByHand();
    chain.controller.resume();
    chain.controller.stop();
    ::testing::internal::CaptureStderr();
    chain.controller.flush();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Cache size after flush is not ZERO!\nCache size after flush is not ZERO!\n");
    EXPECT_EQ(chain.cache(0).used(), 0u);
    EXPECT_EQ(chain.top().used(), 0u);
}

// --- With the worker threads running -------------------------------------

// Spreads 40 tokens of two groups over a three-level chain.
void fillTwoGroups(Chain& chain)
{
    for (int i = 0; i < 40; ++i) {
        FakeToken* t = chain.add(float((i * 17) % 40), 5 + i % 7);
        t->group = i % 2;
    }
    chain.enqueueAll();
}

TEST(ChainThreads, EmptyChainWaitsAndChangesNothing)
{
    Chain chain({100, 50});
    chain.controller.start();
    chain.controller.start(); // running: nothing happens
    EXPECT_EQ(chain.controller.getProvider().doorState(), Door::State::Closed);
    chain.controller.publishPriorities();
    ASSERT_TRUE(waitSettled(chain));
    EXPECT_FALSE(chain.controller.hasNewData());
    chain.controller.stop();
    chain.controller.stop(); // stopped: nothing happens
    EXPECT_TRUE(chain.controller.isStopped());
}

TEST(ChainThreads, StopBeforeAnyPublicationWakesWaitingWorkers)
{
    Chain chain({100, 50});
    chain.add(1.f, 10);
    chain.enqueueAll();
    chain.controller.start();
    chain.controller.stop();
    // Never published: the token stays pending, out of every heap.
    EXPECT_EQ(chain.controller.getProvider().heapSize(), 0u);
    EXPECT_EQ(chain.controller.pendingTokens().size(), 1u);
    EXPECT_TRUE(chain.consistent());
}

TEST(ChainThreads, PendingTokensEnterAtPublicationWithTheirPriorities)
{
    Chain chain({1000, 10});
    FakeToken* a = chain.add(1.f, 10);
    FakeToken* b = chain.add(2.f, 10);
    ASSERT_TRUE(chain.controller.enqueueToken(a));
    chain.controller.start();
    chain.controller.publishPriorities();
    ASSERT_TRUE(waitSettled(chain));
    EXPECT_EQ(a->getCount(), FakeToken::AVAILABLE);
    ASSERT_TRUE(chain.controller.enqueueToken(b));
    b->setPriority(5.f);
    chain.controller.pause();
    EXPECT_EQ(chain.controller.getProvider().heapSize(), 0u); // still pending
    chain.controller.resume();
    chain.controller.publishPriorities();
    ASSERT_TRUE(waitSettled(chain));
    // Capacity 10 keeps one token over it at most: b (5) displaced a (1).
    EXPECT_EQ(ids(chain.top().heapTokens()), (std::vector<int>{0, 1}));
    a->setPriority(0.f);
    chain.top().setCapacity(0);
    chain.controller.publishPriorities();
    ASSERT_TRUE(waitSettled(chain));
    EXPECT_EQ(ids(chain.top().heapTokens()), (std::vector<int>{1}));
    EXPECT_EQ(b->getPriority(), 5.f);
}

TEST(ChainThreads, HasNewDataClearsEveryFlag)
{
    Chain chain({100, 50, 30});
    fillTwoGroups(chain);
    chain.controller.start();
    chain.controller.publishPriorities();
    ASSERT_TRUE(waitSettled(chain));
    chain.controller.pause();
    EXPECT_TRUE(chain.controller.hasNewData());
    for (auto& c : chain.caches)
        EXPECT_FALSE(c->hasNewData());
    EXPECT_FALSE(chain.controller.hasNewData());
    chain.controller.resume();
}

TEST(ChainThreads, PurgeRemovesOnlyWhatMatches)
{
    struct Case
    {
        const char* name;
        int group; // tokens of this group go; -1 matches nothing
    };
    for (const Case& c : {Case{"group 0", 0}, Case{"group 1", 1}, Case{"nothing", -1}}) {
        SCOPED_TRACE(c.name);
        Chain chain({100, 50, 30});
        fillTwoGroups(chain);
        chain.controller.start();
        chain.controller.publishPriorities();
        ASSERT_TRUE(waitSettled(chain));
        FakeToken* pendingOne = chain.add(100.f, 5);
        pendingOne->group = 0;
        ASSERT_TRUE(chain.controller.enqueueToken(pendingOne));
        const auto before = chain.placement();

        chain.controller.purgeTokens([&](FakeToken* t) { return t->group == c.group; });
        EXPECT_FALSE(chain.controller.isPaused());

        chain.controller.pause();
        EXPECT_TRUE(chain.consistent());
        const auto after = chain.placement();
        for (auto& t : chain.tokens) {
            if (t->group == c.group) {
                EXPECT_EQ(t->getCount(), FakeToken::UNTRACKED) << t->id;
                EXPECT_EQ(after.count(t.get()), 0u) << t->id;
            } else if (t.get() != pendingOne) {
                ASSERT_EQ(after.count(t.get()), 1u) << t->id;
            }
        }
        const bool pendingKept = c.group != 0;
        EXPECT_EQ(chain.controller.pendingTokens().size(), pendingKept ? 1u : 0u);
        if (c.group < 0) {
            EXPECT_EQ(after, before); // nothing moved while paused
        }
        chain.controller.resume();

        // Purged tokens can be offered again and the chain goes on.
        for (auto& t : chain.tokens) {
            if (t->group == c.group) {
                EXPECT_TRUE(chain.controller.enqueueToken(t.get()));
            }
        }
        chain.controller.publishPriorities();
        ASSERT_TRUE(waitSettled(chain));
    }
}

// A stopped chain has no worker to hold: the purge walks the heaps as they
// are, and the chain starts again afterwards.
TEST(ChainThreads, PurgeOnAStoppedChain)
{
    Chain chain({100, 50, 30});
    fillTwoGroups(chain);
    chain.controller.start();
    chain.controller.publishPriorities();
    ASSERT_TRUE(waitSettled(chain));
    chain.controller.stop();
    chain.controller.purgeTokens([](FakeToken* t) { return t->group == 1; });
    EXPECT_TRUE(chain.controller.isStopped());
    EXPECT_TRUE(chain.consistent());
    for (auto& t : chain.tokens) {
        if (t->group == 1) {
            EXPECT_EQ(t->getCount(), FakeToken::UNTRACKED) << t->id;
        }
    }
    chain.controller.start();
    chain.controller.publishPriorities();
    ASSERT_TRUE(waitSettled(chain));
}

// stop() returns once cancel() has made a load return, whichever level is
// loading; the token stays below and loads after a restart.
TEST(ChainThreads, StopAndPauseCancelBlockedLoads)
{
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        Chain chain({100, 50});
        FakeToken* stuck = chain.add(10.f, 10);
        chain.add(1.f, 10);
        chain.enqueueAll();
        if (level == 1) {
            chain.controller.start();
            chain.controller.publishPriorities();
            ASSERT_TRUE(waitSettled(chain));
            chain.controller.stop();
            chain.top().setCapacity(0);
            stuck->setPriority(0.f);
            chain.controller.start();
            chain.controller.publishPriorities();
            ASSERT_TRUE(waitSettled(chain)); // the GPU evicts stuck
            ASSERT_FALSE(stuck->present[1]);
            stuck->setPriority(10.f);
        }
        stuck->blockUntilCancel = true;
        chain.controller.start();
        chain.controller.publishPriorities();
        chain.monitor.waitBlocked(1);

        // A pause cancels the load and waits for the worker to be between
        // steps: the token is back in a heap, not in transit.
        chain.controller.pause();
        EXPECT_TRUE(chain.consistent());
        EXPECT_EQ(chain.placement().count(stuck), 1u);
        chain.controller.resume();

        chain.monitor.waitBlocked(1);
        chain.controller.stop();
        EXPECT_TRUE(chain.consistent());
        EXPECT_FALSE(stuck->present[level]);

        stuck->blockUntilCancel = false;
        chain.controller.start();
        chain.controller.publishPriorities();
        ASSERT_TRUE(waitSettled(chain));
        EXPECT_TRUE(stuck->present[level]);
    }
}

// Stop, start, flush and shutdown while slow loads are in progress.
TEST(ChainThreads, LifecycleInTheMiddleOfLoads)
{
    Chain chain({400, 200});
    for (int i = 0; i < 60; ++i) {
        FakeToken* t = chain.add(float(i % 13), 10 + i % 5);
        t->delayMicros = 200 + 50 * (i % 4);
    }
    chain.enqueueAll();
    for (int round = 0; round < 6; ++round) {
        chain.controller.start();
        for (auto& t : chain.tokens)
            t->setPriority(float((t->id * (round + 3)) % 17));
        chain.controller.publishPriorities();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        chain.controller.pause();
        EXPECT_TRUE(chain.consistent());
        chain.controller.resume();
        chain.controller.stop();
        EXPECT_TRUE(chain.consistent());
    }
    chain.controller.start();
    chain.controller.publishPriorities();
    ASSERT_TRUE(waitSettled(chain));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    chain.controller.shutdown();
    EXPECT_TRUE(chain.controller.isStopped());
    for (auto& t : chain.tokens) {
        for (auto& p : t->present)
            EXPECT_FALSE(p);
    }
    for (auto& c : chain.caches)
        EXPECT_EQ(c->used(), 0u);
}

// --- The change notifier --------------------------------------------------

class TestChain : public CacheChain<FakeToken>
{
public:
    TestChain(Monitor* monitor, std::vector<std::unique_ptr<FakeToken>>* tokens)
    {
        ram = adoptCache(std::make_unique<FakeCache>(0, 100, monitor));
        gpu = adoptCache(std::make_unique<FakeCache>(1, 50, monitor));
        for (auto& t : *tokens)
            enqueueToken(t.get());
    }
    FakeCache* ram;
    FakeCache* gpu;
};

TEST(ChainNotifier, EmitsUpdatedFromTheTimerAndShutsDownOnDestruction)
{
    Monitor monitor;
    std::vector<std::unique_ptr<FakeToken>> tokens;
    for (int i = 0; i < 20; ++i)
        tokens.push_back(std::make_unique<FakeToken>(i, 10));
    {
        TestChain chain(&monitor, &tokens);
        EXPECT_EQ(chain.interval(), 50);
        int updates = 0;
        QObject::connect(&chain, &ChainNotifier::updated, [&] { ++updates; });

        // Nothing happened yet: checking emits nothing.
        chain.checkUpdates();
        EXPECT_EQ(updates, 0);

        chain.start();
        chain.publishPriorities();
        QEventLoop loop;
        QObject::connect(&chain, &ChainNotifier::updated, &loop, &QEventLoop::quit);
        // A generous guard so that a missing signal fails instead of hanging.
        QTimer::singleShot(60000, &loop, [&] { loop.exit(1); });
        EXPECT_EQ(loop.exec(), 0);
        EXPECT_GE(updates, 1);
    }
    for (auto& t : tokens) {
        EXPECT_EQ(t->getCount(), FakeToken::IN_CHAIN);
        for (auto& p : t->present)
            EXPECT_FALSE(p);
    }
    EXPECT_EQ(monitor.violations, 0) << monitor.report();
}

} // namespace
