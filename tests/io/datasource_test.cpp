// Dataset sources against real files and a real nginx on 127.0.0.1.
#include "io/mdatasource.h"
#include "nginxserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

// Also checks that every byte was written, so a short write fails here rather than later in a
// content comparison.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(bytes.size(), f.write(bytes));
}

// Everything a source announced during one read.
struct Recorder
{
    // The loaded handler owns the buffer it receives and frees it with delete[], keeping a copy;
    // loadedCount counts every emission, so a duplicate loaded() shows up as 2, and each error is
    // kept as "title: body".
    explicit Recorder(MDataSource* source)
    {
        QObject::connect(source, &MDataSource::loaded, [this](char* mem, int size) {
            ++loadedCount;
            loadedNull = mem == nullptr;
            bytes = mem ? QByteArray(mem, size) : QByteArray();
            this->size = size;
            delete[] mem;
        });
        QObject::connect(source, &MDataSource::error, [this](const QString& t, const QString& b) {
            errors << t + QStringLiteral(": ") + b;
        });
    }
    // Runs the event loop until something arrived, then a little longer so
    // that a second, unwanted signal would be seen too.
    void wait()
    {
        QElapsedTimer t;
        t.start();
        // The first phase waits up to 20 s for either a loaded() or an error() signal.
        while (loadedCount == 0 && errors.isEmpty() && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        t.restart();
        // The second phase processes 100 ms more of events, during which a late second signal
        // would still be recorded.
        while (t.elapsed() < 100)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    int loadedCount = 0;
    bool loadedNull = false;
    QByteArray bytes;
    // -1 shows that loaded() never reported a size.
    int size = -1;
    QStringList errors;
};

// Deterministic bytes with a different value at nearby offsets. seed + 7i alone would repeat every
// 256 bytes; the i >> 9 term shifts the sequence every 512 bytes, so byte 512 is seed + 3584 + 1 ≡
// seed + 1 rather than seed, and a chunk delivered at the wrong offset changes the content.
QByteArray pattern(char seed, int size)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char(seed + i * 7 + (i >> 9));
    return b;
}

class HttpSourceTest : public ::testing::Test
{
protected:
    // The served files are a small index, an empty file and two 3 MiB files (3 << 20 = 3145728
    // bytes) that differ only in seed; nginx is started only after they are written.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        writeFile(dir.filePath(QStringLiteral("index.vsx")), "<scene/>");
        writeFile(dir.filePath(QStringLiteral("empty.txt")), QByteArray());
        writeFile(dir.filePath(QStringLiteral("a.bin")), pattern('a', 3 << 20));
        writeFile(dir.filePath(QStringLiteral("b.bin")), pattern('b', 3 << 20));
        ASSERT_TRUE(server.start(dir.path())) << server.errorText().toStdString();
    }

    QTemporaryDir dir;
    NginxServer server;
};

} // namespace

TEST(FileSource, BasePathAndExistence)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("real/sub")));
    writeFile(dir.filePath(QStringLiteral("real/sub/index.vsx")), "<scene/>");
    ASSERT_TRUE(
        QFile::link(dir.filePath(QStringLiteral("real")), dir.filePath(QStringLiteral("link"))));
    // canonicalPath resolves the link, so the expected base path is the real directory holding the
    // file.
    const QString canonical = QDir(dir.filePath(QStringLiteral("real/sub"))).canonicalPath();

    MFileSource viaLink(dir.filePath(QStringLiteral("link/sub/../sub/./index.vsx")));
    EXPECT_TRUE(viaLink.exists());
    // A path reached through a symlink, "..", and "." must still give the canonical folder as its
    // base path.
    EXPECT_EQ(canonical, viaLink.basePath());

    MFileSource missing(dir.filePath(QStringLiteral("real/none.vsx")));
    EXPECT_FALSE(missing.exists());
    EXPECT_EQ(QString(), missing.basePath());

    MFileSource directory(dir.filePath(QStringLiteral("real")));
    // A directory does not count as an existing source.
    EXPECT_FALSE(directory.exists());
}

