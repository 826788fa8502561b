// The loader's retries against nginx behind the fault-injecting proxy: every
// transient fault is retried until the bytes arrive (whole reads, single and
// joined ranges alike), permanent ones are reported at once after a single
// request, a failing server gets one probe at a time, and a cancelled read
// is not retried.
#include "delayproxy.h"
#include "nginxserver.h"

#include "io/request.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Fault = DelayProxy::Fault;

class RetryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_web.isValid());
        _body.resize(300 * 1024);
        for (int i = 0; i < _body.size(); ++i)
            _body[i] = char((unsigned(i) * 7919u) >> 3);
        QFile f(QDir(_web.path()).filePath(QStringLiteral("a.bin")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(_body.size(), f.write(_body));
        f.close();
        if (!_server.start(_web.path()))
            GTEST_SKIP() << _server.errorText().toStdString();
        ASSERT_TRUE(_proxy.start(_server.port())) << _proxy.errorText().toStdString();
    }

    // A loader that retries until cancelled, on a short schedule and a short
    // stall time-out so that the table runs in seconds.
    static std::unique_ptr<io::Loader> quickLoader()
    {
        auto loader = std::make_unique<io::Loader>(700);
        io::RetryPolicy p;
        p.firstDelayMs = 100;
        p.maxDelayMs = 400;
        loader->setRetryPolicy(p);
        return loader;
    }

    std::vector<io::Part> read(io::Loader& loader, std::vector<io::Range> ranges,
                               const QString& path = QStringLiteral("/a.bin"))
    {
        io::Request r;
        r.location = _proxy.url(path);
        r.ranges = std::move(ranges);
        r.joinGap = 64 * 1024;
        r.joinSpan = 1024 * 1024;
        return loader.read(std::move(r));
    }

    QByteArray expected(const io::Part& p) const
    {
        return _body.mid(qsizetype(p.range.offset), qsizetype(p.range.size));
    }

    QTemporaryDir _web;
    QByteArray _body;
    NginxServer _server;
    DelayProxy _proxy;
};

DelayProxy::Rule rule(Fault fault, int times, int retryAfter = -1)
{
    DelayProxy::Rule r;
    r.path = "/a.*";
    r.fault = fault;
    r.times = times;
    r.retryAfterSeconds = retryAfter;
    r.afterBytes = 1000;
    return r;
}

// Each transient fault, on a whole read, a lone range and ranges joined into
// one transfer: the bytes arrive, after as many requests as the fault took.
TEST_F(RetryTest, EveryTransientFaultIsRetriedUntilTheBytesArrive)
{
    struct Case
    {
        const char* name;
        DelayProxy::Rule rule;
        int minMs; // the least the read can take
    };
    const Case cases[] = {
        {"reset twice", rule(Fault::Reset, 2), 0},
        {"500 twice", rule(Fault::Status500, 2), 0},
        {"503 twice", rule(Fault::Status503, 2), 0},
        {"503 with Retry-After: 1", rule(Fault::Status503, 1, 1), 1000},
        {"stalled mid-body", rule(Fault::StallBody, 1), 700},
        {"closed mid-body", rule(Fault::CloseEarly, 2), 0},
        {"trickled, never stalled", rule(Fault::Trickle, -1), 0},
    };
    struct Shape
    {
        std::vector<io::Range> ranges;
        int transfers;
    };
    // The last: two ranges joined into one transfer, and one of its own.
    const Shape shapes[] = {
        {{}, 1}, {{{5000, 4000}}, 1}, {{{1000, 100}, {2000, 100}, {200000, 50000}}, 2}};
    for (const Case& c : cases) {
        for (const auto& [ranges, transfers] : shapes) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(ranges.size());
            DelayProxy::Rule r = c.rule;
            if (r.fault == Fault::Trickle) {
                r.trickleBytes = ranges.empty() ? 64 * 1024 : 4096;
                r.trickleMs = 150; // slower than the whole read, never a stall
            }
            _proxy.setRules({r});
            _proxy.resetCounts();
            const std::unique_ptr<io::Loader> loader = quickLoader();
            QElapsedTimer clock;
            clock.start();
            const std::vector<io::Part> parts = read(*loader, ranges);
            EXPECT_GE(clock.elapsed(), c.minMs);
            ASSERT_EQ(std::max<size_t>(1, ranges.size()), parts.size());
            for (const io::Part& p : parts) {
                ASSERT_TRUE(p.ok()) << p.reason.toStdString();
                EXPECT_EQ(ranges.empty() ? _body : expected(p),
                          QByteArray(p.data.get(), qsizetype(p.range.size)));
            }
            const int faulted = c.rule.times < 0 ? 0 : c.rule.times;
            // One request per attempt; Qt may send a request once more on
            // a new connection when the one it used was closed under it.
            EXPECT_GE(_proxy.counts().requests, faulted + transfers);
            EXPECT_LE(_proxy.counts().requests, faulted + 2 * transfers);
            EXPECT_EQ(0, loader->failingServers());
        }
    }
}

