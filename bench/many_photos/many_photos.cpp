// Many photos: a generated dataset (a terrain grid and shots on a ring of
// viewpoints around it, half in each bar, all sharing one small thumbnail
// and one small photo file) opened in the real window with 100 and with
// 10,000 shots. Times the mean frame with both bars shown and every shot
// frame drawn, best of several windows, and the ratio of the two; then the
// bar layout per tick for growing collections at the default bar size.
//
//   many_photos [seconds per measurement] [runs]
//
// Targets: frame time with 10,000 shots at most 1.5 times that with 100 with
// bars and frames shown, at most 1.1 times with the bars only. The frames
// drawn (after culling and piling) are printed with the first run.
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "app/startup.h"
#include "photos/caches.h"
#include "photos/pccontroller.h"
#include "scene/barlayout.h"
#include "scene/document.h"
#include "scene/imagecollection.h"
#include "scene/settings.h"
#include "scene/thumbnailbar.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace {

// A square terrain of side 100 with gentle hills, as an ASCII PLY.
void writeTerrain(const QString& path)
{
    const int n = 100;
    QByteArray ply = "ply\nformat ascii 1.0\nelement vertex " + QByteArray::number(n * n) +
                     "\nproperty float x\nproperty float y\nproperty float z\n"
                     "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                     "element face " +
                     QByteArray::number(2 * (n - 1) * (n - 1)) +
                     "\nproperty list uchar int vertex_indices\nend_header\n";
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const float x = float(i) - n / 2, z = float(j) - n / 2;
            const float y = 2.f * std::sin(x * 0.2f) * std::cos(z * 0.15f);
            ply += QByteArray::number(x) + ' ' + QByteArray::number(y) + ' ' +
                   QByteArray::number(z) + ' ' + QByteArray::number(80 + (i * 7) % 60) + " 140 " +
                   QByteArray::number(60 + (j * 5) % 50) + '\n';
        }
    for (int i = 0; i + 1 < n; ++i)
        for (int j = 0; j + 1 < n; ++j) {
            const int a = i * n + j, b = a + 1, c = a + n, d = c + 1;
            ply += "3 " + QByteArray::number(a) + ' ' + QByteArray::number(b) + ' ' +
                   QByteArray::number(d) + "\n3 " + QByteArray::number(a) + ' ' +
                   QByteArray::number(d) + ' ' + QByteArray::number(c) + '\n';
        }
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(ply);
}

QByteArray camera(float angle, float radius, float height)
{
    // Looking at the centre from the ring, without roll.
    const float ex = radius * std::cos(angle), ez = radius * std::sin(angle), ey = height;
    float f[3] = {-ex, -ey, -ez};
    const float fl = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (float& v : f)
        v /= fl;
    float r[3] = {-f[2], 0, f[0]}; // f x up
    const float rl = std::sqrt(r[0] * r[0] + r[2] * r[2]);
    r[0] /= rl;
    r[2] /= rl;
    const float u[3] = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2],
                        r[0] * f[1] - r[1] * f[0]};
    auto n = [](float v) { return QByteArray::number(double(v), 'g', 8); };
    return "<TarnelCamera TranslationVector=\"" + n(-ex) + ' ' + n(-ey) + ' ' + n(-ez) +
           " 1\" RotationMatrix=\"" + n(r[0]) + ' ' + n(r[1]) + ' ' + n(r[2]) + " 0 " + n(u[0]) +
           ' ' + n(u[1]) + ' ' + n(u[2]) + " 0 " + n(-f[0]) + ' ' + n(-f[1]) + ' ' + n(-f[2]) +
           " 0 0 0 0 1\" FocalMm=\"26\" ViewportPx=\"64 48\" CenterPx=\"32 24\" "
           "PixelSizeMm=\"0.5625 0.5625\" LensDistortion=\"0 0\"/>";
}

