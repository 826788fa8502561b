// HTTP range reads against a real nginx on 127.0.0.1: the exact Range header,
// the checks of every reply, errors naming the URL, aborts, shutdown, and a
// whole model read over HTTP.
#include "delayproxy.h"
#include "io/datasource.h"
#include "io/networksource.h"
#include "multires/patchfetcher.h"
#include "multires/vortan.h"
#include "nginxserver.h"
#include "vtnwriter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Debug messages from every thread, in order.
QMutex messagesLock;
QStringList messages;
void collect(QtMsgType, const QMessageLogContext&, const QString& text)
{
    QMutexLocker lock(&messagesLock);
    messages << text;
}
QStringList takeMessages()
{
    QMutexLocker lock(&messagesLock);
    QStringList out = messages;
    messages.clear();
    return out;
}

QByteArray pattern(int size)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + i / 251) & 0xff);
    return b;
}

class NetworkSourceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        data = pattern(10000);
        write("data.bin", data);
        previous = qInstallMessageHandler(collect);
        takeMessages();
    }
    void TearDown() override { qInstallMessageHandler(previous); }

    void write(const char* name, const QByteArray& bytes)
    {
        QFile f(dir.filePath(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(bytes.size(), f.write(bytes));
    }
    void serve(const NginxOptions& options = {})
    {
        if (!server.start(dir.path(), options))
            GTEST_SKIP() << server.errorText().toStdString();
    }
    std::string url(const char* path) const
    {
        return server.url(QLatin1String(path)).toStdString();
    }
    // The bytes of a fetch, freed; empty for null.
    QByteArray fetch(vor::NetworkSource& n, const std::string& u, uint64_t offset, uint64_t size)
    {
        uint8_t* mem = n.fetch(u, offset, size);
        if (!mem)
            return QByteArray();
        QByteArray out(reinterpret_cast<const char*>(mem), qsizetype(size));
        delete[] mem;
        return out;
    }

    QTemporaryDir dir;
    QByteArray data;
    NginxServer server;
    QtMessageHandler previous = nullptr;
};

TEST_F(NetworkSourceTest, SendsTheExactRangeAndChecksTheReply)
{
    serve(NginxOptions{false, 0, true});
    vor::NetworkSource network;
    EXPECT_EQ(data.mid(1000, 36), fetch(network, url("/data.bin"), 1000, 36));
    EXPECT_EQ(data.right(1), fetch(network, url("/data.bin"), 9999, 1));
    EXPECT_EQ(data, fetch(network, url("/data.bin"), 0, 10000));
    EXPECT_EQ(QStringList(), takeMessages());
    EXPECT_EQ(QStringLiteral("/data.bin bytes=1000-1035 206\n"
                             "/data.bin bytes=9999-9999 206\n"
                             "/data.bin bytes=0-9999 206\n"),
              server.accessLog());
    EXPECT_EQ(0, network.inFlight());
}

TEST_F(NetworkSourceTest, HttpSourceReadsThroughTheNetworkThread)
{
    serve();
    vor::NetworkSource network;
    vor::HttpSource source(url("/data.bin"), &network);
    EXPECT_TRUE(source.open(true));
    uint8_t* mem = source.get(5000, 100);
    ASSERT_NE(nullptr, mem);
    EXPECT_EQ(0, std::memcmp(mem, data.constData() + 5000, 100));
    source.drop(mem, 5000, 100, false);
    EXPECT_EQ(nullptr, source.get(0, 0));
}

// Ranges that do not fit the file: wholly outside (416 from the server) or
// partly (the server shortens the range; the read must not pass as whole).
TEST_F(NetworkSourceTest, RangesBeyondTheEndFail)
{
    serve();
    vor::NetworkSource network;
    const std::string u = url("/data.bin");
    const QString q = QString::fromStdString(u);
    EXPECT_EQ(QByteArray(), fetch(network, u, 9990, 20));
    EXPECT_EQ(QStringList{QStringLiteral("Could not load data from: %1\n"
                                         "\"the server sent \"bytes 9990-9999/10000\" for bytes "
                                         "9990-10009\"")
                              .arg(q)},
              takeMessages());
    EXPECT_EQ(QByteArray(), fetch(network, u, 20000, 10));
    const QStringList m = takeMessages();
    ASSERT_EQ(1, m.size());
    EXPECT_TRUE(m[0].startsWith(QStringLiteral("Could not load data from: %1\n\"").arg(q)))
        << m[0].toStdString();
    EXPECT_TRUE(m[0].contains(QStringLiteral("Range Not Satisfiable"))) << m[0].toStdString();
}

// max_ranges 0: nginx answers every range with 200 and the whole file. The
// read fails with a message and the transfer is stopped; the source stays
// usable.
TEST_F(NetworkSourceTest, AServerIgnoringRangesFailsTheRead)
{
    write("big.bin", pattern(8 << 20));
    serve(NginxOptions{true, 0, false});
    vor::NetworkSource network;
    const std::string u = url("/big.bin");
    EXPECT_EQ(QByteArray(), fetch(network, u, 1000, 36));
    EXPECT_EQ(QStringList{QStringLiteral("Could not load data from: %1\n"
                                         "\"the server does not serve byte ranges (status 200)\"")
                              .arg(QString::fromStdString(u))},
              takeMessages());
    EXPECT_EQ(0, network.inFlight());
    EXPECT_EQ(QByteArray(), fetch(network, url("/data.bin"), 0, 10));
    EXPECT_EQ(1, takeMessages().size());
}

TEST_F(NetworkSourceTest, NotFoundNamesTheUrlAndTheNextReadWorks)
{
    serve();
    vor::NetworkSource network;
    const std::string missing = url("/missing.vtn");
    EXPECT_EQ(QByteArray(), fetch(network, missing, 0, 96));
    const QStringList m = takeMessages();
    ASSERT_EQ(1, m.size());
    EXPECT_TRUE(m[0].startsWith(
        QStringLiteral("Could not load data from: %1\n\"").arg(QString::fromStdString(missing))))
        << m[0].toStdString();
    EXPECT_TRUE(m[0].contains(QStringLiteral("Not Found"))) << m[0].toStdString();
    EXPECT_EQ(data.mid(0, 96), fetch(network, url("/data.bin"), 0, 96));
    EXPECT_EQ(QStringList(), takeMessages());
}

// Nothing listens on the port: http and https alike fail with a message
// naming the URL.
TEST_F(NetworkSourceTest, ConnectionRefusedNamesTheUrl)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const int port = probe.serverPort();
    probe.close();
    vor::NetworkSource network;
    network.loader().setRetryPolicy(io::RetryPolicy::never());
    for (const char* scheme : {"http", "https"}) {
        const QString u =
            QStringLiteral("%1://127.0.0.1:%2/model.vtn").arg(QLatin1String(scheme)).arg(port);
        EXPECT_EQ(QByteArray(), fetch(network, u.toStdString(), 0, 96));
        const QStringList m = takeMessages();
        ASSERT_EQ(1, m.size()) << scheme;
        EXPECT_EQ(QStringLiteral("Could not load data from: %1\n\"Connection refused\"").arg(u),
                  m[0]);
    }
}