TEST(FileSource, Reads)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray content = pattern('x', 100000);
    writeFile(dir.filePath(QStringLiteral("f.bin")), content);
    writeFile(dir.filePath(QStringLiteral("empty")), QByteArray());

    {
        MFileSource s(dir.filePath(QStringLiteral("f.bin")));
        Recorder r(&s);
        s.load(); // synchronous: loaded() before returning
        EXPECT_EQ(1, r.loadedCount);
        EXPECT_EQ(content, r.bytes);
        EXPECT_TRUE(r.errors.isEmpty());
        int size = -1;
        // loadBlocking hands back a new[] buffer that the caller owns, hence unique_ptr<char[]>.
        std::unique_ptr<char[]> b(s.loadBlocking(&size));
        ASSERT_EQ(content.size(), size);
        EXPECT_EQ(content, QByteArray(b.get(), size));
    }
    {
        MFileSource s(dir.filePath(QStringLiteral("empty")));
        Recorder r(&s);
        s.load();
        EXPECT_EQ(1, r.loadedCount);
        // An empty file yields a non-null buffer of length 0, which is how it differs from a
        // missing file.
        EXPECT_FALSE(r.loadedNull) << "an empty file gives a buffer of length 0";
        EXPECT_EQ(0, r.size);
    }
    {
        // A missing file still emits loaded() exactly once, with a null buffer, size 0 and no
        // error signal.
        MFileSource s(dir.filePath(QStringLiteral("missing")));
        Recorder r(&s);
        s.load();
        EXPECT_EQ(1, r.loadedCount);
        EXPECT_TRUE(r.loadedNull);
        EXPECT_EQ(0, r.size);
        EXPECT_TRUE(r.errors.isEmpty());
        int size = -1;
        EXPECT_EQ(nullptr, s.loadBlocking(&size));
        EXPECT_EQ(0, size);
    }
    // This needs /proc, and it is skipped for root, which could read the file whatever its
    // permissions.
    if (QFile::exists(QStringLiteral("/proc/self/status")) && getuid() != 0) {
        // An unreadable file is a failure, not a buffer of garbage.
        const QString locked = dir.filePath(QStringLiteral("locked"));
        writeFile(locked, "secret");
        // Only WriteOwner is left, so the owner can no longer read the file.
        QFile::setPermissions(locked, QFileDevice::WriteOwner);
        MFileSource s(locked);
        int size = -1;
        EXPECT_EQ(nullptr, s.loadBlocking(&size));
        EXPECT_EQ(0, size);
    }
}

// Kernel attribute files state a size of a whole page and hold a few bytes:
// a real short read. Both reads must fail rather than hand out a buffer of
// the stated size with garbage in its tail.
TEST(FileSource, ShortReadIsAFailure)
{
    QString path;
    for (const char* candidate :
         {"/sys/kernel/mm/transparent_hugepage/enabled",
          "/sys/kernel/mm/transparent_hugepage/defrag", "/sys/power/state"}) {
        QFile f{QString::fromLatin1(candidate)};
        // f.size() is the size the file states; a candidate qualifies only when that size is
        // positive and a full read returns fewer bytes.
        if (f.size() > 0 && f.open(QIODevice::ReadOnly) && f.readAll().size() < f.size()) {
            path = QLatin1String(candidate);
            break;
        }
    }
    if (path.isEmpty())
        GTEST_SKIP() << "no file here states more bytes than it holds";
    MFileSource s(path);
    Recorder r(&s);
    s.load();
    EXPECT_EQ(1, r.loadedCount);
    EXPECT_TRUE(r.loadedNull);
    EXPECT_EQ(0, r.size);
    int size = -1;
    EXPECT_EQ(nullptr, s.loadBlocking(&size));
    EXPECT_EQ(0, size);
}

