// Loading off the GUI thread: a model of five million triangles loads while
// the event loop keeps running, reports its progress and arrives on the
// model's thread; cancelling (directly, by destroying the model, or by
// loading another) leaves no late signal; models over HTTP and HTTPS from
// nginx, with an OBJ's library and texture fetched relative to its URL.
#include "gridply.h"
#include "io/mdatasource.h"
#include "models/polymodel3d.h"
#include "nginxserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

namespace {

// 2 x 1582 x 1582 = 5 005 448 triangles.
constexpr int kGridCells = 1582;
// The same formula gives the small model in CancelledLoadsSayNothingMore its face count:
// writeGridPly(small, 2) yields 2 x 2 x 2 = 8 triangles.
constexpr int kGridFaces = 2 * kGridCells * kGridCells;

// The suite writes the big grid PLY once into a temporary directory shared by every test here and
// by PolyModelHttp, which copies it into its web root.
class PolyModelAsync : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Owned by the suite and deleted in TearDownTestSuite, so bigPly() and s_dir are usable
        // only between the two suite hooks.
        s_dir = new QTemporaryDir();
        ASSERT_TRUE(s_dir->isValid());
        // An ASSERT in this static hook returns only from the hook, so a failed write leaves later
        // tests loading a file that does not exist.
        ASSERT_TRUE(writeGridPly(s_dir->filePath(QStringLiteral("big.ply")), kGridCells));
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    static QString bigPly() { return s_dir->filePath(QStringLiteral("big.ply")); }

    // Runs the event loop for ms milliseconds, or until done() holds.
    static void spin(
        int ms, const std::function<bool()>& done = [] { return false; })
    {
        // processEvents gets at most 10 ms per pass, so done() is checked about every 10 ms and
        // spin returns soon after it holds; with the default predicate it always runs the full ms.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms && !done())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // Records what a model says.
    struct Listener
    {
        // These lambdas are connected with no context object, so each one runs on the thread that
        // emits the signal; onModelThread therefore records where readyToRender was emitted.
        explicit Listener(PolyModel3D& model)
        {
            QObject::connect(&model, &Model3D::readyToRender, [this] {
                ++ready;
                // Overwritten on every emission, so it reflects only the last readyToRender.
                onModelThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            });
            QObject::connect(&model, &Model3D::loadProgress,
                             [this](int stage, qint64 done, qint64 total) {
                                 progress.push_back({stage, done, total});
                             });
            QObject::connect(&model, &Model3D::warning,
                             [this](const QString& t, const QString& b) { warnings << t << b; });
            QObject::connect(&model, &Model3D::error,
                             [this](const QString& t, const QString& b) { errors << t << b; });
        }
        // True once a Reading report with a nonzero byte count has arrived, meaning the worker has
        // started reading the file; the tests use this to cancel in the middle of a read.
        bool readBytes() const
        {
            for (const auto& p : progress)
                if (p.stage == Model3D::Reading && p.done > 0)
                    return true;
            return false;
        }
        struct Progress
        {
            int stage;
            qint64 done, total;
        };
        int ready = 0;
        bool onModelThread = false;
        std::vector<Progress> progress;
        QStringList warnings, errors;
    };

    static QTemporaryDir* s_dir;
};

QTemporaryDir* PolyModelAsync::s_dir = nullptr;

TEST_F(PolyModelAsync, FiveMillionTrianglesLoadWhileTheEventLoopRuns)
{
    PolyModel3D model;
    Listener heard(model);
    // ticksWhileReading counts only ticks after reading has started and before readyToRender,
    // which shows the event loop was not blocked during the import itself.
    int ticks = 0, ticksWhileReading = 0;
    QTimer timer;
    // At 10 ms per tick, a 4000 ms load allows 400 ticks, and the check below asks for at least
    // 4000 / 10 / 2 = 200.
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        if (heard.readBytes() && heard.ready == 0)
            ++ticksWhileReading;
    });
    timer.start();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(model.load(bigPly()));
    EXPECT_TRUE(model.isLoading());
    EXPECT_EQ(0, heard.ready) << "load() returns before the import";
    // The tick counts below depend on the timer firing during this wait, which can last up to 300
    // s.
    ASSERT_TRUE(model.waitForLoad(300000));
    const qint64 ms = clock.elapsed();

    EXPECT_EQ(1, heard.ready);
    EXPECT_TRUE(heard.onModelThread) << "readyToRender() arrives on the model's thread";
    EXPECT_TRUE(heard.warnings.isEmpty()) << heard.warnings.join("; ").toStdString();
    ASSERT_NE(nullptr, model.mesh());
    EXPECT_EQ(kGridFaces, model.mesh()->mesh.fn);
    // The timer kept firing through the load: at least half the ticks its
    // duration allows, and several while the file was being read.
    EXPECT_GE(ticks, int(ms / 10 / 2)) << ms << " ms";
    EXPECT_GE(ticksWhileReading, 3);
    // Progress: bytes of the file's size, growing, then the preparation.
    const qint64 size = QFileInfo(bigPly()).size();
    // Starting at -1 lets a first report of 0 bytes pass the growth check; EXPECT_GT at the end
    // still requires some report with bytes read.
    qint64 last = -1;
    bool prepared = false;
    for (const auto& p : heard.progress) {
        if (p.stage == Model3D::Reading) {
            EXPECT_EQ(size, p.total);
            EXPECT_GE(p.done, last);
            EXPECT_LE(p.done, size);
            EXPECT_FALSE(prepared) << "reading after preparing";
            last = p.done;
        } else {
            EXPECT_EQ(Model3D::Preparing, p.stage);
            prepared = true;
        }
    }
    EXPECT_GT(last, 0);
}