// Permanent failures are reported at once, each after one request, with the
// reason saying what is wrong.
TEST_F(RetryTest, PermanentFailuresAreReportedAfterOneRequest)
{
    struct Case
    {
        const char* name;
        QString path;
        std::vector<io::Range> ranges;
        const char* reason;
    };
    const Case cases[] = {
        {"missing, whole", QStringLiteral("/none.bin"), {}, "Not Found"},
        {"missing, range", QStringLiteral("/none.bin"), {{0, 10}}, "Not Found"},
        {"range past the end", QStringLiteral("/a.bin"), {{400000, 10}}, "has changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _proxy.setRules({});
        _proxy.resetCounts();
        const std::unique_ptr<io::Loader> loader = quickLoader();
        const std::vector<io::Part> parts = read(*loader, c.ranges, c.path);
        ASSERT_EQ(1u, parts.size());
        EXPECT_EQ(io::Failure::Permanent, parts[0].failure);
        EXPECT_TRUE(parts[0].reason.contains(QLatin1String(c.reason)))
            << parts[0].reason.toStdString();
        EXPECT_EQ(1, _proxy.counts().requests);
    }
}

// While the server is gone, the reads waiting for it do not each hammer it:
// one probe at a time goes out. When it is back, they all arrive, and the
// count of servers not answering, shown to the user, went up and back to 0.
TEST_F(RetryTest, AnOutageGetsOneProbeAtATimeAndEverythingArrivesAfterIt)
{
    io::Loader loader(2000);
    loader.setRetryPolicy(io::RetryPolicy()); // 0.5 s doubling
    _proxy.setOutage(true);
    _proxy.resetCounts();
    constexpr int n = 12;
    std::vector<io::Part> parts(n);
    std::vector<std::thread> readers;
    for (int i = 0; i < n; ++i)
        readers.emplace_back([&, i] {
            const io::Range r{uint64_t(i) * 1000, 1000};
            parts[size_t(i)] = loader.readOne(_proxy.url(QStringLiteral("/a.bin")), &r);
        });
    QElapsedTimer clock;
    clock.start();
    int seenFailing = 0;
    while (clock.elapsed() < 2500) {
        seenFailing = std::max(seenFailing, io::Loader::serversNotAnswering());
        QThread::msleep(20);
    }
    const int64_t attempts = loader.transfersStarted();
    const qint64 connections = _proxy.counts().connections;
    _proxy.setOutage(false);
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(1, seenFailing);
    // At most 4 transfers to the server at first, then a probe after 0.25-0.5,
    // 0.5-1 and 1-2 s. Qt itself may open several connections for one.
    EXPECT_LE(attempts, 4 + 3) << "without the probe rule: 12 readers x several attempts";
    EXPECT_GE(attempts, 4);
    EXPECT_GE(connections, attempts);
    for (const io::Part& p : parts) {
        ASSERT_TRUE(p.ok()) << p.reason.toStdString();
        EXPECT_EQ(expected(p), QByteArray(p.data.get(), qsizetype(p.range.size)));
    }
    EXPECT_EQ(0, io::Loader::serversNotAnswering());
}

// A read cancelled while its server is failing is reported Cancelled, not
// retried, and the server is forgotten once nothing waits for it.
TEST_F(RetryTest, ACancelledReadIsNotRetried)
{
    const std::unique_ptr<io::Loader> loader = quickLoader();
    _proxy.setOutage(true);
    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
        QThread::msleep(600);
        cancel = true;
    });
    const io::Part p = loader->readOne(_proxy.url(QStringLiteral("/a.bin")), nullptr, &cancel);
    stopper.join();
    EXPECT_EQ(io::Failure::Cancelled, p.failure);
    QElapsedTimer clock;
    clock.start();
    while (loader->failingServers() != 0 && clock.elapsed() < 2000)
        QThread::msleep(10);
    EXPECT_EQ(0, loader->failingServers());
    const int64_t after = loader->transfersStarted();
    QThread::msleep(800);
    EXPECT_EQ(after, loader->transfersStarted()) << "nothing asked for it any more";
}

// A loader that gives up reports the transient failure, naming the server.
TEST_F(RetryTest, ALoaderThatGivesUpSaysForHowLong)
{
    io::Loader loader(700);
    io::RetryPolicy p;
    p.firstDelayMs = 100;
    p.giveUpAfterMs = 800;
    loader.setRetryPolicy(p);
    _proxy.setOutage(true);
    QElapsedTimer clock;
    clock.start();
    const io::Part part = loader.readOne(_proxy.url(QStringLiteral("/a.bin")));
    EXPECT_EQ(io::Failure::Transient, part.failure);
    EXPECT_GE(clock.elapsed(), 800);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_TRUE(part.reason.contains(QStringLiteral("has not answered for")))
        << part.reason.toStdString();
}

} // namespace