TEST(HttpSource, BasePathCutsAtTheLastSlash)
{
    // No server runs at this address, yet basePath is computed and exists() reports true.
    MHttpSource s(QStringLiteral("http://host:8080/dir/sub/index.vsx"));
    EXPECT_EQ(QStringLiteral("http://host:8080/dir/sub"), s.basePath());
    EXPECT_TRUE(s.exists());
}

TEST_F(HttpSourceTest, AsynchronousReads)
{
    struct Case
    {
        const char* name;
        QString path;
        int loaded;
        QByteArray bytes;
        QStringList errors;
    };
    // The expected error texts embed the full URL, so they are built from server.url().
    const QString notFound = server.url(QStringLiteral("/missing.vsx"));
    const QString empty = server.url(QStringLiteral("/empty.txt"));
    // A 404 gives one error and no loaded(); an empty reply gives an error and then loaded() with
    // size 0. Errors are matched by prefix only, so anything appended after the prefix is ignored.
    const Case cases[] = {
        {"200", QStringLiteral("/index.vsx"), 1, "<scene/>", {}},
        {"large body", QStringLiteral("/a.bin"), 1, pattern('a', 3 << 20), {}},
        {"404: one error, no loaded()",
         QStringLiteral("/missing.vsx"),
         0,
         QByteArray(),
         {QStringLiteral("Http connection error: Error while loading data from %1:\n")
              .arg(notFound)}},
        {"empty reply: an error, then loaded() with size 0",
         QStringLiteral("/empty.txt"),
         1,
         QByteArray(),
         {QStringLiteral("Http connection error: Unexpected empty reply from: %1").arg(empty)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MHttpSource s(server.url(c.path));
        Recorder r(&s);
        s.load();
        r.wait();
        EXPECT_EQ(c.loaded, r.loadedCount);
        EXPECT_EQ(c.bytes, r.bytes);
        // On a count mismatch the ASSERT ends the whole test, so later cases are not run.
        ASSERT_EQ(c.errors.size(), r.errors.size())
            << r.errors.join(QLatin1Char('|')).toStdString();
        for (int i = 0; i < c.errors.size(); ++i)
            EXPECT_TRUE(r.errors[i].startsWith(c.errors[i])) << r.errors[i].toStdString();
    }
}

TEST_F(HttpSourceTest, SimultaneousSourcesGetTheirOwnReplies)
{
    MHttpSource a(server.url(QStringLiteral("/a.bin")));
    MHttpSource b(server.url(QStringLiteral("/b.bin")));
    Recorder ra(&a), rb(&b);
    // Both loads start before either wait, so the two replies are in flight together and each
    // recorder must receive only its own body.
    a.load();
    b.load();
    ra.wait();
    rb.wait();
    EXPECT_EQ(1, ra.loadedCount);
    EXPECT_EQ(1, rb.loadedCount);
    EXPECT_EQ(pattern('a', 3 << 20), ra.bytes);
    EXPECT_EQ(pattern('b', 3 << 20), rb.bytes);
}

TEST_F(HttpSourceTest, DroppingASourceMidReadCancelsIt)
{
    // The user opens another dataset while an index is still arriving: the
    // old source goes, and its reply must neither reach it nor linger.
    int delivered = 0;
    // Large enough that the transfer is still running when the source goes,
    // whatever the machine's load (the reply is read on Qt's own thread).
    writeFile(dir.filePath(QStringLiteral("big.bin")), pattern('c', 64 << 20));
    {
        // The source is destroyed at the end of this scope while its 64 MiB reply is still
        // arriving.
        MHttpSource s(server.url(QStringLiteral("/big.bin")));
        QObject::connect(&s, &MDataSource::loaded, [&](char* mem, int) {
            ++delivered;
            delete[] mem;
        });
        QObject::connect(&s, &MDataSource::error, [&] { ++delivered; });
        s.load();
        // A single pass of events lets the request start before the source is destroyed.
        QCoreApplication::processEvents();
    }
    QElapsedTimer t;
    t.start();
    // 300 ms of event processing after the source is gone gives any stray reply time to arrive and
    // be counted.
    while (t.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(0, delivered);
    // The manager is still fine for the next source.
    MHttpSource next(server.url(QStringLiteral("/index.vsx")));
    Recorder r(&next);
    next.load();
    r.wait();
    EXPECT_EQ(QByteArray("<scene/>"), r.bytes);
}

TEST_F(HttpSourceTest, BlockingReads)
{
    {
        MHttpSource s(server.url(QStringLiteral("/index.vsx")));
        Recorder r(&s);
        int size = -1;
        // A blocking read returns the bytes directly and emits no loaded(); the Recorder is there
        // to confirm that.
        std::unique_ptr<char[]> b(s.loadBlocking(&size));
        EXPECT_EQ(QByteArray("<scene/>"), QByteArray(b.get(), size));
        EXPECT_EQ(0, r.loadedCount) << "the caller owns the bytes";
        // The same source can read again.
        b.reset(s.loadBlocking(&size));
        EXPECT_EQ(QByteArray("<scene/>"), QByteArray(b.get(), size));
    }
    {
        MHttpSource s(server.url(QStringLiteral("/missing.vsx")));
        Recorder r(&s);
        int size = -1;
        // A 404 on a blocking read gives null and size 0 and still emits exactly one error signal.
        EXPECT_EQ(nullptr, s.loadBlocking(&size));
        EXPECT_EQ(0, size);
        EXPECT_EQ(1, r.errors.size());
    }
    {
        // Nothing listens on the port any more: asked again while the
        // policy lets it wait, then a failure, not a hang.
        const QString url = server.url(QStringLiteral("/index.vsx"));
        server.stop();
        // The retry policy is a process-wide default, so it is saved, shortened to 1 s for this
        // read, and restored before any ASSERT that could end the test with it still shortened.
        const io::RetryPolicy before = io::Loader::defaultRetryPolicy();
        io::RetryPolicy briefly;
        briefly.giveUpAfterMs = 1000;
        io::Loader::setDefaultRetryPolicy(briefly);
        MHttpSource s(url);
        Recorder r(&s);
        int size = -1;
        EXPECT_EQ(nullptr, s.loadBlocking(&size));
        io::Loader::setDefaultRetryPolicy(before);
        EXPECT_EQ(0, size);
        ASSERT_EQ(1, r.errors.size());
        // The error must show that the read gave up after waiting, not that it failed at once.
        EXPECT_TRUE(r.errors[0].contains(QStringLiteral("has not answered for")))
            << r.errors[0].toStdString();
    }
}

TEST_F(HttpSourceTest, BlockingReadsOnTwoThreadsAtOnce)
{
    struct Result
    {
        QByteArray bytes;
        int size = -1;
    };
    Result results[2];
    const char* paths[2] = {"/a.bin", "/b.bin"};
    // The threads are recreated each round; reset() destroys the previous QThread, which has
    // finished because wait() returned true.
    std::unique_ptr<QThread> threads[2];
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2; ++i) {
            const QString url = server.url(QLatin1String(paths[i]));
            // Each thread writes only its own Result, and the main thread reads it only after
            // wait() has returned.
            Result* out = &results[i];
            threads[i].reset(QThread::create([url, out] {
                // Several reads per thread, so both threads are inside a
                // blocking read at the same time.
                for (int n = 0; n < 3; ++n) {
                    MHttpSource s(url);
                    int size = -1;
                    std::unique_ptr<char[]> b(s.loadBlocking(&size));
                    out->size = size;
                    out->bytes = b ? QByteArray(b.get(), size) : QByteArray();
                    // A thread stops at the first read of the wrong size, so its Result keeps the
                    // failing value for the checks below.
                    if (out->bytes.size() != 3 << 20)
                        return;
                }
            }));
        }
        threads[0]->start();
        threads[1]->start();
        ASSERT_TRUE(threads[0]->wait(60000));
        ASSERT_TRUE(threads[1]->wait(60000));
        EXPECT_EQ(pattern('a', 3 << 20), results[0].bytes);
        EXPECT_EQ(pattern('b', 3 << 20), results[1].bytes);
    }
}

TEST(HttpsSource, ReadsOverTlsOnceTheCertificateIsTrusted)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeFile(dir.filePath(QStringLiteral("index.vsx")), "<scene/>");
    writeFile(dir.filePath(QStringLiteral("a.bin")), pattern('a', 3 << 20));
    {
        // A certificate nobody vouches for is a failure the user hears of.
        // (A server of its own: the network manager remembers a host whose
        // handshake failed.)
        NginxServer untrusted;
        ASSERT_TRUE(untrusted.start(dir.path(), NginxServer::Scheme::Https))
            << untrusted.errorText().toStdString();
        MHttpSource s(untrusted.url(QStringLiteral("/index.vsx")));
        Recorder r(&s);
        s.load();
        r.wait();
        EXPECT_EQ(0, r.loadedCount);
        ASSERT_EQ(1, r.errors.size());
        // Only the presence of "SSL" is checked, not the rest of the message.
        EXPECT_TRUE(r.errors[0].contains(QLatin1String("SSL"))) << r.errors[0].toStdString();
    }
    NginxServer server;
    ASSERT_TRUE(server.start(dir.path(), NginxServer::Scheme::Https))
        << server.errorText().toStdString();
    ASSERT_TRUE(server.url(QStringLiteral("/x")).startsWith(QLatin1String("https://")));
    // The certificate is trusted only after the server is running, and reads from here on must
    // succeed.
    ASSERT_TRUE(server.trustCertificate());
    {
        MHttpSource s(server.url(QStringLiteral("/index.vsx")));
        // The base path is the server's root URL, the same as server.url() with an empty path.
        EXPECT_EQ(server.url(QString()), s.basePath());
        Recorder r(&s);
        s.load();
        r.wait();
        EXPECT_EQ(QByteArray("<scene/>"), r.bytes);
        EXPECT_TRUE(r.errors.isEmpty()) << r.errors.join(QLatin1Char('|')).toStdString();
    }
    // Blocking reads run on worker threads with managers of their own: the
    // trusted certificate must reach them too.
    QByteArray got;
    // got is written by the worker thread and read only after wait() has returned.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        MHttpSource s(server.url(QStringLiteral("/a.bin")));
        int size = -1;
        std::unique_ptr<char[]> b(s.loadBlocking(&size));
        got = b ? QByteArray(b.get(), size) : QByteArray();
    }));
    thread->start();
    ASSERT_TRUE(thread->wait(60000));
    EXPECT_EQ(pattern('a', 3 << 20), got);
}

