// The io loader against real files and a real nginx on 127.0.0.1: the class
// of every failure, per range of a batch; cancellation; priorities; and names
// outside ASCII reaching the same file however they are written.
#include "io/request.h"
#include "nginxserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QSemaphore>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace {

QByteArray pattern(int size)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + i / 251) & 0xff);
    return b;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(bytes.size(), f.write(bytes));
}

QByteArray bytesOf(const io::Part& p)
{
    return p.ok() ? QByteArray(p.data.get(), qsizetype(p.range.size)) : QByteArray();
}

std::vector<io::Part> read(io::Loader& loader, const QString& location,
                           std::vector<io::Range> ranges = {})
{
    io::Request r;
    r.location = location;
    r.ranges = std::move(ranges);
    return loader.read(std::move(r));
}

// A port on 127.0.0.1 that nobody listens on.
int closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

class LoaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        data = pattern(10000);
        writeFile(dir.filePath(QStringLiteral("data.bin")), data);
        server.setServerLines(QStringLiteral("    location = /busy.bin { return 503; }\n"
                                             "    location = /later.bin { return 429; }"));
        if (!server.start(dir.path()))
            GTEST_SKIP() << server.errorText().toStdString();
    }

    // Made on first use: a test starts the servers it needs first, since a
    // process that already runs threads must not fork (the thread sanitizer
    // stops it).
    io::Loader& loader()
    {
        if (!_loader) {
            _loader = std::make_unique<io::Loader>();
            // Transient failures reported at once, so that their class shows.
            _loader->setRetryPolicy(io::RetryPolicy::never());
        }
        return *_loader;
    }

    QTemporaryDir dir;
    QByteArray data;
    NginxServer server;

private:
    std::unique_ptr<io::Loader> _loader;
};

