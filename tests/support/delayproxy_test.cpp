// The delaying proxy between the loader and nginx: bytes arrive unchanged,
// a round trip costs at least twice the delay, the shared link holds a
// transfer to its bandwidth, requests and bytes are counted, and a missing
// upstream closes the client's connection instead of hanging it; fault rules
// act on the requests they name.
#include "delayproxy.h"
#include "nginxserver.h"

#include "io/request.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

class DelayProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_web.isValid());
        _body.resize(2 * 1024 * 1024);
        for (int i = 0; i < _body.size(); ++i)
            _body[i] = char((unsigned(i) * 7919u) >> 3);
        QFile f(QDir(_web.path()).filePath(QStringLiteral("a.bin")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(_body.size(), f.write(_body));
        f.close();
        ASSERT_TRUE(_server.start(_web.path())) << _server.errorText().toStdString();
    }

    QTemporaryDir _web;
    QByteArray _body;
    NginxServer _server;
};

TEST_F(DelayProxyTest, BytesArriveUnchangedAfterTheDelayAndAreCounted)
{
    DelayProxy proxy;
    DelayProxy::Options options;
    options.delayMs = 60;
    ASSERT_TRUE(proxy.start(_server.port(), options)) << proxy.errorText().toStdString();
    struct Case
    {
        const char* name;
        bool whole;
        io::Range range;
    };
    const Case cases[] = {
        {"whole file", true, {}},
        {"a range in the middle", false, {1000003, 4099}},
        {"the last byte", false, {uint64_t(_body.size()) - 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer clock;
        clock.start();
        const io::Part part = io::Loader::shared().readOne(proxy.url(QStringLiteral("/a.bin")),
                                                           c.whole ? nullptr : &c.range);
        // A request goes up and its answer comes down: two delays at least.
        EXPECT_GE(clock.elapsed(), 2 * options.delayMs);
        ASSERT_TRUE(part.ok()) << part.reason.toStdString();
        const QByteArray expected =
            c.whole ? _body : _body.mid(int(c.range.offset), int(c.range.size));
        EXPECT_EQ(expected, QByteArray(part.data.get(), int(part.range.size)));
    }
    const DelayProxy::Counts counts = proxy.counts();
    EXPECT_EQ(3, counts.requests);
    EXPECT_GE(counts.connections, 1);
    EXPECT_GT(counts.bytesUp, 3 * 40);
    EXPECT_GT(counts.bytesDown, _body.size() + 4099 + 1);
    EXPECT_LT(counts.bytesDown, _body.size() + 4099 + 1 + 3 * 1024);
    proxy.resetCounts();
    EXPECT_EQ(0, proxy.counts().requests);
}

TEST_F(DelayProxyTest, TheSharedLinkHoldsATransferToItsBandwidth)
{
    DelayProxy proxy;
    DelayProxy::Options options;
    options.megabitsPerSecond = 40; // 2 MiB take at least 0.42 s
    ASSERT_TRUE(proxy.start(_server.port(), options)) << proxy.errorText().toStdString();
    QElapsedTimer clock;
    clock.start();
    const io::Part part = io::Loader::shared().readOne(proxy.url(QStringLiteral("/a.bin")));
    ASSERT_TRUE(part.ok()) << part.reason.toStdString();
    EXPECT_GE(clock.elapsed(), qint64(_body.size() * 8.0 / 40e6 * 1000));
    EXPECT_EQ(_body, QByteArray(part.data.get(), int(part.range.size)));
}

TEST_F(DelayProxyTest, AMissingUpstreamClosesTheConnection)
{
    const int gone = _server.port();
    _server.stop();
    DelayProxy proxy;
    ASSERT_TRUE(proxy.start(gone)) << proxy.errorText().toStdString();
    io::Loader loader;
    loader.setRetryPolicy(io::RetryPolicy::never()); // the failure itself is wanted
    const io::Part part = loader.readOne(proxy.url(QStringLiteral("/a.bin")));
    EXPECT_FALSE(part.ok());
    // Qt tries a closed connection again once; no request got through.
    EXPECT_GE(proxy.counts().connections, 1);
    EXPECT_EQ(0, proxy.counts().requests);
}

// The fault rules as a client sees them, read by a loader that reports
// every failure at once: a rule lets `skip` requests pass, then acts on
// `times` of them; 503 carries its Retry-After; an outage set for a time ends
// by itself.
TEST_F(DelayProxyTest, FaultRulesActOnTheRequestsTheyName)
{
    DelayProxy proxy;
    ASSERT_TRUE(proxy.start(_server.port())) << proxy.errorText().toStdString();
    io::Loader loader;
    loader.setRetryPolicy(io::RetryPolicy::never());
    const QString url = proxy.url(QStringLiteral("/a.bin"));
    const io::Range range{0, 1000};
    DelayProxy::Rule busy;
    busy.path = "*.bin";
    busy.fault = DelayProxy::Fault::Status503;
    busy.skip = 1;
    busy.times = 2;
    busy.retryAfterSeconds = 2;
    DelayProxy::Rule other;
    other.path = "/other/*";
    proxy.setRules({other, busy});
    struct Step
    {
        io::Failure failure;
        int64_t retryAfterMs;
    };
    const Step steps[] = {{io::Failure::None, -1},
                          {io::Failure::Transient, 2000},
                          {io::Failure::Transient, 2000},
                          {io::Failure::None, -1}};
    for (const Step& step : steps) {
        const io::Part p = loader.readOne(url, &range);
        EXPECT_EQ(step.failure, p.failure) << p.reason.toStdString();
        EXPECT_EQ(step.retryAfterMs, p.retryAfterMs);
    }
    EXPECT_EQ(2, proxy.counts().faults);

    proxy.setOutage(true, 300);
    EXPECT_TRUE(proxy.outage());
    EXPECT_EQ(io::Failure::Transient, loader.readOne(url, &range).failure);
    QElapsedTimer clock;
    clock.start();
    while (proxy.outage() && clock.elapsed() < 5000)
        QThread::msleep(10);
    EXPECT_FALSE(proxy.outage());
    EXPECT_TRUE(loader.readOne(url, &range).ok());
}

TEST(DelayProxyStart, AnOccupiedPortIsAnErrorAndTheProxyStartsOnce)
{
    DelayProxy first;
    ASSERT_TRUE(first.start(1));
    DelayProxy second;
    DelayProxy::Options options;
    options.listenPort = first.port();
    EXPECT_FALSE(second.start(1, options));
    EXPECT_TRUE(second.errorText().contains(QString::number(first.port())))
        << second.errorText().toStdString();
    EXPECT_FALSE(first.start(1));
    EXPECT_EQ(QStringLiteral("already running"), first.errorText());
}

} // namespace