TEST_F(PolyModelAsync, CancelledLoadsSayNothingMore)
{
    const QString small = s_dir->filePath(QStringLiteral("small.ply"));
    ASSERT_TRUE(writeGridPly(small, 2));
    enum How
    {
        Cancel,
        Destroy,
        LoadAnother
    };
    // Each way gets a fresh model and listener. SCOPED_TRACE prints the enum as its number: 0, 1
    // or 2.
    for (How how : {Cancel, Destroy, LoadAnother}) {
        SCOPED_TRACE(how);
        auto model = std::make_unique<PolyModel3D>();
        auto heard = std::make_unique<Listener>(*model);
        ASSERT_TRUE(model->load(bigPly()));
        // This waits up to 120 s for reading to begin, so the cancel below lands while the big
        // file is still being read.
        spin(120000, [&] { return heard->readBytes(); });
        ASSERT_TRUE(heard->readBytes()) << "no progress heard";
        ASSERT_TRUE(model->isLoading()) << "finished before it could be cancelled";
        QElapsedTimer clock;
        // The clock times only the cancelling call itself, including the model's destructor in the
        // Destroy case.
        clock.start();
        switch (how) {
        case Cancel:
            model->cancelLoad();
            break;
        case Destroy:
            // After this the model is null, so the checks on model below are skipped for Destroy.
            model.reset();
            break;
        case LoadAnother:
            ASSERT_TRUE(model->load(small));
            break;
        }
        // The worker stops at its next read, not at the end of the file.
        EXPECT_LT(clock.elapsed(), 2000);
        // This gives any queued signal from the abandoned load time to arrive; a late
        // readyToRender would raise ready above the expected count.
        spin(500);
        if (how == LoadAnother) {
            EXPECT_EQ(1, heard->ready);
            ASSERT_NE(nullptr, model->mesh());
            EXPECT_EQ(8, model->mesh()->mesh.fn) << "only the second model arrived";
        } else {
            EXPECT_EQ(0, heard->ready);
        }
        if (model) {
            EXPECT_FALSE(model->isLoading());
            if (how == Cancel) {
                EXPECT_EQ(nullptr, model->mesh());
            }
        }
        EXPECT_TRUE(heard->warnings.isEmpty());
        EXPECT_TRUE(heard->errors.isEmpty());
    }
}

// SetUp runs before every test. It rebuilds the web tree under the suite's directory and starts an
// nginx server that serves it over plain HTTP.
class PolyModelHttp : public PolyModelAsync
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir(s_dir->path()).mkpath(QStringLiteral("web/obj/lib")));
        // The expected texture location /square_tex.png in the cases below shows <this> standing
        // for the model's base name.
        write("web/square.ply",
              "ply\nformat ascii 1.0\ncomment TextureFile <this>_tex.png\nelement vertex 4\n"
              "property float x\nproperty float y\nproperty float z\n"
              "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
              "-2 -2 0\n2 -2 0\n2 2 0\n-2 2 0\n3 0 1 2\n3 0 2 3\n");
        // The second face stops after "3 0", so the expected result keeps all four vertices and
        // only the first face.
        write("web/cut.ply", "ply\nformat ascii 1.0\nelement vertex 4\n"
                             "property float x\nproperty float y\nproperty float z\n"
                             "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
                             "-2 -2 0\n2 -2 0\n2 2 0\n-2 2 0\n3 0 1 2\n3 0");
        const QByteArray tri = "v -1 -1 0\nv 1 -1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n";
        write("web/obj/tri.obj", "mtllib lib/colours.mtl\nusemtl red\n" + tri + "f 1/1 2/2 3/3\n");
        write("web/obj/lib/colours.mtl", "newmtl red\nKd 1 0 0\nmap_Kd red.png\n");
        write("web/obj/lib/red.png", "a picture");
        // gone.mtl names missing.png, which is never written, so the importer warns but the load
        // still succeeds.
        write("web/obj/notex.obj", "mtllib lib/gone.mtl\nusemtl blue\n" + tri + "f 1 2 3\n");
        write("web/obj/lib/gone.mtl", "newmtl blue\nKd 0 0 1\nmap_Kd missing.png\n");
        // QFile::copy does not overwrite, so the copy fails from the second test on; the exists
        // check accepts the file left by an earlier SetUp.
        ASSERT_TRUE(QFile::copy(bigPly(), s_dir->filePath(QStringLiteral("web/big.ply"))) ||
                    QFile::exists(s_dir->filePath(QStringLiteral("web/big.ply"))));
        ASSERT_TRUE(server.start(s_dir->filePath(QStringLiteral("web"))))
            << server.errorText().toStdString();
    }
    void write(const QString& name, const QByteArray& bytes)
    {
        QFile f(s_dir->filePath(name));
        // Truncate lets each test's SetUp rewrite files left by the previous test.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(bytes.size(), f.write(bytes));
    }

    NginxServer server;
};

