// The real main window on a bad network: the demo and the streamed demo
// opened from nginx through the fault-injecting proxy, each transient fault
// on each kind of resource (index, model, photos, thumbnails, vtn index,
// patches), and the server gone for 10 s in the middle of streaming. Every
// photo and patch arrives in the end, nothing is reported to the user but
// the status line while the server is away, and the window keeps answering.
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "delayproxy.h"
#include "io/request.h"
#include "models/vortanmodel3d.h"
#include "multires/vcontroller.h"
#include "nginxserver.h"
#include "photos/caches.h"
#include "photos/pccontroller.h"
#include "scene/document.h"
#include "scene/imagecollection.h"
#include "scene/settings.h"
#include "viewerdocument.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

using Fault = DelayProxy::Fault;

// Photos (thumbnails and full size) of every collection that are on the
// GPU, and those that are not.
struct PhotoCount
{
    int loaded = 0;
    int missing = 0;
};

PhotoCount photosOnGpu()
{
    PhotoCount c;
    for (int position = 0; position < 2; ++position) {
        const ImageCollection* collection = testDocument().collection(position);
        if (!collection)
            continue;
        for (int id = 0; id < collection->count(); ++id)
            for (const ImageToken* t : {collection->loRes(id), collection->hiRes(id)})
                (t && t->onGpu.load() ? c.loaded : c.missing) += 1;
    }
    return c;
}

class ViewerFaults : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_web = new QTemporaryDir;
        ASSERT_TRUE(s_web->isValid());
        ASSERT_TRUE(copyFolder(QStringLiteral(VISTREL_DEMO_DIR), s_web->filePath("demo")));
    }
    static void TearDownTestSuite()
    {
        delete s_web;
        s_web = nullptr;
    }

    void SetUp() override
    {
        window = showFreshWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The photo controller outlives datasets: it gets its budgets as the
        // options dialog would give them.
        Settings::instance().ramUsage = 512;
        Settings::instance().gpuUsage = 256;
        testDocument().setRAMcapacity(512);
        testDocument().setGPUcapacity(256);
        ASSERT_TRUE(server.start(s_web->path())) << server.errorText().toStdString();
        DelayProxy::Options latency;
        latency.delayMs = 2;
        ASSERT_TRUE(proxy.start(server.port(), latency)) << proxy.errorText().toStdString();
        // The longest the event loop went without running a 20 ms timer.
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            if (sinceTick.isValid())
                longestGap = std::max(longestGap, sinceTick.elapsed());
            sinceTick.restart();
        });
        ticker.start();
    }
    void TearDown() override
    {
        ticker.stop();
        proxy.setRules({});
        proxy.setOutage(false);
        window.reset();
    }

    // Waits, processing events, until the dataset is drawn, every photo
    // (thumbnail and full size) is on the GPU and (for a streamed model) the
    // model is at its target.
    bool settled() const
    {
        if (!window->view()->isRendering() || photosOnGpu().missing > 0 ||
            photosOnGpu().loaded == 0)
            return false;
        const auto* vtn = dynamic_cast<const VortanModel3D*>(testDocument().model());
        return !vtn || vtn->atTargetError();
    }
    bool waitSettled(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!settled() && clock.elapsed() < ms) {
            window->view()->update();
            QTest::qWait(20);
        }
        return settled();
    }

    static QTemporaryDir* s_web;
    std::unique_ptr<MainWindow> window;
    NginxServer server;
    DelayProxy proxy;
    QTimer ticker;
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
};

QTemporaryDir* ViewerFaults::s_web = nullptr;

DelayProxy::Rule rule(const char* path, Fault fault, int skip, int times, int retryAfter = -1)
{
    DelayProxy::Rule r;
    r.path = path;
    r.fault = fault;
    r.skip = skip;
    r.times = times;
    r.retryAfterSeconds = retryAfter;
    r.afterBytes = 600;
    r.trickleBytes = 32 * 1024;
    r.trickleMs = 20;
    return r;
}

