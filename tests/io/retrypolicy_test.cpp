// The retry policy without a network: the back-off schedule, Retry-After,
// and one server's state through failures, probes and recovery, on a clock
// the test moves by hand.
#include "io/retrypolicy.h"

#include <gtest/gtest.h>

namespace {

using io::RetryPolicy;
using io::ServerState;

TEST(RetryPolicyTest, BackoffDoublesFromHalfASecondToThirtySeconds)
{
    const RetryPolicy p;
    struct Case
    {
        int failures;
        int64_t longest; // jitter near 1
    };
    const Case cases[] = {{1, 500},   {2, 1000},  {3, 2000},  {4, 4000},   {5, 8000},
                          {6, 16000}, {7, 30000}, {8, 30000}, {60, 30000}, {1000, 30000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_EQ(c.longest / 2, io::backoffDelayMs(p, c.failures, 0.0));
        const int64_t high = io::backoffDelayMs(p, c.failures, 0.999999);
        EXPECT_LE(high, c.longest);
        EXPECT_GE(high, c.longest - 1);
        const int64_t mid = io::backoffDelayMs(p, c.failures, 0.5);
        EXPECT_GT(mid, c.longest / 2);
        EXPECT_LT(mid, c.longest);
    }
}

TEST(RetryPolicyTest, RetryAfterIsReadAndCapped)
{
    const RetryPolicy p;
    const QDateTime now = QDateTime(QDate(2026, 12, 13), QTime(14, 0, 0), Qt::UTC);
    struct Case
    {
        const char* value;
        int64_t expected;
    };
    const Case cases[] = {
        {"0", 0},
        {"1", 1000},
        {" 12 ", 12000},
        {"60", 60000},
        {"61", 60000},
        {"99999999999999999", 60000},
        {"-5", -1},
        {"", -1},
        {"soon", -1},
        {"Sun, 13 Dec 2026 14:00:20 GMT", 20000},
        {"Sun, 13 Dec 2026 15:00:00 GMT", 60000},
        {"Sun, 13 Dec 2026 13:59:00 GMT", 0},
        {"Sun, 13 Dec 2026 14:00:20", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.expected, io::retryAfterMs(p, QByteArray(c.value), now));
    }
}

// One server through an outage: four transfers running when it goes, one
// probe at a time while it is down, the schedule growing with each failed
// probe, and everything let through again by the first answer.
TEST(RetryPolicyTest, AFailingServerGetsOneProbeAtATime)
{
    const RetryPolicy p;
    ServerState s;
    const int limit = 4;
    EXPECT_TRUE(s.mayStart(0, 3, limit));
    EXPECT_FALSE(s.mayStart(0, 4, limit));
    EXPECT_FALSE(s.started(0)) << "a healthy server's transfer is no probe";

    // The four running transfers fail one after the other: only the first
    // starts the back-off.
    s.failed(1000, false, -1, 0.0, p, 4);
    EXPECT_TRUE(s.failing());
    EXPECT_EQ(1000 + 250, s.nextProbeMs());
    for (int i = 0; i < 3; ++i)
        s.failed(1010, false, -1, 0.0, p);
    EXPECT_EQ(1, s.failures());
    EXPECT_EQ(1250, s.nextProbeMs());

    EXPECT_FALSE(s.mayStart(1249, 0, limit));
    EXPECT_TRUE(s.mayStart(1250, 0, limit));
    EXPECT_TRUE(s.started(1250));
    EXPECT_FALSE(s.mayStart(1300, 1, limit)) << "a second transfer while the probe runs";

    // Failed probes: 0.5 s, 1 s, 2 s ... (jitter 0: the lower half).
    int64_t t = 1300;
    for (int64_t expected : {500, 1000, 2000, 4000, 8000, 15000, 15000}) {
        s.failed(t, true, -1, 0.0, p);
        EXPECT_EQ(t + expected, s.nextProbeMs());
        t = s.nextProbeMs();
        ASSERT_TRUE(s.mayStart(t, 0, limit));
        EXPECT_TRUE(s.started(t));
    }

    // A cancelled probe lets another go at once.
    s.probeDropped();
    EXPECT_TRUE(s.mayStart(t, 0, limit));
    EXPECT_TRUE(s.started(t));

    // A transfer that was running before the server failed answers: that
    // says nothing about now. The probe's answer does.
    s.answered(3);
    EXPECT_TRUE(s.failing());
    s.answered(12);
    EXPECT_FALSE(s.failing());
    EXPECT_TRUE(s.mayStart(t, 3, limit));
    EXPECT_FALSE(s.started(t));
}

TEST(RetryPolicyTest, RetryAfterReplacesTheScheduleUpToItsCap)
{
    const RetryPolicy p;
    struct Case
    {
        const char* name;
        int64_t retryAfter;
        int64_t expectedWait;
    };
    const Case cases[] = {
        {"none: the schedule", -1, 250},
        {"zero: at once", 0, 0},
        {"longer than the schedule", 7000, 7000},
        {"beyond the cap", 3600000, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerState s;
        s.failed(100, false, c.retryAfter, 0.0, p);
        EXPECT_EQ(100 + c.expectedWait, s.nextProbeMs());
    }
    // A transfer that was running asks for a longer wait: it is honoured.
    ServerState s;
    s.failed(0, false, -1, 0.0, p);
    s.failed(10, false, 5000, 0.0, p);
    EXPECT_EQ(5010, s.nextProbeMs());
}

TEST(RetryPolicyTest, GivingUpFollowsThePolicy)
{
    struct Case
    {
        const char* name;
        int64_t giveUpAfter;
        int64_t at;
        bool givenUp;
    };
    const Case cases[] = {
        {"never", -1, 1000000000, false},
        {"no retry", 0, 0, true},
        {"before the limit", 30000, 29999, false},
        {"at the limit", 30000, 30000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetryPolicy p;
        p.giveUpAfterMs = c.giveUpAfter;
        ServerState s;
        EXPECT_FALSE(s.givenUp(c.at, p)) << "a healthy server";
        s.failed(0, false, -1, 0.5, p);
        s.failed(20, true, -1, 0.5, p);
        EXPECT_EQ(0, s.failingSinceMs());
        EXPECT_EQ(c.givenUp, s.givenUp(c.at, p));
    }
}

TEST(RetryPolicyTest, TheTableCountsFailingServersAndTheNextProbe)
{
    const RetryPolicy p;
    io::ServerTable table;
    EXPECT_EQ(-1, table.nextProbeMs());
    table[QStringLiteral("http://a:80")].failed(0, false, 4000, 0.0, p);
    table[QStringLiteral("http://b:80")].failed(0, false, 2000, 0.0, p);
    (void)table[QStringLiteral("http://c:80")];
    EXPECT_EQ(2, table.failingCount());
    EXPECT_EQ(2000, table.nextProbeMs());
    table[QStringLiteral("http://b:80")].answered(1);
    table.prune();
    EXPECT_EQ(1, table.failingCount());
    EXPECT_EQ(4000, table.nextProbeMs());
    EXPECT_EQ(nullptr, table.find(QStringLiteral("http://c:80")));
    ASSERT_NE(nullptr, table.find(QStringLiteral("http://a:80")));
}

} // namespace