TEST_F(PolyModelHttp, ModelsAndTheFilesTheyNameComeOverHttpAndHttps)
{
    struct Case
    {
        const char* name;
        QString path;
        int vertices, faces;
        std::array<uint8_t, 4> colour; // of the first vertex
        QStringList textures;          // relative to the server's root
        QString warning;               // the importer's message, if any
    };
    // The PLY files carry no colour, so their first vertex is expected in white.
    const std::array<uint8_t, 4> grey{255, 255, 255, 255};
    const Case cases[] = {
        {"PLY with a texture comment", "/square.ply", 4, 2, grey, {"/square_tex.png"}, ""},
        {"OBJ with a library and a texture beside it",
         "/obj/tri.obj",
         3,
         1,
         {255, 0, 0, 255},
         {"/obj/lib/red.png"},
         ""},
        {"OBJ whose texture is missing",
         "/obj/notex.obj",
         3,
         1,
         {0, 0, 255, 255},
         {"/obj/lib/missing.png"},
         "Texture file not found"},
        {"PLY cut short: what was read is kept", "/cut.ply", 4, 1, grey, {}, "Unespected eof"},
    };
    // Checked at the end: loading over the network must leave the process's working directory as
    // it was.
    const QString cwd = QDir::currentPath();
    // The same over TLS: the worker thread's own network manager trusts the
    // test's certificate through the process's default configuration.
    NginxServer tls;
    ASSERT_TRUE(tls.start(s_dir->filePath(QStringLiteral("web")), NginxServer::Scheme::Https))
        << tls.errorText().toStdString();
    ASSERT_TRUE(tls.trustCertificate());
    // Every case runs against the plain server and then the TLS one, for eight loads in all.
    for (const NginxServer* web : {&server, &tls}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(web->url("/").toStdString());
            PolyModel3D model;
            Listener heard(model);
            const QString url = web->url(c.path);
            ASSERT_TRUE(model.load(url));
            ASSERT_TRUE(model.waitForLoad(30000));
            EXPECT_EQ(1, heard.ready);
            EXPECT_TRUE(heard.errors.isEmpty()) << heard.errors.join("; ").toStdString();
            ASSERT_NE(nullptr, model.mesh());
            const CMesh& mesh = model.mesh()->mesh;
            EXPECT_EQ(c.vertices, mesh.vn);
            EXPECT_EQ(c.faces, mesh.fn);
            if (!mesh.vert.empty()) {
                EXPECT_EQ(c.colour, mesh.vert[0].c);
            }
            std::vector<std::string> locations;
            // Expected textures are full URLs on the same server, so texture names are resolved
            // relative to the model's URL rather than the local disk.
            for (const QString& t : c.textures)
                locations.push_back(web->url(t).toStdString());
            EXPECT_EQ(locations, model.mesh()->textureLocations);
            if (c.warning.isEmpty()) {
                EXPECT_TRUE(heard.warnings.isEmpty()) << heard.warnings.join("; ").toStdString();
            } else {
                // A warning arrives as exactly two strings: a fixed title, then a body naming the
                // URL and ending with the importer's message.
                EXPECT_EQ(heard.warnings,
                          (QStringList{"Model read with errors", "Error while reading the model " +
                                                                     url + ":\n" + c.warning}));
            }
        }
    }
    EXPECT_EQ(cwd, QDir::currentPath());
}

