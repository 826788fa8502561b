// How many transfers run at once to one server, by the protocol the server
// speaks: a few over HTTP/1.1 (a connection each), many over one HTTP/2
// connection once a reply has shown the server multiplexes. Against a real
// nginx on 127.0.0.1, over http, https and https with HTTP/2.
#include "io/request.h"
#include "nginxserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

QByteArray pattern(int size)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + i / 251) & 0xff);
    return b;
}

struct Case
{
    const char* name;
    bool tls;
    bool http2;
    int expectedMost; // transfers in flight at once, at most and reached
};

// Slow ranges (nginx's rate limit keeps each running for seconds) to one
// server after one quick read: the per-server limit is 2, the limit for a
// multiplexed server 9, the total 3. Over HTTP/2 the total does not bind
// (the transfers share one connection); over HTTP/1.1 the per-server limit
// does. The bytes that arrive over either are the file's, and cancelAll()
// ends every transfer, running or waiting.
TEST(Multiplexing, TransfersInFlightFollowTheServersProtocol)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray big = pattern(2 << 20);
    {
        QFile f(dir.filePath(QStringLiteral("big.bin")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(big.size(), f.write(big));
    }
    const Case cases[] = {
        {"http", false, false, 2},
        {"https, HTTP/1.1 only", true, false, 2},
        {"https with HTTP/2", true, true, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NginxOptions options;
        options.tls = c.tls;
        options.http2 = c.http2;
        options.limitRate = 50000; // bytes per second and request: 3 s a range
        NginxServer server;
        if (!server.start(dir.path(), options))
            GTEST_SKIP() << server.errorText().toStdString();
        if (c.tls) {
            ASSERT_TRUE(server.trustCertificate());
        }
        const QString url = server.url(QStringLiteral("/big.bin"));
        io::Loader loader(60000, 3, 2, 9);

        // One quick read first: its reply tells the loader the protocol.
        const io::Range head{1000, 5000};
        const io::Part first = loader.readOne(url, &head);
        ASSERT_TRUE(first.ok()) << first.reason.toStdString();
        EXPECT_EQ(big.mid(1000, 5000), QByteArray(first.data.get(), 5000));

        const int n = 14;
        QSemaphore done;
        std::vector<io::Part> parts(n);
        std::vector<io::Ticket> tickets;
        for (int i = 0; i < n; ++i) {
            io::Request r;
            r.location = url;
            r.ranges = {{uint64_t(i) * 140000, 150000}};
            tickets.push_back(loader.submit(std::move(r), [&parts, &done, i](int, io::Part p) {
                parts[size_t(i)] = std::move(p);
                done.release();
            }));
        }
        QElapsedTimer clock;
        clock.start();
        int most = 0;
        while (clock.elapsed() < 1500) {
            most = std::max(most, loader.inFlight());
            QThread::msleep(5);
        }
        EXPECT_EQ(c.expectedMost, most);
        loader.cancelAll();
        ASSERT_TRUE(done.tryAcquire(n, 10000));
        for (const io::Part& p : parts)
            EXPECT_EQ(io::Failure::Cancelled, p.failure) << p.reason.toStdString();
        EXPECT_EQ(0, loader.inFlight());
    }
}

// Many quick ranges over HTTP/2 arrive whole and each with its own bytes,
// however the replies interleave on a connection, also when the server
// closes each connection to new streams after 25 requests (as servers do,
// nginx after 1,000): the streams it refused are sent again, none fails.
TEST(Multiplexing, ManyRangesKeepTheirBytesAcrossConnections)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray big = pattern(1 << 20);
    {
        QFile f(dir.filePath(QStringLiteral("big.bin")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(big.size(), f.write(big));
    }
    NginxOptions options;
    options.tls = true;
    options.http2 = true;
    NginxServer server;
    server.setServerLines(QStringLiteral("keepalive_requests 25;"));
    if (!server.start(dir.path(), options))
        GTEST_SKIP() << server.errorText().toStdString();
    ASSERT_TRUE(server.trustCertificate());
    io::Loader loader;
    const int n = 120;
    QSemaphore done;
    std::vector<io::Part> parts(n);
    std::vector<io::Ticket> tickets;
    for (int i = 0; i < n; ++i) {
        io::Request r;
        r.location = server.url(QStringLiteral("/big.bin"));
        r.ranges = {{uint64_t(i) * 8000 + uint64_t(i % 7), uint64_t(3000 + i * 37)}};
        tickets.push_back(loader.submit(std::move(r), [&parts, &done, i](int, io::Part p) {
            parts[size_t(i)] = std::move(p);
            done.release();
        }));
    }
    ASSERT_TRUE(done.tryAcquire(n, 30000));
    for (int i = 0; i < n; ++i) {
        const io::Part& p = parts[size_t(i)];
        ASSERT_TRUE(p.ok()) << i << " " << p.reason.toStdString();
        EXPECT_EQ(big.mid(qsizetype(p.range.offset), qsizetype(p.range.size)),
                  QByteArray(p.data.get(), qsizetype(p.range.size)))
            << i;
    }
}

} // namespace