// A server that accepts the connection and never answers: the transfer
// gives up after the stall time-out with a message naming the URL.
TEST_F(NetworkSourceTest, StalledServerTimesOut)
{
    QTcpServer silent; // the kernel completes the handshake; nobody answers
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const QString u = QStringLiteral("http://127.0.0.1:%1/model.vtn").arg(silent.serverPort());
    vor::NetworkSource network(300);
    network.loader().setRetryPolicy(io::RetryPolicy::never());
    EXPECT_EQ(QByteArray(), fetch(network, u.toStdString(), 0, 96));
    EXPECT_EQ(QStringList{QStringLiteral("Could not load data from: %1\n\"no data arrived for 300 "
                                         "ms\"")
                              .arg(u)},
              takeMessages());
    EXPECT_EQ(0, network.inFlight());
}

// Waits until `n` transfers are in flight.
bool waitInFlight(const vor::NetworkSource& network, int n)
{
    QElapsedTimer t;
    t.start();
    while (network.inFlight() < n && t.elapsed() < 20000)
        QThread::msleep(5);
    return network.inFlight() >= n;
}

// Two large transfers crawl at 64 KiB/s; an abort ends both at once: both
// requesters get null, nothing is reported, nothing stays in flight, and the
// next read works.
TEST_F(NetworkSourceTest, AbortEndsEveryTransferSilently)
{
    write("big.bin", pattern(8 << 20));
    serve(NginxOptions{false, 65536, false});
    vor::NetworkSource network;
    const std::string u = url("/big.bin");
    uint8_t* results[2] = {reinterpret_cast<uint8_t*>(1), reinterpret_cast<uint8_t*>(1)};
    std::thread a([&] { results[0] = network.fetch(u, 0, 4 << 20); });
    std::thread b([&] { results[1] = network.fetch(u, 4 << 20, 4 << 20); });
    ASSERT_TRUE(waitInFlight(network, 2));
    emit network.abortRequested();
    a.join();
    b.join();
    EXPECT_EQ(nullptr, results[0]);
    EXPECT_EQ(nullptr, results[1]);
    EXPECT_EQ(0, network.inFlight());
    EXPECT_EQ(QStringList(), takeMessages());
    EXPECT_EQ(data.mid(10, 10), fetch(network, url("/data.bin"), 10, 10));
}