// One table, whole reads and batches alike: each range is reported with its
// own class, and a failed range does not spoil its neighbours.
TEST_F(LoaderTest, EveryFailureHasItsClass)
{
    using io::Failure;
    const QString refused = QStringLiteral("http://127.0.0.1:%1/data.bin").arg(closedPort());
    const QString local = dir.filePath(QStringLiteral("data.bin"));
    struct Case
    {
        const char* name;
        QString location;
        std::vector<io::Range> ranges;
        std::vector<Failure> expected;
    };
    const Case cases[] = {
        {"http whole", server.url(QStringLiteral("/data.bin")), {}, {Failure::None}},
        {"http batch: inside, past the end, partly past the end, the last byte",
         server.url(QStringLiteral("/data.bin")),
         {{0, 10}, {20000, 10}, {9990, 20}, {9999, 1}},
         {Failure::None, Failure::Permanent, Failure::Permanent, Failure::None}},
        {"404 range", server.url(QStringLiteral("/none.bin")), {{0, 10}}, {Failure::Permanent}},
        {"404 whole", server.url(QStringLiteral("/none.bin")), {}, {Failure::Permanent}},
        {"503 range", server.url(QStringLiteral("/busy.bin")), {{0, 10}}, {Failure::Transient}},
        {"503 whole", server.url(QStringLiteral("/busy.bin")), {}, {Failure::Transient}},
        {"429 whole", server.url(QStringLiteral("/later.bin")), {}, {Failure::Transient}},
        {"connection refused, range", refused, {{0, 10}}, {Failure::Transient}},
        {"connection refused, whole", refused, {}, {Failure::Transient}},
        {"empty and overflowing ranges",
         server.url(QStringLiteral("/data.bin")),
         {{0, 0}, {UINT64_MAX, 2}, {5, 5}},
         {Failure::Permanent, Failure::Permanent, Failure::None}},
        {"local whole", local, {}, {Failure::None}},
        {"local batch: the last byte, past the end, far past",
         local,
         {{9999, 1}, {9999, 2}, {UINT64_MAX, 2}, {0, 10000}},
         {Failure::None, Failure::Permanent, Failure::Permanent, Failure::None}},
        {"missing local file, whole",
         dir.filePath(QStringLiteral("none.bin")),
         {},
         {Failure::Permanent}},
        {"missing local file, range",
         dir.filePath(QStringLiteral("none.bin")),
         {{0, 1}},
         {Failure::Permanent}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<io::Part> parts = read(loader(), c.location, c.ranges);
        ASSERT_EQ(c.expected.size(), parts.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            SCOPED_TRACE(i);
            const io::Part& p = parts[i];
            EXPECT_STREQ(io::failureName(c.expected[i]), io::failureName(p.failure))
                << p.reason.toStdString();
            EXPECT_EQ(p.ok(), p.reason.isEmpty()) << p.reason.toStdString();
            EXPECT_EQ(p.ok(), p.data != nullptr);
            if (c.ranges.empty()) {
                EXPECT_EQ(p.ok() ? data : QByteArray(), bytesOf(p));
                continue;
            }
            const io::Range& r = c.ranges[i];
            EXPECT_EQ(r.offset, p.range.offset);
            EXPECT_EQ(r.size, p.range.size);
            if (p.ok()) {
                EXPECT_EQ(data.mid(qsizetype(r.offset), qsizetype(r.size)), bytesOf(p));
            }
        }
    }
    EXPECT_EQ(0, loader().inFlight());
}

// A batch whose transfers crawl at 64 KiB/s, cancelled while all of them
// run: every range comes back cancelled, and the loader goes on working.
TEST_F(LoaderTest, ACancelledBatchReportsEachRangeCancelled)
{
    writeFile(dir.filePath(QStringLiteral("big.bin")), pattern(12 << 20));
    NginxServer slow;
    if (!slow.start(dir.path(), NginxOptions{false, 65536, false}))
        GTEST_SKIP() << slow.errorText().toStdString();
    io::Request r;
    r.location = slow.url(QStringLiteral("/big.bin"));
    r.ranges = {{0, 4 << 20}, {4 << 20, 4 << 20}, {8 << 20, 4 << 20}};
    QMutex lock;
    std::vector<io::Failure> got(3, io::Failure::None);
    QSemaphore done;
    io::Ticket ticket = loader().submit(r, [&](int index, io::Part part) {
        QMutexLocker l(&lock);
        got[size_t(index)] = part.failure;
        EXPECT_EQ(nullptr, part.data);
        done.release();
    });
    QElapsedTimer t;
    t.start();
    while (loader().inFlight() < 3 && t.elapsed() < 20000)
        QThread::msleep(5);
    ASSERT_EQ(3, loader().inFlight());
    EXPECT_FALSE(ticket.finished());
    ticket.cancel();
    ASSERT_TRUE(done.tryAcquire(3, 20000));
    EXPECT_TRUE(ticket.finished());
    EXPECT_EQ(std::vector<io::Failure>(3, io::Failure::Cancelled), got);
    EXPECT_EQ(0, loader().inFlight());
    EXPECT_EQ(data.mid(10, 10),
              bytesOf(read(loader(), server.url(QStringLiteral("/data.bin")), {{10, 10}})[0]));
}

// With one transfer slot, the waiting transfers start by priority, equal ones
// in submission order. The first read (a local FIFO nobody writes yet) holds
// the loader's thread until every other request is queued.
TEST_F(LoaderTest, WaitingRequestsStartByPriority)
{
    const QString fifo = dir.filePath(QStringLiteral("gate"));
    ASSERT_EQ(0, ::mkfifo(QFile::encodeName(fifo).constData(), 0600));
    io::Loader one(60000, 1);
    QMutex lock;
    QStringList order;
    QSemaphore done;
    std::vector<io::Ticket> tickets;
    auto submit = [&](const QString& name, const QString& location, int priority) {
        io::Request r;
        r.location = location;
        r.priority = priority;
        tickets.push_back(one.submit(r, [&, name](int, io::Part) {
            QMutexLocker l(&lock);
            order << name;
            done.release();
        }));
    };
    const QString http = server.url(QStringLiteral("/data.bin"));
    submit(QStringLiteral("gate"), fifo, INT_MAX);
    submit(QStringLiteral("low"), http, -5);
    submit(QStringLiteral("high"), http, 7);
    submit(QStringLiteral("first middle"), http, 0);
    submit(QStringLiteral("second middle"), http, 0);
    submit(QStringLiteral("lowest"), http, INT_MIN);
    submit(QStringLiteral("highest"), http, INT_MAX - 1);
    {
        QFile gate(fifo); // opens once the loader has opened the other end
        ASSERT_TRUE(gate.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(done.tryAcquire(7, 20000));
    EXPECT_EQ(
        (QStringList{QStringLiteral("gate"), QStringLiteral("highest"), QStringLiteral("high"),
                     QStringLiteral("first middle"), QStringLiteral("second middle"),
                     QStringLiteral("low"), QStringLiteral("lowest")}),
        order);
}

// A ticket that goes away takes its handler with it: nothing runs after the
// destructor, even though the transfer was still on its way.
TEST_F(LoaderTest, ADetachedTicketHearsNothingMore)
{
    writeFile(dir.filePath(QStringLiteral("big.bin")), pattern(4 << 20));
    std::atomic<int> calls{0};
    {
        io::Request r;
        r.location = server.url(QStringLiteral("/big.bin"));
        io::Ticket ticket = loader().submit(r, [&](int, io::Part) { ++calls; });
    }
    const int afterDetach = calls.load();
    // The loader still works, and the next read is answered after anything
    // that could still have been queued for the dropped one.
    EXPECT_EQ(data, bytesOf(read(loader(), server.url(QStringLiteral("/data.bin")))[0]));
    EXPECT_EQ(afterDetach, calls.load());
    EXPECT_LE(afterDetach, 1);
}

// One file in a folder with a name outside ASCII, reached on disk, over http
// with the name raw or percent-encoded, and with the scheme in any case; a
// literal "%" and an escaped escape name the files they spell, never another.
TEST_F(LoaderTest, NamesOutsideAsciiReachTheSameFile)
{
    const QByteArray model = pattern(3000);
    const QByteArray photo = pattern(1234).toBase64();
    const QByteArray percent = "a file whose name holds a percent sign";
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("H\u00f6he")));
    writeFile(dir.filePath(QStringLiteral("H\u00f6he/mod\u00e8le.vtn")), model);
    writeFile(dir.filePath(QStringLiteral("H\u00f6he/photo 1.jpg")), photo);
    writeFile(dir.filePath(QStringLiteral("100%.bin")), percent);
    NginxServer tls;
    const bool haveTls =
        tls.start(dir.path(), NginxServer::Scheme::Https) && tls.trustCertificate();
    const QString port = QString::number(server.port());
    struct Case
    {
        QString location;
        QByteArray expected;
    };
    std::vector<Case> cases = {
        {dir.filePath(QStringLiteral("H\u00f6he/mod\u00e8le.vtn")), model},
        {server.url(QStringLiteral("/H\u00f6he/mod\u00e8le.vtn")), model},
        {server.url(QStringLiteral("/H%C3%B6he/mod%C3%A8le.vtn")), model},
        {server.url(QStringLiteral("/H\u00f6he/mod%C3%A8le.vtn")), model},
        {QStringLiteral("HTTP://127.0.0.1:%1/H\u00f6he/mod\u00e8le.vtn").arg(port), model},
        {QStringLiteral("hTtP://127.0.0.1:%1/H%C3%B6he/mod%C3%A8le.vtn").arg(port), model},
        {dir.filePath(QStringLiteral("H\u00f6he/photo 1.jpg")), photo},
        {server.url(QStringLiteral("/H\u00f6he/photo 1.jpg")), photo},
        {server.url(QStringLiteral("/H%C3%B6he/photo%201.jpg")), photo},
        {server.url(QStringLiteral("/100%.bin")), percent},
        {server.url(QStringLiteral("/100%25.bin")), percent},
        // Escapes of escapes name files called "%C3..." literally: none here.
        {server.url(QStringLiteral("/H%25C3%25B6he/mod%25C3%25A8le.vtn")), QByteArray()},
        {dir.filePath(QStringLiteral("H%C3%B6he/mod%C3%A8le.vtn")), QByteArray()},
    };
    if (haveTls) {
        const QString tlsPort = QString::number(tls.port());
        cases.push_back(
            {QStringLiteral("Https://127.0.0.1:%1/H\u00f6he/mod\u00e8le.vtn").arg(tlsPort), model});
        cases.push_back(
            {QStringLiteral("HTTPS://127.0.0.1:%1/H%C3%B6he/photo%201.jpg").arg(tlsPort), photo});
    } else {
        ADD_FAILURE() << "no https server: " << tls.errorText().toStdString();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location.toStdString());
        const std::vector<io::Part> whole = read(loader(), c.location);
        EXPECT_EQ(c.expected, bytesOf(whole[0])) << whole[0].reason.toStdString();
        if (c.expected.isEmpty()) {
            EXPECT_EQ(io::Failure::Permanent, whole[0].failure);
            continue;
        }
        const std::vector<io::Part> range = read(loader(), c.location, {{5, 20}});
        EXPECT_EQ(c.expected.mid(5, 20), bytesOf(range[0])) << range[0].reason.toStdString();
    }
}

} // namespace
