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
#include "models/model3d.h"
#include "nginxserver.h"
#include "scene/document.h"
#include "scene/imagecollection.h"
#include "scene/settings.h"
#include "viewerdocument.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

constexpr int kPhotos = 1000;
constexpr int kDistinctFiles = 40;

QByteArray number(float v)
{
    return QByteArray::number(double(v), 'g', 8);
}

// A camera on a ring, looking at the centre without roll.
QByteArray ringCamera(const char* tag, float angle, float radius, float height)
{
    const float ex = radius * std::cos(angle), ez = radius * std::sin(angle), ey = height;
    float f[3] = {-ex, -ey, -ez};
    const float fl = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (float& v : f)
        v /= fl;
    float r[3] = {-f[2], 0, f[0]};
    const float rl = std::sqrt(r[0] * r[0] + r[2] * r[2]);
    r[0] /= rl;
    r[2] /= rl;
    const float u[3] = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2],
                        r[0] * f[1] - r[1] * f[0]};
    return QByteArray("<") + tag + " TranslationVector=\"" + number(-ex) + ' ' + number(-ey) + ' ' +
           number(-ez) + " 1\" RotationMatrix=\"" + number(r[0]) + ' ' + number(r[1]) + ' ' +
           number(r[2]) + " 0 " + number(u[0]) + ' ' + number(u[1]) + ' ' + number(u[2]) + " 0 " +
           number(-f[0]) + ' ' + number(-f[1]) + ' ' + number(-f[2]) +
           " 0 0 0 0 1\" FocalMm=\"26\" ViewportPx=\"320 240\" CenterPx=\"160 120\" "
           "PixelSizeMm=\"0.1125 0.1125\" LensDistortion=\"0 0\"/>";
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// many/many.vsx: a terrain and kPhotos shots in two bars, their photos and
// thumbnails drawn from kDistinctFiles files (every shot still loads its own).
bool writeManyPhotos(const QString& root)
{
    QDir dir(root);
    if (!dir.mkpath(QStringLiteral("many/photos")) || !dir.mkpath(QStringLiteral("many/thumbs")))
        return false;
    for (int i = 0; i < kDistinctFiles; ++i) {
        QImage photo(320, 240, QImage::Format_RGB32);
        photo.fill(QColor::fromHsv((i * 37) % 360, 160, 220));
        QPainter(&photo).drawText(20, 120, QString::number(i));
        const QString name = QStringLiteral("/p%1.jpg").arg(i);
        if (!photo.save(dir.filePath(QStringLiteral("many/photos") + name), "JPG") ||
            !photo.scaled(80, 60).save(dir.filePath(QStringLiteral("many/thumbs") + name), "JPG"))
            return false;
    }
    QByteArray ply = "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                     "property float z\nelement face 2\nproperty list uchar int vertex_indices\n"
                     "end_header\n-20 0 -20\n20 0 -20\n20 0 20\n-20 0 20\n3 0 2 1\n3 0 3 2\n";
    if (!writeFile(dir.filePath(QStringLiteral("many/terrain.ply")), ply))
        return false;
    QByteArray xml =
        "<scene name=\"many\" updirection=\"0 1 0\"><model filename=\"./terrain.ply\"/>"
        "<camera>" +
        ringCamera("StartCam", 0.3f, 60, 30) + "</camera><background rgb=\"0.5 0.6 0.8\"/>";
    for (int bar = 0; bar < 2; ++bar) {
        const int count = kPhotos / 2;
        xml += QByteArray("<collection name=\"c") + char('A' + bar) + "\" thumbnailBar=\"" +
               (bar == 0 ? "bottom" : "top") + "\" shotColor=\"1 0.8 0.2\">";
        for (int k = 0; k < count; ++k) {
            const QByteArray file = "p" + QByteArray::number((k + bar) % kDistinctFiles) + ".jpg";
            const float a = 6.2831853f * float(k) / float(count) + float(bar) * 0.01f;
            xml += "<shot id=\"" + QByteArray::number(k) + "\" sem=\"" + QByteArray::number(k / 8) +
                   "\" colormap=\"./photos/" + file + "\" thumbnail=\"./thumbs/" + file +
                   "\" projectable=\"true\" depth=\"8\">" +
                   ringCamera("TarnelCamera", a, 25.f + float(k % 7), 5.f + float(k % 5)) +
                   "</shot>";
        }
        xml += "</collection>";
    }
    xml += "</scene>";
    return writeFile(dir.filePath(QStringLiteral("many/many.vsx")), xml);
}

bool copyFolder(const QString& from, const QString& to)
{
    QDir source(from);
    if (!QDir().mkpath(to))
        return false;
    for (const QFileInfo& entry :
         source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString target = QDir(to).filePath(entry.fileName());
        if (entry.isDir() ? !copyFolder(entry.filePath(), target)
                          : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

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
        ASSERT_TRUE(writeManyPhotos(s_web->path()));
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
