// Misuse of the cache framework ends in an assertion that names the broken
// expression.
#include "fakechain.h"

#include <gtest/gtest.h>

#include <functional>

using namespace gcachetest;

namespace {

// One death case: a label for the failure trace, an action that must die, and the assertion text
// expected on death.
struct Misuse
{
    const char* name;
    std::function<void()> run;
    const char* message; // regular expression for the assertion text
};

// Brings a chain to rest with one token of priority 1 and size 10. With lockOne it also locks that
// token, so that later calls meet a locked token.
void settledChain(Chain& chain, bool lockOne)
{
    FakeToken* t = chain.add(1.f, 10);
    chain.enqueueAll();
    chain.controller.start();
    chain.controller.publishPriorities();
    ASSERT_TRUE(waitSettled(chain));
    if (lockOne) {
        ASSERT_TRUE(t->lock());
    }
}

TEST(GcacheContract, MisuseIsAnAssertion)
{
    // The chains start worker threads. The threadsafe style re-runs the test binary for each death
    // case instead of forking a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The messages are regular expressions, so parentheses and the bar are escaped with a doubled
    // backslash.
    const Misuse cases[] = {
        {"start with one cache",
         [] {
             Chain chain({10});
             chain.controller.start();
         },
         "ASSERT: \"caches.size\\(\\) > 1\""},
        {"pause a stopped chain",
         [] {
             Chain chain({10, 10});
             chain.controller.pause();
         },
         "ASSERT: \"!stopped\""},
        {"pause twice",
         [] {
             Chain chain({10, 10});
             chain.controller.start();
             chain.controller.pause();
             chain.controller.pause();
         },
         "ASSERT: \"!paused\""},
        {"resume a running chain",
         [] {
             Chain chain({10, 10});
             chain.controller.start();
             chain.controller.resume();
         },
         "ASSERT: \"paused\""},
        {"stop a paused chain",
         [] {
             Chain chain({10, 10});
             chain.controller.start();
             chain.controller.pause();
             chain.controller.stop();
         },
         "ASSERT: \"!paused\""},
        {"start a paused chain",
         [] {
             Chain chain({10, 10});
             chain.controller.start();
             chain.controller.pause();
             chain.controller.start();
         },
         "ASSERT: \"!paused\""},
        {"flush a locked token",
         [] {
             // Both capacities exceed the single size-10 token, so settling can leave its data
             // held before it is locked and the flush reaches it.
             Chain chain({100, 100});
             settledChain(chain, true);
             chain.controller.stop();
             chain.controller.flush();
         },
         "ASSERT: \"!\\(token->count >= Token::LOCKED\\)\""},
        {"purge a locked token",
         [] {
             Chain chain({100, 100});
             settledChain(chain, true);
             chain.controller.purgeTokens([](FakeToken*) { return true; });
         },
         "ASSERT: \"token->count < Token::LOCKED\""},
        {"release reports a negative size",
         [] {
             Chain chain({100, 100});
             settledChain(chain, false);
             // The shortfall of 11 exceeds the token's size of 10, so release reports 10 - 11 =
             // -1.
             chain.tokens[0]->releaseShortfall = 11;
             chain.controller.stop();
             chain.controller.flush();
         },
         "ASSERT: \"size >= 0\""},
        {"a worker without input",
         [] {
             // A lone cache never appended to a controller has no level feeding it.
             Monitor monitor;
             FakeCache cache(0, 10, &monitor);
             cache.start();
             cache.wait();
         },
         "ASSERT: \"input\""},
        {"a token limit on a level that holds data",
         [] {
             Monitor monitor;
             FakeCache cache(0, 10, &monitor);
             // Passing 5 rather than -1 is allowed only on a level for which holdsData() is false.
             cache.setMaxTokens(5);
         },
         "ASSERT: \"n == -1 \\|\\| !holdsData\\(\\)\""},
    };
    // Each case dies in its own child process; the trace names the case when the death or its
    // message is missing.
    for (const Misuse& m : cases) {
        SCOPED_TRACE(m.name);
        EXPECT_DEATH(m.run(), m.message);
    }
}

} // namespace