// An index with shots photos, half in each bar.
QString writeDataset(const QString& dir, int shots)
{
    QByteArray xml =
        "<scene name=\"many\" updirection=\"0 1 0\"><model filename=\"./terrain.ply\"/>"
        "<camera>" +
        camera(0.3f, 90, 40).replace("TarnelCamera", "StartCam") +
        "</camera><background rgb=\"0.5 0.6 0.8\"/><lighting enabled=\"true\"/>";
    const int half = shots / 2;
    for (int bar = 0; bar < 2; ++bar) {
        const int count = bar == 0 ? half : shots - half;
        xml += QByteArray("<collection name=\"c") + char('A' + bar) + "\" thumbnailBar=\"" +
               (bar == 0 ? "bottom" : "top") + "\" shotColor=\"1 0.8 0.2\">";
        for (int k = 0; k < count; ++k) {
            const float a = 6.2831853f * float(k) / float(count) + float(bar) * 0.01f;
            xml += "<shot id=\"" + QByteArray::number(k) + "\" sem=\"" + QByteArray::number(k / 8) +
                   "\" colormap=\"./photo.jpg\" thumbnail=\"./thumb.jpg\" projectable=\"true\" "
                   "depth=\"8\">" +
                   camera(a, 30.f + float(k % 7), 6.f + float(k % 5)) + "</shot>";
        }
        xml += "</collection>";
    }
    xml += "</scene>";
    const QString path = dir + QStringLiteral("/many%1.vsx").arg(shots);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(xml);
    return path;
}

double meanFrameMs(GLWidget* view, int ms)
{
    int frames = 0;
    QElapsedTimer clock;
    const QMetaObject::Connection c =
        QObject::connect(view, &GLWidget::frameDrawn, [&](bool rendering) {
            if (!rendering)
                return;
            if (frames == 0)
                clock.start();
            ++frames;
        });
    view->update();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(c);
    return frames > 1 ? double(clock.elapsed()) / (frames - 1) : -1;
}

bool openAndWait(MainWindow& window, Document& doc, const QString& path)
{
    QEventLoop loop;
    bool ok = false;
    auto a = QObject::connect(&doc, &Document::loaded, [&] {
        ok = true;
        loop.quit();
    });
    auto b = QObject::connect(&doc, &Document::error, [&](QString t, QString m) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(t), qPrintable(m));
        loop.quit();
    });
    window.open(path);
    if (!ok)
        loop.exec();
    QObject::disconnect(a);
    QObject::disconnect(b);
    // Let the photo chain take the thumbnails in before timing frames.
    QElapsedTimer t;
    t.start();
    while (ok && t.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        bool all = true;
        for (int p = 0; p < 2 && all; ++p)
            if (ImageCollection* c = doc.collection(p))
                for (int i = 0; i < c->count() && all; ++i)
                    all = c->loRes(i)->onGpu;
        if (all)
            break;
    }
    // Then until the photo chain has nothing more to load (the photos go on
    // behind the thumbnails): frames are timed without the workers' load.
    if (ImageController* chain =
            doc.pcController() ? doc.pcController()->imageController() : nullptr) {
        std::uint64_t loads = 0, uploads = 0;
        QElapsedTimer quiet;
        quiet.start();
        while (ok && t.elapsed() < 120000 && quiet.elapsed() < 500) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (chain->ram()->loads() != loads || chain->gpu()->uploads() != uploads) {
                loads = chain->ram()->loads();
                uploads = chain->gpu()->uploads();
                quiet.restart();
            }
        }
    }
    return ok && window.view()->isRendering();
}

} // namespace