TEST(HttpsSource, CertificatesNamedByTheEnvironmentAreTrusted)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeFile(dir.filePath(QStringLiteral("index.vsx")), "<scene/>");
    NginxServer server;
    ASSERT_TRUE(server.start(dir.path(), NginxServer::Scheme::Https))
        << server.errorText().toStdString();
    // The variable holds colon-separated certificate paths; the missing file is skipped, so the
    // call returns 1, for the server's certificate alone.
    qputenv("VISTREL_CA_CERTIFICATES", (dir.filePath(QStringLiteral("missing.pem")) +
                                        QLatin1Char(':') + server.certificateFile())
                                           .toLocal8Bit());
    EXPECT_EQ(1, trustCertificatesFromEnvironment());
    qunsetenv("VISTREL_CA_CERTIFICATES");
    // With the variable unset nothing new is trusted, yet the read below succeeds, so the
    // certificate trusted earlier remains in effect.
    EXPECT_EQ(0, trustCertificatesFromEnvironment());
    MHttpSource s(server.url(QStringLiteral("/index.vsx")));
    int size = -1;
    std::unique_ptr<char[]> b(s.loadBlocking(&size));
    EXPECT_EQ(QByteArray("<scene/>"), b ? QByteArray(b.get(), size) : QByteArray());
}