// Destroying the network thread while a requester waits gives it null, and
// a fetch after that returns null at once instead of waiting for ever.
TEST_F(NetworkSourceTest, ShutdownReleasesWaitingRequesters)
{
    write("big.bin", pattern(8 << 20));
    serve(NginxOptions{false, 65536, false});
    auto network = std::make_unique<vor::NetworkSource>();
    uint8_t* result = reinterpret_cast<uint8_t*>(1);
    std::thread a([&] { result = network->fetch(url("/big.bin"), 0, 4 << 20); });
    ASSERT_TRUE(waitInFlight(*network, 1));
    network.reset();
    a.join();
    EXPECT_EQ(nullptr, result);
    EXPECT_EQ(QStringList(), takeMessages());
}

// Several threads reading at once: replies are matched to their requests
// whatever order they arrive in.
TEST_F(NetworkSourceTest, ConcurrentRequesters)
{
    serve();
    vor::NetworkSource network;
    const std::string u = url("/data.bin");
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            for (int i = 0; i < 25; ++i) {
                const uint64_t offset = uint64_t(k * 2000 + i * 37);
                const uint32_t size = uint32_t(1 + (k * 97 + i * 13) % 500);
                uint8_t* mem = network.fetch(u, offset, size);
                if (!mem || std::memcmp(mem, data.constData() + offset, size) != 0)
                    ++wrong[size_t(k)];
                delete[] mem;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), wrong);
    EXPECT_EQ(QStringList(), takeMessages());
}

// A whole model over HTTP, through the name's prefix, with the index loaded
// on the loader thread and every patch compared with the file's bytes.
TEST_F(NetworkSourceTest, ModelOverHttp)
{
    const vtntest::TestVtn t = vtntest::twoLevels();
    const QByteArray file = t.write();
    write("model.vtn", file);
    serve(NginxOptions{false, 0, true});
    vor::NetworkSource network;
    vor::Vortan v(&network);
    ASSERT_TRUE(v.open(url("/model.vtn"), true));
    EXPECT_NE(nullptr, dynamic_cast<vor::HttpSource*>(v.source.get()));
    ASSERT_TRUE(v.waitForIndex()) << v.error();
    ASSERT_EQ(6u, v.patches.size());
    for (uint32_t i = 0; i < 6; ++i) {
        vor::Patch p = v.loadPatch(i);
        ASSERT_TRUE(p.ok()) << p.error;
        EXPECT_EQ(0, std::memcmp(p.mem, t.patchData[i].constData(), p.size));
        v.freePatch(p);
    }
    // The first read asks for a generous prefix; this file is shorter, so
    // that one request brings the index and every patch.
    const QStringList log = server.accessLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(1, log.size());
    EXPECT_EQ(QStringLiteral("/model.vtn bytes=0-%1 206").arg(vor::Vortan::kPrefixBytes - 1),
              log[0]);
    EXPECT_EQ(QStringList(), takeMessages());
}

// A model whose header cannot be fetched: open succeeds (no connection is
// made), the index fails, and the network thread's message names the URL.
TEST_F(NetworkSourceTest, MissingModelOverHttp)
{
    serve();
    vor::Vortan v; // makes its own network thread
    const std::string u = url("/none.vtn");
    ASSERT_TRUE(v.open(u, false));
    EXPECT_FALSE(v.isLoaded());
    EXPECT_EQ("the 96-byte header could not be read", v.error());
    const QStringList m = takeMessages();
    ASSERT_EQ(1, m.size());
    EXPECT_TRUE(
        m[0].startsWith(QStringLiteral("Could not load data from: ") + QString::fromStdString(u)));
}

