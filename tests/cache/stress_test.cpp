// Thousands of tokens through chains of two and three caches while the main
// thread publishes random priorities, locks and unlocks tokens, pauses,
// purges, restarts and changes capacities; the invariants are checked at
// every quiescent point and the chain must settle whenever it is left alone.
#include "fakechain.h"

#include <gtest/gtest.h>

#include <random>

using namespace gcachetest;

namespace {

struct StressCase
{
    const char* name;
    unsigned seed;
    int tokens;
    int levels;
    int iterations;
    int providerLimit;
};

// Capacities that nest: each level exceeds the one above by more than the
// largest token, so that a lower level never reloads what the upper level
// will not take.
std::vector<std::uint64_t> nestedCapacities(std::mt19937& rng, int levels, int maxSize)
{
    std::vector<std::uint64_t> caps(levels);
    std::uint64_t cap = rng() % 6000;
    for (int l = levels - 1; l >= 0; --l) {
        caps[l] = cap;
        cap += std::uint64_t(maxSize) + rng() % 8000;
    }
    return caps;
}

class ChainStress : public ::testing::TestWithParam<StressCase>
{
};

TEST_P(ChainStress, InvariantsHoldWhileWorkersRun)
{
    const StressCase& c = GetParam();
    constexpr int maxSize = 64;
    constexpr int groups = 8;
    std::mt19937 rng(c.seed);
    Chain chain(nestedCapacities(rng, c.levels, maxSize));
    if (c.providerLimit >= 0)
        chain.controller.getProvider().setMaxTokens(c.providerLimit);
    for (int i = 0; i < c.tokens; ++i) {
        FakeToken* t = chain.add(float(rng() % 1000), 1 + int(rng() % maxSize));
        t->group = int(rng() % groups);
        if (rng() % 10 == 0)
            t->delayMicros = 20 + int(rng() % 180);
        if (rng() % 20 == 0)
            t->failures = 1 + int(rng() % 3);
    }
    chain.enqueueAll();
    chain.controller.start();
    chain.controller.publishPriorities();

    std::vector<FakeToken*> locked; // one entry per lock held
    auto unlockAll = [&] {
        for (FakeToken* t : locked)
            t->unlock();
        locked.clear();
    };
    auto randomToken = [&] { return chain.tokens[rng() % chain.tokens.size()].get(); };
    int settles = 0;
    int looks = 0;
    int locks = 0;

    for (int it = 0; it < c.iterations; ++it) {
        const int op = int(rng() % 100);
        if (op < 35) {
            for (int k = 0; k < c.tokens / 10; ++k)
                randomToken()->setPriority(float(rng() % 1000));
            chain.controller.publishPriorities();
        } else if (op < 45) {
            // Offer again what a trim or a purge dropped.
            for (auto& t : chain.tokens) {
                if (t->getCount() == FakeToken::UNTRACKED) {
                    t->setPriority(float(rng() % 1000));
                    chain.controller.enqueueToken(t.get());
                }
            }
            if (rng() % 2)
                chain.controller.publishPriorities();
        } else if (op < 57) {
            // Mostly tokens the final cache held a moment ago; some of them
            // are being evicted while we try.
            const auto top = chain.top().heapTokens();
            for (int k = 0; k < 8; ++k) {
                FakeToken* t = top.empty() || k % 4 == 0 ? randomToken() : top[rng() % top.size()];
                if (t->lock()) {
                    locked.push_back(t);
                    ++locks;
                }
            }
        } else if (op < 65) {
            std::shuffle(locked.begin(), locked.end(), rng);
            for (std::size_t k = locked.size() / 2; k < locked.size(); ++k)
                locked[k]->unlock();
            locked.resize(locked.size() / 2);
        } else if (op < 75) {
            chain.controller.pause();
            ++looks;
            ASSERT_TRUE(chain.consistent()) << "iteration " << it;
            chain.controller.resume();
        } else if (op < 80) {
            // Locked tokens may not be purged: let go of that group first.
            const int group = int(rng() % groups);
            std::vector<FakeToken*> keep;
            for (FakeToken* t : locked) {
                if (t->group == group)
                    t->unlock();
                else
                    keep.push_back(t);
            }
            locked.swap(keep);
            chain.controller.purgeTokens([group](FakeToken* t) { return t->group == group; });
        } else if (op < 86) {
            const auto caps = nestedCapacities(rng, c.levels, maxSize);
            for (int l = 0; l < c.levels; ++l)
                chain.cache(std::size_t(l)).setCapacity(caps[std::size_t(l)]);
        } else if (op < 90) {
            chain.controller.stop();
            ++looks;
            ASSERT_TRUE(chain.consistent()) << "iteration " << it;
            chain.controller.start();
        } else if (op < 96) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        } else {
            unlockAll();
            ++settles;
            ASSERT_TRUE(waitSettled(chain)) << "iteration " << it;
        }
    }
    unlockAll();
    ASSERT_TRUE(waitSettled(chain));

    // Shut down in the middle of loads: new priorities, then at once.
    for (auto& t : chain.tokens)
        t->setPriority(float(rng() % 1000));
    chain.controller.publishPriorities();
    chain.controller.shutdown();
    for (auto& t : chain.tokens) {
        const int count = t->getCount();
        EXPECT_TRUE(count == FakeToken::IN_CHAIN || count == FakeToken::UNTRACKED) << t->id;
        for (auto& p : t->present)
            EXPECT_FALSE(p) << t->id;
    }
    for (auto& cache : chain.caches)
        EXPECT_EQ(cache->used(), 0u);
    EXPECT_EQ(chain.monitor.violations, 0) << chain.monitor.report();
    RecordProperty("settles", settles);
    RecordProperty("looks", looks);
    RecordProperty("locks", locks);
    int loads = 0;
    for (auto& cache : chain.caches)
        loads += cache->fetches;
    RecordProperty("loads", loads);
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainStress,
                         ::testing::Values(StressCase{"two levels", 11, 3000, 2, 400, 2000},
                                           StressCase{"three levels", 12, 2000, 3, 300, -1},
                                           StressCase{"two levels, small", 13, 200, 2, 600, 150}),
                         [](const ::testing::TestParamInfo<StressCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

} // namespace
