// Reopening datasets while they stream: the real main window opens the demo,
// the streamed demo and a generated dataset of a thousand photos in turn,
// each over http from nginx while its photos and model are still in flight.
// Run under AddressSanitizer and ThreadSanitizer this catches a photo or a
// texture handed to a thumbnail that is already gone. The number of rounds
// comes from VISTREL_REOPEN_ROUNDS (default 10; scripts/reopen.sh runs 100).
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "delayproxy.h"
#include "io/request.h"
#include "manyphotos.h"
#include "models/model3d.h"
#include "nginxserver.h"
#include "scene/document.h"
#include "scene/imagecollection.h"
#include "scene/settings.h"
#include "viewerdocument.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

constexpr int kPhotos = 1000;

int rounds()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("VISTREL_REOPEN_ROUNDS", &ok);
    return ok && n > 0 ? n : 10;
}

class Reopen : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_web = new QTemporaryDir;
        ASSERT_TRUE(s_web->isValid());
        ASSERT_TRUE(copyFolder(QStringLiteral(VISTREL_DEMO_DIR), s_web->filePath("demo")));
        ManyPhotos many;
        many.photos = kPhotos;
        ASSERT_TRUE(writeManyPhotos(s_web->path(), many));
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
        ASSERT_TRUE(server.start(s_web->path())) << server.errorText().toStdString();
        // A little latency, as on a real network, keeps each dataset
        // streaming long enough for the next open to interrupt it.
        DelayProxy::Options latency;
        latency.delayMs = 5;
        ASSERT_TRUE(proxy.start(server.port(), latency)) << proxy.errorText().toStdString();
    }
    void TearDown() override { window.reset(); }

    // Waits until something of the dataset just opened is on the wire, then
    // a little longer (0 to 300 ms, varied by round), so that the next open
    // lands at different points of the streaming.
    bool waitForTraffic(int round)
    {
        QElapsedTimer clock;
        clock.start();
        while (io::Loader::shared().inFlight() == 0 && clock.elapsed() < 20000)
            QTest::qWait(2);
        const bool busy = io::Loader::shared().inFlight() > 0;
        QTest::qWait((round * 97) % 300);
        return busy;
    }

    static QTemporaryDir* s_web;
    std::unique_ptr<MainWindow> window;
    NginxServer server;
    DelayProxy proxy;
};

QTemporaryDir* Reopen::s_web = nullptr;

TEST_F(Reopen, DatasetsReopenedWhilePhotosAndPatchesStream)
{
    const QStringList datasets{proxy.url(QStringLiteral("/demo/demo.vsx")),
                               proxy.url(QStringLiteral("/demo/demo-vtn.vsx")),
                               proxy.url(QStringLiteral("/many/many.vsx"))};
    QSignalSpy errors(&testDocument(), &Document::error);
    int opensWithTraffic = 0;
    const int n = rounds();
    for (int round = 0; round < n; ++round) {
        for (const QString& url : datasets) {
            window->open(url);
            if (waitForTraffic(round))
                ++opensWithTraffic;
            else
                std::fprintf(stderr, "no transfer in flight after opening %s\n", qPrintable(url));
            // A dataset given up for another is no failure of its own.
            ASSERT_TRUE(errors.isEmpty())
                << url.toStdString() << ": " << errors.first().at(0).toString().toStdString()
                << ": " << errors.first().at(1).toString().toStdString();
        }
    }
    // Opens really did leave transfers behind: at least one a round (the
    // demo's few photos may all be in by the time the loader is looked at,
    // on a fast machine or a slow one).
    EXPECT_GE(opensWithTraffic, n);

    // And after all that the thousand-photo dataset still opens whole.
    window->open(datasets[2]);
    QElapsedTimer clock;
    clock.start();
    while (!window->view()->isRendering() && clock.elapsed() < 60000)
        QTest::qWait(20);
    ASSERT_TRUE(window->view()->isRendering());
    ASSERT_NE(nullptr, testDocument().collection(0));
    ASSERT_NE(nullptr, testDocument().collection(1));
    EXPECT_EQ(kPhotos,
              testDocument().collection(0)->count() + testDocument().collection(1)->count());
    EXPECT_TRUE(errors.isEmpty());
}

} // namespace