// Names outside ASCII and schemes in any letter case: the same model and
// the material library it names, on disk and over http and https, with the
// URL raw or percent-encoded.
TEST_F(PolyModelHttp, NamesOutsideAsciiAndSchemesInAnyCase)
{
    ASSERT_TRUE(QDir(s_dir->path()).mkpath(QStringLiteral("web/H\u00f6he")));
    const QByteArray tri = "v -1 -1 0\nv 1 -1 0\nv 0 1 0\n";
    // The mtllib name is written as raw UTF-8 bytes with a space in it, while the .mtl file on
    // disk is named through QString; the two must match for the red material to load.
    write(QStringLiteral("web/H\u00f6he/mod\u00e8le.obj"),
          "mtllib caf\xc3\xa9 cr\xc3\xa8me.mtl\nusemtl red\n" + tri + "f 1 2 3\n");
    write(QStringLiteral("web/H\u00f6he/caf\u00e9 cr\u00e8me.mtl"), "newmtl red\nKd 1 0 0\n");
    NginxServer tls;
    ASSERT_TRUE(tls.start(s_dir->filePath(QStringLiteral("web")), NginxServer::Scheme::Https))
        << tls.errorText().toStdString();
    ASSERT_TRUE(tls.trustCertificate());
    // The same model is loaded four ways: a local path, the server's own URL, an upper-case HTTP
    // scheme with percent-encoded names, and a mixed-case Https scheme with only part of the path
    // encoded.
    const QStringList locations{
        s_dir->filePath(QStringLiteral("web/H\u00f6he/mod\u00e8le.obj")),
        server.url(QStringLiteral("/H\u00f6he/mod\u00e8le.obj")),
        QStringLiteral("HTTP://127.0.0.1:%1/H%C3%B6he/mod%C3%A8le.obj").arg(server.port()),
        QStringLiteral("Https://127.0.0.1:%1/H\u00f6he/mod%C3%A8le.obj").arg(tls.port()),
    };
    for (const QString& location : locations) {
        SCOPED_TRACE(location.toStdString());
        PolyModel3D model;
        Listener heard(model);
        ASSERT_TRUE(model.load(location));
        ASSERT_TRUE(model.waitForLoad(30000));
        EXPECT_EQ(1, heard.ready);
        EXPECT_TRUE(heard.errors.isEmpty()) << heard.errors.join("; ").toStdString();
        EXPECT_TRUE(heard.warnings.isEmpty()) << heard.warnings.join("; ").toStdString();
        ASSERT_NE(nullptr, model.mesh());
        ASSERT_EQ(3, model.mesh()->mesh.vn);
        // Red: the library beside it was found.
        EXPECT_EQ((std::array<uint8_t, 4>{255, 0, 0, 255}), model.mesh()->mesh.vert[0].c);
    }
}

TEST_F(PolyModelHttp, AMissingModelIsAnErrorAndADownloadCanBeCancelled)
{
    {
        PolyModel3D model;
        Listener heard(model);
        // A missing file is reported through error as a title and a body that contains the URL,
        // with no readyToRender afterwards.
        ASSERT_TRUE(model.load(server.url("/none.ply")));
        spin(30000, [&] { return !heard.errors.isEmpty(); });
        ASSERT_EQ(2, heard.errors.size());
        EXPECT_EQ("Http connection error", heard.errors[0]);
        EXPECT_TRUE(heard.errors[1].contains(server.url("/none.ply")))
            << heard.errors[1].toStdString();
        EXPECT_FALSE(model.isLoading());
        spin(200);
        EXPECT_EQ(0, heard.ready);
    }
    {
        PolyModel3D model;
        Listener heard(model);
        ASSERT_TRUE(model.load(server.url("/big.ply")));
        // This waits only for the first progress report, so the download is cancelled soon after
        // it begins; the first stage reported must be Downloading.
        spin(30000, [&] { return !heard.progress.empty() || heard.ready > 0; });
        ASSERT_FALSE(heard.progress.empty());
        EXPECT_EQ(Model3D::Downloading, heard.progress.front().stage);
        model.cancelLoad();
        spin(500);
        EXPECT_EQ(0, heard.ready);
        EXPECT_TRUE(heard.errors.isEmpty());
        EXPECT_EQ(nullptr, model.mesh());
    }
    {
        // The blocking reads that fetch the files a model names give up when
        // the load is cancelled, rather than finishing the transfer.
        MHttpSource source(server.url("/big.ply"));
        // The flag is already set before the read starts, so loadBlocking is expected to give up
        // at once, returning null with a size of 0 well within 2 s.
        std::atomic<bool> cancel{true};
        source.setCancelFlag(&cancel);
        int size = -1;
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<char[]> data(source.loadBlocking(&size));
        EXPECT_EQ(nullptr, data);
        EXPECT_EQ(0, size);
        EXPECT_LT(clock.elapsed(), 2000);
    }
}

} // namespace