// Each transient fault on each kind of resource of the two demos: the
// dataset opens whole, with no box and no error, and the proxy saw the fault
// act. (A plain 503 is classed as 500 is; a trickle is in the outage test
// below, and both are on every shape of read in the loader's own tests.)
TEST_F(ViewerFaults, EveryTransientFaultOnEveryResourceIsRetriedAndLoaded)
{
    struct Resource
    {
        const char* name;
        const char* dataset;
        const char* path;
        int skip; // matching requests let through first
    };
    const Resource resources[] = {
        {"index", "/demo/demo.vsx", "/demo/demo.vsx", 0},
        {"polygon model", "/demo/demo.vsx", "*.ply", 0},
        {"photos", "/demo/demo.vsx", "/demo/photos/*", 0},
        {"thumbnails", "/demo/demo.vsx", "/demo/thumbs/*", 0},
        {"vtn index", "/demo/demo-vtn.vsx", "*.vtn", 0},
        {"patches", "/demo/demo-vtn.vsx", "*.vtn", 1},
    };
    struct Kind
    {
        const char* name;
        Fault fault;
        int times;
        int retryAfter;
    };
    const Kind kinds[] = {
        {"reset", Fault::Reset, 2, -1},
        {"500", Fault::Status500, 2, -1},
        {"503 with Retry-After: 1", Fault::Status503, 1, 1},
        {"closed mid-body", Fault::CloseEarly, 2, -1},
    };
    QSignalSpy errors(&testDocument(), &Document::error);
    QSignalSpy photoErrors(&testDocument(), &Document::photoLoadError);
    for (const Resource& r : resources) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(r.name) + ", " + k.name);
            proxy.setRules({rule(r.path, k.fault, r.skip, k.times, k.retryAfter)});
            proxy.resetCounts();
            window->open(proxy.url(QString::fromLatin1(r.dataset)));
            EXPECT_TRUE(waitSettled(60000)) << photosOnGpu().missing << " photos missing";
            EXPECT_GE(proxy.counts().faults, 1);
            EXPECT_TRUE(errors.isEmpty());
            EXPECT_TRUE(photoErrors.isEmpty());
            errors.clear();
            photoErrors.clear();
        }
    }
    EXPECT_LT(longestGap, 5000) << "the window stopped answering";
}

// A stall (no byte for 10 s) on a photo and on a patch: the transfer is
// given up after the stall time-out and asked again.
TEST_F(ViewerFaults, AStalledTransferIsAskedAgain)
{
    const std::pair<const char*, DelayProxy::Rule> cases[] = {
        {"/demo/demo.vsx", rule("/demo/thumbs/*", Fault::StallBody, 0, 1)},
        {"/demo/demo-vtn.vsx", rule("*.vtn", Fault::StallBody, 1, 1)},
    };
    QSignalSpy errors(&testDocument(), &Document::error);
    for (const auto& [dataset, stall] : cases) {
        SCOPED_TRACE(dataset);
        proxy.setRules({stall});
        proxy.resetCounts();
        window->open(proxy.url(QString::fromLatin1(dataset)));
        EXPECT_TRUE(waitSettled(60000));
        EXPECT_EQ(1, proxy.counts().faults);
        EXPECT_TRUE(errors.isEmpty());
    }
    EXPECT_LT(longestGap, 5000);
}

// The server gone for 10 s while the streamed demo streams: the status line
// says so while it is away and goes when it is back; every thumbnail and
// patch arrives; the view keeps answering; the model's RAM level stays in
// its budget throughout.
TEST_F(ViewerFaults, TheServerGoneForTenSecondsMidStream)
{
    QSignalSpy errors(&testDocument(), &Document::error);
    QSignalSpy photoErrors(&testDocument(), &Document::photoLoadError);
    // Slow enough that the outage falls in the middle of the streaming.
    DelayProxy::Rule patches = rule("*.vtn", Fault::Trickle, 1, -1);
    DelayProxy::Rule photos = rule("*.jpg", Fault::Trickle, 0, -1);
    for (DelayProxy::Rule* r : {&patches, &photos}) {
        r->trickleBytes = 4096;
        r->trickleMs = 50;
    }
    proxy.setRules({patches, photos});
    window->open(proxy.url(QStringLiteral("/demo/demo-vtn.vsx")));
    QElapsedTimer clock;
    clock.start();
    while (!window->view()->isRendering() && clock.elapsed() < 30000)
        QTest::qWait(20);
    ASSERT_TRUE(window->view()->isRendering());
    ASSERT_FALSE(settled()) << "everything arrived before the outage";
    const PhotoCount before = photosOnGpu();
    std::fprintf(stderr, "before the outage: %d photos of %d on the GPU\n", before.loaded,
                 before.loaded + before.missing);

    QStatusBar* status = window->statusBar();
    proxy.setOutage(true);
    clock.restart();
    bool lineShown = false;
    uint64_t over = 0;
    while (clock.elapsed() < 10000) {
        QTest::qWait(50);
        lineShown = lineShown || status->currentMessage() == MainWindow::serverLine();
        if (const auto* vtn = dynamic_cast<const VortanModel3D*>(testDocument().model())) {
            const vor::RamCache* ram = vtn->controller()->ramCache();
            const uint64_t slack = 512 * 1024; // the largest patch the level may settle over by
            if (ram->used() > ram->capacity() + slack)
                over = std::max(over, ram->used());
        }
    }
    EXPECT_TRUE(lineShown);
    EXPECT_EQ(QStringLiteral("Server not answering; retrying…"), MainWindow::serverLine());
    proxy.setRules({});
    proxy.setOutage(false);

    EXPECT_TRUE(waitSettled(90000)) << photosOnGpu().missing << " photos missing";
    // The line goes with the trouble (the poll runs every 250 ms).
    QTest::qWait(600);
    EXPECT_NE(MainWindow::serverLine(), status->currentMessage());
    EXPECT_EQ(0, io::Loader::serversNotAnswering());
    EXPECT_EQ(0u, over) << "the model's RAM level went over its budget";
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_TRUE(photoErrors.isEmpty());
    EXPECT_LT(longestGap, 5000) << "the window stopped answering";
}

} // namespace