// Patches read ahead stay within the room the cache gives: with none only
// the wanted patch is read, with some the look-ahead fills it and no more;
// cancelling frees everything read ahead; patches inside the first read come
// without a request.
TEST_F(NetworkSourceTest, ReadingAheadStaysWithinTheRoom)
{
#if defined(__SANITIZE_THREAD__)
    // The decoders run on a QThreadPool, whose hand-overs happen inside Qt
    // Core, which this program tells the thread sanitizer to look away from;
    // here that also hides the test thread's own locking of the fetcher
    // (every access it reports is made under the fetcher's mutex). The
    // fetcher's behaviour is checked in the other builds.
    GTEST_SKIP() << "the thread sanitizer cannot follow the decoding pool here";
#endif
    vtntest::TestVtn t;
    const uint32_t count = 40;
    t.nodes = {vtntest::TestNode{4, 0, count}, vtntest::TestNode{0, count, count}};
    for (uint32_t i = 0; i < count; ++i) {
        t.links.push_back({1, i});
        vtntest::RawPatch p;
        p.nvert = 1000;
        p.nface = 2;
        p.offset = float(i);
        p.triangles = {0, 1, 2, 2, 3, 999};
        t.patchData.push_back(vtntest::rawPatch(p, t.vertex, t.face));
    }
    write("many.vtn", t.write());
    serve(NginxOptions{false, 0, true});
    vor::NetworkSource network;
    vor::Vortan v(&network);
    ASSERT_TRUE(v.open(url("/many.vtn"), true));
    ASSERT_TRUE(v.waitForIndex()) << v.error();
    const uint64_t patchBytes = uint64_t(t.patchData[0].size());
    ASSERT_GT(uint64_t(t.patchData[0].size()) * count, uint64_t(vor::Vortan::kPrefixBytes));
    std::vector<vor::VorToken*> tokens;
    for (uint32_t i = 0; i < count; ++i)
        tokens.push_back(v.getToken(i));
    auto next = [&](uint32_t from, uint32_t to) {
        return std::vector<vor::VorToken*>(tokens.begin() + from, tokens.begin() + to);
    };
    auto check = [&](vor::Patch p, uint32_t i) {
        ASSERT_TRUE(p.ok()) << p.error;
        EXPECT_EQ(0, std::memcmp(p.mem, t.patchData[i].constData(), p.size)) << "patch " << i;
        v.freePatch(p);
    };
    vor::PatchFetcher fetcher;
    check(fetcher.take(tokens[39], next(20, 39), 0), 39);
    EXPECT_EQ(0u, fetcher.bytesAhead());
    EXPECT_EQ(1u, fetcher.requests());

    const uint64_t room = 3 * patchBytes + patchBytes / 2;
    check(fetcher.take(tokens[38], next(20, 38), room), 38);
    EXPECT_GT(fetcher.bytesAhead(), 0u);
    EXPECT_LE(fetcher.bytesAhead(), room);
    // What was read ahead is taken without another request.
    QThread::msleep(300);
    const uint64_t sent = fetcher.requests();
    check(fetcher.take(tokens[20], next(21, 23), room), 20);
    EXPECT_EQ(sent, fetcher.requests());
    EXPECT_LE(fetcher.bytesAhead(), room);

    fetcher.cancelAll();
    EXPECT_EQ(0u, fetcher.bytesAhead());
    // Right after a cancel nothing is read (a pausing worker gets out).
    EXPECT_FALSE(fetcher.take(tokens[1], {}, 0).ok());
    QThread::msleep(vor::PatchFetcher::cancelGraceMs + 50);
    const uint64_t before = fetcher.requests();
    check(fetcher.take(tokens[1], {}, 0), 1); // inside the first read
    EXPECT_EQ(before, fetcher.requests());
    EXPECT_EQ(QStringList(), takeMessages());
}

// A model of `count` patches of about 12 KB each, laid out one after the
// other: more than the first read holds.
QByteArray manyPatches(uint32_t count, vtntest::TestVtn& t)
{
    t.nodes = {vtntest::TestNode{4, 0, count}, vtntest::TestNode{0, count, count}};
    for (uint32_t i = 0; i < count; ++i) {
        t.links.push_back({1, i});
        vtntest::RawPatch p;
        p.nvert = 1000;
        p.nface = 2;
        p.offset = float(i);
        p.triangles = {0, 1, 2, 2, 3, 999};
        t.patchData.push_back(vtntest::rawPatch(p, t.vertex, t.face));
    }
    return t.write();
}

