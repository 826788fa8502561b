// Ranges joined into few transfers, against a real nginx on 127.0.0.1 (through
// the delaying proxy where the number of requests or their timing matters):
// the bytes and the order of what arrives, a reply that does not cover what
// was asked, a failing request beside working ones, the per-server limit and
// cancelling everything in flight.
#include "delayproxy.h"
#include "io/request.h"
#include "nginxserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

namespace {

QByteArray pattern(int size)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 13 + i / 509) & 0xff);
    return b;
}

class JoinedTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        big = pattern(4 << 20);
        small = pattern(10000);
        for (const auto& [name, bytes] : {std::pair{"big.bin", &big}, {"small.bin", &small}}) {
            QFile f(dir.filePath(QString::fromLatin1(name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_EQ(bytes->size(), f.write(*bytes));
        }
        if (!server.start(dir.path()))
            GTEST_SKIP() << server.errorText().toStdString();
    }

    // Starts the proxy (before any loader thread runs); false on failure.
    bool startProxy(int delayMs, double mbit)
    {
        DelayProxy::Options o;
        o.delayMs = delayMs;
        o.megabitsPerSecond = mbit;
        return proxy.start(server.port(), o);
    }

    QByteArray slice(const QByteArray& b, const io::Range& r) const
    {
        return b.mid(qsizetype(r.offset), qsizetype(r.size));
    }

    QTemporaryDir dir;
    QByteArray big, small;
    NginxServer server;
    DelayProxy proxy;
};

struct Heard
{
    QMutex lock;
    std::vector<int> order;
    std::vector<io::Part> parts;
    QSemaphore done;
};

io::Ticket submitJoined(io::Loader& loader, const QString& location, std::vector<io::Range> ranges,
                        Heard& heard, bool mayEndEarly = false)
{
    heard.parts.resize(ranges.size());
    io::Request r;
    r.location = location;
    r.ranges = std::move(ranges);
    r.joinGap = 64 * 1024;
    r.joinSpan = 1024 * 1024;
    r.mayEndEarly = mayEndEarly;
    return loader.submit(std::move(r), [&heard](int i, io::Part p) {
        {
            QMutexLocker g(&heard.lock);
            heard.order.push_back(i);
            heard.parts[size_t(i)] = std::move(p);
        }
        heard.done.release();
    });
}

// Ranges close together (gaps up to 64 KB, up to 1 MB a transfer) travel in
// one request each; every range still gets exactly its bytes, and the
// transfers run in the order of their first range in the request.
TEST_F(JoinedTest, CloseRangesTravelTogetherInTheirOrder)
{
    ASSERT_TRUE(startProxy(0, 0)) << proxy.errorText().toStdString();
    io::Loader loader(60000, 1, 1); // one transfer at a time: the order shows
    const std::vector<io::Range> ranges = {
        {2000000, 1000},   {2009000, 500},    // 8 KB apart: joined
        {100, 50},         {300, 50},         // joined
        {3900000, 100},                       // alone
        {2500000, 600000}, {3150000, 600000}, // close, but 1.25 MB together: two
    };
    Heard heard;
    io::Ticket t = submitJoined(loader, proxy.url(QStringLiteral("/big.bin")), ranges, heard);
    ASSERT_TRUE(heard.done.tryAcquire(int(ranges.size()), 20000));
    for (size_t i = 0; i < ranges.size(); ++i) {
        const io::Part& p = heard.parts[i];
        ASSERT_TRUE(p.ok()) << i << " " << p.reason.toStdString();
        EXPECT_EQ(ranges[i].offset, p.range.offset);
        EXPECT_EQ(ranges[i].size, p.range.size);
        EXPECT_EQ(slice(big, ranges[i]), QByteArray(p.data.get(), qsizetype(p.range.size)))
            << "range " << i;
    }
    EXPECT_EQ(5, proxy.counts().requests);
    EXPECT_EQ(5, loader.transfersStarted());
    // Transfer by transfer: {0,1}, {2,3}, {4}, {5}, {6}.
    auto position = [&](int i) {
        return std::find(heard.order.begin(), heard.order.end(), i) - heard.order.begin();
    };
    EXPECT_LT(std::max(position(0), position(1)), std::min(position(2), position(3)));
    EXPECT_LT(std::max(position(2), position(3)), position(4));
    EXPECT_LT(position(4), position(5));
    EXPECT_LT(position(5), position(6));
}

// A range running past the end of the resource is not what was asked: an
// error, on its own or joined, over http and on disk; unless the request says
// the resource may end early, when the part holds the bytes up to the end.
TEST_F(JoinedTest, AReplyShortOfTheRangeIsAnError)
{
    io::Loader loader;
    const QString locations[] = {server.url(QStringLiteral("/small.bin")),
                                 dir.filePath(QStringLiteral("small.bin"))};
    for (const QString& where : locations) {
        SCOPED_TRACE(where.toStdString());
        {
            Heard heard;
            io::Ticket t = submitJoined(loader, where, {{9000, 2000}}, heard);
            ASSERT_TRUE(heard.done.tryAcquire(1, 20000));
            EXPECT_EQ(io::Failure::Permanent, heard.parts[0].failure);
        }
        {
            Heard heard;
            io::Ticket t = submitJoined(loader, where, {{9000, 500}, {9600, 1000}}, heard);
            ASSERT_TRUE(heard.done.tryAcquire(2, 20000));
            EXPECT_EQ(io::Failure::Permanent, heard.parts[0].failure);
            EXPECT_EQ(io::Failure::Permanent, heard.parts[1].failure);
        }
        {
            Heard heard;
            io::Ticket t = submitJoined(loader, where, {{9000, 2000}}, heard, true);
            ASSERT_TRUE(heard.done.tryAcquire(1, 20000));
            const io::Part& p = heard.parts[0];
            ASSERT_TRUE(p.ok()) << p.reason.toStdString();
            EXPECT_EQ(1000u, p.range.size);
            EXPECT_EQ(small.mid(9000), QByteArray(p.data.get(), 1000));
        }
    }
}

// A request that fails (404) beside others to the same server: each of its
// ranges fails, and the others are delivered.
TEST_F(JoinedTest, AFailedRequestDoesNotStallTheOthers)
{
    io::Loader loader(60000, 6, 2);
    Heard missing, found, later;
    io::Ticket a = submitJoined(loader, server.url(QStringLiteral("/missing.bin")),
                                {{0, 10}, {20, 10}, {500000, 10}}, missing);
    io::Ticket b = submitJoined(loader, server.url(QStringLiteral("/big.bin")),
                                {{0, 100}, {3000000, 100}}, found);
    io::Ticket c =
        submitJoined(loader, server.url(QStringLiteral("/small.bin")), {{10, 10}}, later);
    ASSERT_TRUE(missing.done.tryAcquire(3, 20000));
    ASSERT_TRUE(found.done.tryAcquire(2, 20000));
    ASSERT_TRUE(later.done.tryAcquire(1, 20000));
    for (const io::Part& p : missing.parts)
        EXPECT_EQ(io::Failure::Permanent, p.failure);
    for (const io::Part& p : found.parts)
        EXPECT_TRUE(p.ok()) << p.reason.toStdString();
    EXPECT_TRUE(later.parts[0].ok());
}

// Slow transfers to one server: never more than the per-server limit run
// at once, and cancelAll() ends every one of them (running or waiting) at
// once, each range reported Cancelled.
TEST_F(JoinedTest, ThePerServerLimitHoldsAndCancelEndsEveryTransfer)
{
    ASSERT_TRUE(startProxy(200, 8)) << proxy.errorText().toStdString();
    io::Loader loader(60000, 6, 2);
    std::vector<std::unique_ptr<Heard>> heard;
    std::vector<io::Ticket> tickets;
    for (int i = 0; i < 4; ++i) {
        heard.push_back(std::make_unique<Heard>());
        tickets.push_back(submitJoined(loader, proxy.url(QStringLiteral("/big.bin")),
                                       {{uint64_t(i) * 1000000, 900000}}, *heard.back()));
    }
    QElapsedTimer clock;
    clock.start();
    int most = 0;
    while (clock.elapsed() < 800) {
        most = std::max(most, loader.inFlight());
        QThread::msleep(5);
    }
    EXPECT_EQ(2, most);
    clock.restart();
    loader.cancelAll();
    for (auto& h : heard)
        ASSERT_TRUE(h->done.tryAcquire(1, 5000));
    EXPECT_LT(clock.elapsed(), 2000);
    for (auto& h : heard)
        EXPECT_EQ(io::Failure::Cancelled, h->parts[0].failure);
    EXPECT_EQ(0, loader.inFlight());
}

} // namespace