int main(int argc, char** argv)
{
    QStandardPaths::setTestModeEnabled(true); // leave the user's settings alone
    setDefaultSurfaceFormat();
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int ms = args.size() > 1 ? args.at(1).toInt() * 1000 : 2000;
    const int runs = args.size() > 2 ? args.at(2).toInt() : 3;

    QTemporaryDir dir;
    writeTerrain(dir.filePath(QStringLiteral("terrain.ply")));
    QImage small(64, 48, QImage::Format_RGB32);
    small.fill(qRgb(120, 160, 90));
    small.save(dir.filePath(QStringLiteral("thumb.jpg")));
    small.save(dir.filePath(QStringLiteral("photo.jpg")));
    const int counts[2] = {100, 10000};
    QString paths[2];
    for (int i = 0; i < 2; ++i)
        paths[i] = writeDataset(dir.path(), counts[i]);

    Settings::instance() = Settings();
    Settings& s = Settings::instance();
    s.instructionsVisible = false;
    s.ramUsage = 1024;
    s.gpuUsage = 512;
    s.barHeight = {0.2f, 0.2f};
    Document document;
    MainWindow window(document);
    window.resize(1024, 768);
    window.show();
    GLWidget* view = window.view();

    double best[2] = {1e9, 1e9};
    double bestNoFrames[2] = {1e9, 1e9};
    bool ok = true;
    for (int r = 0; r < runs && ok; ++r)
        for (int i = 0; i < 2 && ok; ++i) {
            if (!openAndWait(window, document, paths[i])) {
                std::fprintf(stderr, "dataset of %d shots did not open\n", counts[i]);
                ok = false;
                break;
            }
            document.setShowShots(true);
            // Check what is drawn: both bars with every photo, every frame.
            const int shown = document.bar(0)->count() + document.bar(1)->count();
            if (shown != counts[i] ||
                document.collection(0)->count() + document.collection(1)->count() != counts[i]) {
                std::fprintf(stderr, "%d shots shown of %d\n", shown, counts[i]);
                ok = false;
                break;
            }
            const double t = meanFrameMs(view, ms);
            if (t <= 0) {
                std::fprintf(stderr, "no frames drawn\n");
                ok = false;
                break;
            }
            best[i] = std::min(best[i], t);
            if (r == 0) {
                std::size_t frames = 0;
                for (int p = 0; p < 2; ++p)
                    frames += document.collection(p)->drawnShots().size();
                std::printf("  %5d shots: %zu frames drawn\n", counts[i], frames);
            }
            // The same without the shot frames: what the bars cost alone.
            document.setShowShots(false);
            const double bars = meanFrameMs(view, ms);
            if (bars > 0)
                bestNoFrames[i] = std::min(bestNoFrames[i], bars);
        }
    if (!ok)
        return 1;
    std::printf("frame time, both bars and all frames, best of %d x %d s (1024x768):\n", runs,
                ms / 1000);
    std::printf("  %5d shots: %.2f ms\n", counts[0], best[0]);
    std::printf("  %5d shots: %.2f ms\n", counts[1], best[1]);
    const double ratio = best[1] / best[0];
    std::printf("  ratio 10000 / 100: %.3f (target <= 1.5) %s\n", ratio,
                ratio <= 1.5 ? "ok" : "MISSED");
    std::printf("frame time with the shot frames hidden (bars only):\n");
    std::printf("  %5d shots: %.2f ms\n", counts[0], bestNoFrames[0]);
    std::printf("  %5d shots: %.2f ms\n", counts[1], bestNoFrames[1]);
    const double barsRatio = bestNoFrames[1] / bestNoFrames[0];
    std::printf("  ratio 10000 / 100: %.3f (target <= 1.1) %s\n", barsRatio,
                barsRatio <= 1.1 ? "ok" : "MISSED");

    // The bar layout per tick: a bar of the window's size with n photos,
    // the centre stepped as the keys do, best of the runs.
    std::printf("bar layout per tick (1024 x 153 px bar, keys in runs of 8):\n");
    BarShape shape;
    shape.width = 1024;
    shape.height = 153;
    shape.maxHeight = 384;
    shape.recompute();
    double perPhotoFirst = 0;
    for (int n : {100, 1000, 10000, 100000}) {
        std::vector<int> keys(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k)
            keys[size_t(k)] = k / 8;
        std::vector<float> y(static_cast<size_t>(n), 0.f);
        BarLayoutResult out;
        float left = 0, right = 0;
        // Settle the adjustments first, as the ticks after a change do.
        for (int k = 0; k < 200 && layoutBar(shape, keys, y, n / 2, 0, left, right, out); ++k) {
        }
        double bestUs = 1e18;
        for (int r = 0; r < 20; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            layoutBar(shape, keys, y, n / 2 + (r % 2), 0, left, right, out);
            const auto t1 = std::chrono::steady_clock::now();
            bestUs = std::min(bestUs, std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        // Photos on screen: thumbnails whose rectangle lies inside the bar
        // (every photo does: far ones are piled, not dropped).
        int onScreen = 0;
        for (const BarRect& t : out.targets)
            onScreen += std::fabs(t.x) - t.w / 2 <= 1.f;
        if (n == 100)
            perPhotoFirst = bestUs / n;
        std::printf("  %6d photos (%6d on screen): %9.1f us, %.3f us per photo on screen "
                    "(x%.2f of 100)\n",
                    n, onScreen, bestUs, bestUs / onScreen, bestUs / n / perPhotoFirst);
    }
    return 0;
}