// Taking the patches in file order, each with the next two as the ones
// wanted after it: reading along brings the patches that follow in the file
// with them, so far fewer requests go out; whichever way, every patch
// arrives intact, what is ahead (in flight or decoded) never exceeds the
// room, and nothing taken is asked for again.
TEST_F(NetworkSourceTest, ReadingAlongFollowsTheFileWithinTheRoom)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot follow the decoding pool here";
#endif
    vtntest::TestVtn t;
    const uint32_t count = 90;
    write("many.vtn", manyPatches(count, t));
    serve();
    const uint64_t patchBytes = uint64_t(t.patchData[0].size());
    const uint64_t room = 10 * patchBytes + patchBytes / 2;
    struct Case
    {
        bool readAlong;
        uint64_t requests = 0, asked = 0;
    };
    Case cases[] = {{false}, {true}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.readAlong ? "reading along" : "wanted patches only");
        vor::NetworkSource network;
        vor::Vortan v(&network);
        ASSERT_TRUE(v.open(url("/many.vtn"), true));
        ASSERT_TRUE(v.waitForIndex()) << v.error();
        std::vector<vor::VorToken*> tokens;
        for (uint32_t i = 0; i < count; ++i)
            tokens.push_back(v.getToken(i));
        uint32_t first = 0;
        while (first < count && v.inFirstRead(first))
            ++first;
        ASSERT_LT(first + 40, count);
        vor::PatchFetcher::Limits limits;
        limits.readAlong = c.readAlong;
        vor::PatchFetcher fetcher(limits);
        for (uint32_t i = first; i < first + 40; ++i) {
            const std::vector<vor::VorToken*> next(tokens.begin() + i + 1,
                                                   tokens.begin() + std::min(i + 3, count));
            vor::Patch p = fetcher.take(tokens[i], next, room);
            ASSERT_TRUE(p.ok()) << "patch " << i << ": " << p.error;
            EXPECT_EQ(0, std::memcmp(p.mem, t.patchData[i].constData(), p.size)) << "patch " << i;
            EXPECT_LE(fetcher.bytesAhead(), room) << "after patch " << i;
            v.freePatch(p);
        }
        c.requests = fetcher.requests();
        c.asked = fetcher.bytesAsked();
        // Each patch taken was asked for once; beyond them at most what the
        // room holds.
        EXPECT_GE(c.asked, 40 * patchBytes);
        EXPECT_LE(c.asked, 40 * patchBytes + room);
        EXPECT_EQ(QStringList(), takeMessages());
    }
    EXPECT_LE(cases[1].requests * 2, cases[0].requests)
        << cases[1].requests << " requests reading along, " << cases[0].requests << " without";
}

// A patch the cache holds is not read along again until the cache lets go
// of it.
TEST_F(NetworkSourceTest, ReadingAlongSkipsThePatchesHeld)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot follow the decoding pool here";
#endif
    vtntest::TestVtn t;
    const uint32_t count = 60;
    write("many.vtn", manyPatches(count, t));
    serve();
    vor::NetworkSource network;
    vor::Vortan v(&network);
    ASSERT_TRUE(v.open(url("/many.vtn"), true));
    ASSERT_TRUE(v.waitForIndex()) << v.error();
    std::vector<vor::VorToken*> tokens;
    for (uint32_t i = 0; i < count; ++i)
        tokens.push_back(v.getToken(i));
    uint32_t first = 0;
    while (first < count && v.inFirstRead(first))
        ++first;
    ASSERT_LT(first + 10, count);
    const uint64_t patchBytes = uint64_t(t.patchData[0].size());
    const uint64_t room = 20 * patchBytes;
    vor::PatchFetcher fetcher;
    // Held: the patch two after the one asked for next.
    vor::Patch held = fetcher.take(tokens[first + 2], {}, room);
    ASSERT_TRUE(held.ok()) << held.error;
    QThread::msleep(200);
    vor::Patch p = fetcher.take(tokens[first], {tokens[first + 1]}, room);
    ASSERT_TRUE(p.ok()) << p.error;
    v.freePatch(p);
    const uint64_t asked = fetcher.bytesAsked();
    // With the held patch released, the next read along may bring it again;
    // while held, a take of it reads it (the cache asks only for what it
    // does not hold, so that is a fresh read, not one read along).
    QThread::msleep(200);
    const uint64_t sent = fetcher.requests();
    p = fetcher.take(tokens[first + 1], {}, room);
    ASSERT_TRUE(p.ok()) << p.error;
    v.freePatch(p);
    EXPECT_EQ(sent, fetcher.requests()) << "patch " << first + 1 << " was read along";
    p = fetcher.take(tokens[first + 2], {}, room);
    ASSERT_TRUE(p.ok()) << p.error;
    v.freePatch(p);
    EXPECT_EQ(sent + 1, fetcher.requests()) << "the held patch was read along";
    EXPECT_GE(fetcher.bytesAsked(), asked + patchBytes);
    fetcher.released(&v, first + 2);
    v.freePatch(held);
    EXPECT_EQ(QStringList(), takeMessages());
}

// Through a slow link, right after the wanted patch arrived the patches
// read ahead and along are still on their way: they count against the room
// already, and a cancel aborts every one of those transfers.
TEST_F(NetworkSourceTest, BytesInFlightCountAndCancelAbortsThem)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot follow the decoding pool here";
#endif
    vtntest::TestVtn t;
    const uint32_t count = 90;
    write("many.vtn", manyPatches(count, t));
    serve();
    DelayProxy proxy;
    DelayProxy::Options slow;
    slow.delayMs = 20;
    slow.megabitsPerSecond = 2; // about 20 patches a second
    ASSERT_TRUE(proxy.start(server.port(), slow)) << proxy.errorText().toStdString();
    vor::NetworkSource network;
    vor::Vortan v(&network);
    ASSERT_TRUE(v.open(proxy.url(QStringLiteral("/many.vtn")).toStdString(), true));
    ASSERT_TRUE(v.waitForIndex()) << v.error();
    std::vector<vor::VorToken*> tokens;
    for (uint32_t i = 0; i < count; ++i)
        tokens.push_back(v.getToken(i));
    uint32_t first = 0;
    while (first < count && v.inFirstRead(first))
        ++first;
    ASSERT_LT(first + 40, count);
    const uint64_t patchBytes = uint64_t(t.patchData[0].size());
    const uint64_t room = 30 * patchBytes;
    // Short transfers, so that the wanted patch's ends long before the rest.
    vor::PatchFetcher::Limits limits;
    limits.joinSpan = 2 * patchBytes + patchBytes / 2;
    vor::PatchFetcher fetcher(limits);
    // The model's first request goes alone (with room for no more); the
    // second carries the wanted patch, and the rest behind it.
    vor::Patch p = fetcher.take(tokens[first], {}, patchBytes);
    ASSERT_TRUE(p.ok()) << p.error;
    v.freePatch(p);
    const std::vector<vor::VorToken*> next(tokens.begin() + first + 2, tokens.begin() + first + 20);
    p = fetcher.take(tokens[first + 1], next, room);
    ASSERT_TRUE(p.ok()) << p.error;
    v.freePatch(p);
    EXPECT_EQ(2u, fetcher.requests());
    QElapsedTimer started;
    started.start();
    while (network.loader().inFlight() == 0 && started.elapsed() < 1000)
        QThread::msleep(5);
    ASSERT_GT(network.loader().inFlight(), 0) << "nothing was on its way any more";
    EXPECT_GT(fetcher.bytesAhead(), 10 * patchBytes);
    EXPECT_LE(fetcher.bytesAhead(), room);
    // Started by the loader: the proxy counts a request only when its head
    // has come through the delay.
    const int64_t requests = network.loader().transfersStarted();
    fetcher.cancelAll();
    EXPECT_EQ(0u, fetcher.bytesAhead());
    QElapsedTimer clock;
    clock.start();
    while (network.loader().inFlight() > 0 && clock.elapsed() < 5000)
        QThread::msleep(10);
    EXPECT_EQ(0, network.loader().inFlight());
    QThread::msleep(300);
    EXPECT_EQ(requests, network.loader().transfersStarted());
    EXPECT_EQ(0u, fetcher.bytesAhead());
    // Cancelled reads are not failures worth a message.
    EXPECT_EQ(QStringList(), takeMessages());
}

} // namespace
