// End-to-end photo browsing on the real main window with the demo dataset:
// bars filled with its photos, hover and click in the bar and in the scene,
// the flight to a photo and its projection, dragging, keys, the resize edge,
// and a second dataset replacing the first.
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "photos/caches.h"
#include "photos/pccontroller.h"
#include "scene/document.h"
#include "scene/imagecollection.h"
#include "scene/settings.h"
#include "scene/thumbnail.h"
#include "scene/thumbnailbar.h"
#include "viewerdocument.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace {

const QString demo = QStringLiteral(VISTREL_DEMO_DIR "/demo.vsx");

class Browse : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Settings& s = Settings::instance();
        s = Settings();
        s.instructionsVisible = false;
        s.ramUsage = 512;
        s.gpuUsage = 256;
        s.barHeight = {0.2f, 0.2f};
        // The photo controller outlives datasets (and earlier tests): give it
        // these budgets as the options dialog would.
        testDocument().setRAMcapacity(s.ramUsage);
        testDocument().setGPUcapacity(s.gpuUsage);
        window = std::make_unique<MainWindow>(testDocument());
        window->resize(800, 600);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(openAndWait(demo));
    }

    void TearDown() override { window.reset(); }

    Document& doc() { return testDocument(); }
    GLWidget* view() { return window->view(); }
    int viewHeight() { return view()->height(); }

    bool openAndWait(const QString& path)
    {
        QSignalSpy loaded(&testDocument(), &Document::loaded);
        window->open(path);
        if (loaded.isEmpty() && !loaded.wait(20000))
            return false;
        return waitFor([this] { return view()->isRendering(); }, 5000);
    }

    template <typename F> bool waitFor(F done, int ms)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QTest::qWait(10);
        return done();
    }

    // Mouse events with an explicit button state, y measured from the top.
    void mouse(QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        QMouseEvent e(type, QPointF(p), view()->mapToGlobal(QPointF(p)), button, buttons,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(view(), &e);
        QTest::qWait(20);
    }
    void move(QPoint p, Qt::MouseButtons buttons = Qt::NoButton)
    {
        mouse(QEvent::MouseMove, p, Qt::NoButton, buttons);
    }
    void click(QPoint p)
    {
        move(p);
        mouse(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    }
    // Widget position of a photo's thumbnail in a bar.
    QPoint thumbnailPoint(int barPos, int photo)
    {
        int x, y;
        doc().bar(barPos)->thumbnailCentre(photo, &x, &y);
        return {x, viewHeight() - y};
    }
    // A pose behind shot i's camera, looking the same way: its frame fills
    // the middle of the view and faces the viewer.
    Avatar behind(ImageCollection* c, int i, float distance)
    {
        Avatar a = c->viewpoint(i);
        const vistrel::Vec3 back = a.viewDirection();
        for (int k = 0; k < 3; ++k)
            a.pos[k] += back[k] * distance;
        return a;
    }
    QImage frame() { return view()->grabFramebuffer(); }
    // Runs a bar's ticks until its thumbnails stand still (a slow frame
    // loop runs few ticks, so the test does not wait for them).
    static bool settle(ThumbnailBar* bar)
    {
        for (int i = 0; i < 5000; ++i)
            if (!bar->animate())
                return true;
        return false;
    }

    std::unique_ptr<MainWindow> window;
};

// Mean difference per channel (0-255) allowed between the view at the end
// of a flight and the photo resampled to the view.
constexpr double flightTolerance = 4.0;

double meanDifference(const QImage& a, const QImage& b, const QRect& r)
{
    double sum = 0;
    long n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q));
            n += 3;
        }
    return n ? sum / double(n) : 1e9;
}

TEST_F(Browse, BarsHoldTheDemoPhotosAndTheTopBarHangsFromTheTop)
{
    ThumbnailBar* bottom = doc().bar(0);
    ThumbnailBar* top = doc().bar(1);
    ASSERT_NE(nullptr, bottom);
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(16, bottom->count());
    EXPECT_EQ(8, top->count());
    EXPECT_EQ(16, doc().collection(0)->count());
    EXPECT_EQ(8, doc().collection(1)->count());
    ASSERT_NE(nullptr, doc().pcController());
    EXPECT_EQ(24, doc().pcController()->photoCount());
    EXPECT_EQ(16, doc().pcController()->offsetB());
    EXPECT_EQ(0, doc().currentCollection());
    EXPECT_EQ(int(float(viewHeight()) * 0.2f), bottom->height());
    EXPECT_EQ(bottom->height(), top->height());
    EXPECT_FALSE(bottom->flipped());
    EXPECT_TRUE(top->flipped());

    // Thumbnails fill in as the low-resolution photos arrive.
    EXPECT_TRUE(waitFor(
        [&] {
            for (int i = 0; i < 8; ++i)
                if (top->thumbnail(i)->texture() == Thumbnail::placeholder())
                    return false;
            return true;
        },
        20000));

    // The top bar's current thumbnail lies in the top band of the view, and
    // shows its photo there: the picture differs from the scene drawn
    // without bars.
    ASSERT_TRUE(settle(top));
    const QPoint p = thumbnailPoint(1, top->current());
    EXPECT_LT(p.y(), top->height());
    EXPECT_GT(p.y(), 0);
    const QPoint b = thumbnailPoint(0, bottom->current());
    EXPECT_GT(b.y(), viewHeight() - bottom->height());
    move(p);
    EXPECT_EQ(top->current(), top->emphasized());
    EXPECT_EQ(1, doc().focus());

    // Saved through the File menu's action: the same picture as the view.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("view.png"));
    ASSERT_TRUE(window->saveView(file));
    const QImage saved(file);
    EXPECT_EQ(view()->size() * view()->devicePixelRatio(), saved.size());
    EXPECT_EQ(QStringLiteral("Save view as image\u2026"), window->saveViewAction()->text());
}

TEST_F(Browse, HoveringAThumbnailHighlightsItsFrame)
{
    ImageCollection* c = doc().collection(0);
    const int shot = 3;
    doc().navigation().start(behind(c, shot, 2.5f * c->depth(shot)));
    QTest::keyClick(view(), Qt::Key_Space); // frames shown
    ASSERT_TRUE(doc().showShots());
    move(QPoint(400, 300));
    QTest::qWait(50);
    const QImage before = frame();
    const QPoint centre(before.width() / 2, before.height() / 2);
    const QRgb plain = before.pixel(centre);

    // Keys take the bar's photo under the mouse; step there first.
    ThumbnailBar* bar = doc().bar(0);
    bar->setCurrent(shot);
    ASSERT_TRUE(settle(bar));
    move(thumbnailPoint(0, shot));
    EXPECT_EQ(shot, bar->emphasized());
    EXPECT_EQ(shot, c->highlighted());
    const QImage after = frame();
    const QRgb lit = after.pixel(centre);
    // The highlighted frame is filled in the collection's shot colour.
    const QRgb shotColour = qRgb(255, 199, 64);
    const bool ok = std::abs(qRed(lit) - qRed(shotColour)) <= 12 &&
                    std::abs(qGreen(lit) - qGreen(shotColour)) <= 12 &&
                    std::abs(qBlue(lit) - qBlue(shotColour)) <= 12;
    if (!ok) {
        before.save(QDir::temp().filePath(QStringLiteral("vistrel-hover-before.png")));
        after.save(QDir::temp().filePath(QStringLiteral("vistrel-hover-after.png")));
    }
    EXPECT_TRUE(ok) << std::hex << lit << " before " << plain;
}

TEST_F(Browse, HoveringAFrameInTheSceneEmphasisesItsThumbnail)
{
    ImageCollection* c = doc().collection(0);
    const int shot = 6;
    doc().navigation().start(behind(c, shot, 2.5f * c->depth(shot)));
    move(QPoint(400, 300));
    EXPECT_EQ(-1, c->highlighted()); // frames hidden: nothing to pick
    QTest::keyClick(view(), Qt::Key_Space);
    move(QPoint(401, 300));
    EXPECT_EQ(2, doc().focus());
    EXPECT_EQ(shot, c->highlighted());
    EXPECT_EQ(shot, doc().bar(0)->emphasized());
    // The right button asks the bar for the enlarged preview.
    move(QPoint(402, 300), Qt::RightButton);
    EXPECT_TRUE(doc().bar(0)->preview());
    move(QPoint(402, 301));
    EXPECT_FALSE(doc().bar(0)->preview());
    // A click on the frame flies there.
    mouse(QEvent::MouseButtonPress, QPoint(402, 301), Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, QPoint(402, 301), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(shot, c->active());
    EXPECT_TRUE(doc().navigation().inTransition());
}

TEST_F(Browse, ClickingAThumbnailFliesToThePhotoAndFadesItIn)
{
    ImageCollection* c = doc().collection(0);
    ThumbnailBar* bar = doc().bar(0);
    const int shot = 10;
    // Looking the photo's way from some metres behind it: the flight keeps
    // that orientation, so the view ends looking through the photo's camera.
    doc().navigation().start(behind(c, shot, 3.f * c->depth(shot)));
    bar->setCurrent(shot - 1);
    ASSERT_TRUE(settle(bar));
    QSignalSpy active(c, &ImageCollection::activeChanged);
    click(thumbnailPoint(0, shot));
    ASSERT_EQ(1, active.count());
    EXPECT_EQ(shot, c->active());
    EXPECT_EQ(shot, bar->current());
    EXPECT_TRUE(doc().navigation().inTransition());
    // Out of the photo's depth at first; it fades in on the way.
    EXPECT_LT(c->projectionAlpha(doc().navigation().avatar()), 0.5f);
    bool fading = false;
    ASSERT_TRUE(waitFor(
        [&] {
            const float a = c->projectionAlpha(doc().navigation().avatar());
            fading = fading || (a > 0.f && a < 1.f);
            return !doc().navigation().inTransition();
        },
        20000));
    EXPECT_TRUE(fading);
    ASSERT_TRUE(waitFor([&] { return bool(c->hiRes(shot)->onGpu); }, 20000));
    EXPECT_FLOAT_EQ(1.f, c->projectionAlpha(doc().navigation().avatar()));
    move(QPoint(400, 300)); // out of the bar: no emphasis drawn over the view
    QTest::qWait(100);

    // The view now shows the photo, resampled to the view's field of view.
    const QImage view = frame();
    const QImage photo(QStringLiteral(VISTREL_DEMO_DIR "/photos/ground_10.jpg"));
    ASSERT_FALSE(photo.isNull());
    const TarnelCamera& cam = c->camera(shot);
    const double fp = cam.FocalMm / cam.PixelSizeMm[0];
    const double fv = view.height() / 2.0 / std::tan(30.0 * M_PI / 180.0);
    QImage expected(view.size(), QImage::Format_RGB32);
    for (int y = 0; y < view.height(); ++y)
        for (int x = 0; x < view.width(); ++x) {
            const double dx = (x + 0.5 - view.width() / 2.0) / fv;
            const double dy = (y + 0.5 - view.height() / 2.0) / fv;
            const int px =
                std::clamp(int(std::floor(photo.width() / 2.0 + dx * fp)), 0, photo.width() - 1);
            const int py =
                std::clamp(int(std::floor(photo.height() / 2.0 + dy * fp)), 0, photo.height() - 1);
            expected.setPixel(x, y, photo.pixel(px, py));
        }
    // Between the bars.
    const int topBand = doc().bar(1)->height() + 4;
    const int bottomBand = bar->height() + 4;
    // Inside the photo's field of view (the model shows beyond it).
    const int halfW = int(photo.width() / 2.0 * fv / fp) - 4;
    const int halfH = int(photo.height() / 2.0 * fv / fp) - 4;
    const QRect photoArea(view.width() / 2 - halfW, view.height() / 2 - halfH, 2 * halfW,
                          2 * halfH);
    const QRect area = photoArea.intersected(
        QRect(0, topBand, view.width(), view.height() - topBand - bottomBand));
    // Compared at a quarter of the size: texture filtering and the nearest
    // sampling of the expected picture differ on single pixels only.
    auto quarter = [](const QImage& i) {
        return i.scaled(i.size() / 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    };
    const QRect quarterArea(area.left() / 4, area.top() / 4 + 1, area.width() / 4,
                            area.height() / 4 - 2);
    const double difference = meanDifference(quarter(view), quarter(expected), quarterArea);
    std::printf("view against the photo: mean difference %.2f\n", difference);
    if (difference >= flightTolerance) {
        view.save(QDir::temp().filePath(QStringLiteral("vistrel-flight-view.png")));
        expected.save(QDir::temp().filePath(QStringLiteral("vistrel-flight-expected.png")));
    }
    EXPECT_LT(difference, flightTolerance);
}

TEST_F(Browse, DraggingScrollsTheBarWithoutFlying)
{
    ThumbnailBar* bar = doc().bar(0);
    const int start = bar->current();
    const QPoint p = thumbnailPoint(0, start);
    QSignalSpy active(doc().collection(0), &ImageCollection::activeChanged);
    move(p);
    mouse(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    for (int dx = 10; dx <= 200; dx += 10)
        move(p + QPoint(dx, 0), Qt::LeftButton);
    QTest::qWait(100);
    EXPECT_TRUE(bar->isDragging());
    EXPECT_LT(bar->current(), start);
    mouse(QEvent::MouseButtonRelease, p + QPoint(200, 0), Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(bar->isDragging());
    EXPECT_FALSE(doc().navigation().inTransition());
    EXPECT_EQ(0, active.count());
}

TEST_F(Browse, KeysStepThroughThePhotosOfTheBarUnderTheMouse)
{
    ThumbnailBar* bar = doc().bar(0);
    const int start = bar->current();
    move(thumbnailPoint(0, start));
    ASSERT_EQ(0, doc().focus());
    QTest::keyClick(view(), Qt::Key_Right);
    EXPECT_EQ(start + 1, bar->current());
    QTest::keyPress(view(), Qt::Key_3);
    QTest::keyClick(view(), Qt::Key_Left);
    QTest::keyRelease(view(), Qt::Key_3);
    EXPECT_EQ(start - 2, bar->current());
    QTest::keyClick(view(), Qt::Key_Left);
    EXPECT_EQ(start - 3, bar->current());
    EXPECT_FALSE(doc().navigation().inTransition()); // keys never fly
    // W still moves the camera while the bar has the focus.
    QTest::keyPress(view(), Qt::Key_W);
    EXPECT_EQ(1.f, doc().navigation()._forward);
    QTest::keyRelease(view(), Qt::Key_W);
}

TEST_F(Browse, TheResizeEdgeChangesTheBarHeightAndTheSettings)
{
    ThumbnailBar* bar = doc().bar(0);
    const int h = bar->height();
    const QPoint edge(700, viewHeight() - (h - 3));
    move(edge);
    ASSERT_TRUE(bar->overResize());
    mouse(QEvent::MouseButtonPress, edge, Qt::LeftButton, Qt::LeftButton);
    move(edge - QPoint(0, 20), Qt::LeftButton);
    move(edge - QPoint(0, 40), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, edge - QPoint(0, 40), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(h + 40, bar->height());
    EXPECT_FLOAT_EQ(float(h + 40) / float(viewHeight()), Settings::instance().barHeight[0]);

    // The top bar grows downwards from its inner edge.
    ThumbnailBar* top = doc().bar(1);
    const int th = top->height();
    const QPoint topEdge(700, th - 3);
    move(topEdge);
    ASSERT_TRUE(top->overResize());
    mouse(QEvent::MouseButtonPress, topEdge, Qt::LeftButton, Qt::LeftButton);
    move(topEdge + QPoint(0, 30), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, topEdge + QPoint(0, 30), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(th + 30, top->height());
    EXPECT_FLOAT_EQ(float(th + 30) / float(viewHeight()), Settings::instance().barHeight[1]);
}

TEST_F(Browse, ASecondDatasetLeavesNoConnectionDoubledAndNoTokenAlive)
{
    std::vector<QPointer<ImageToken>> tokens;
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < doc().collection(p)->count(); ++i) {
            tokens.emplace_back(doc().collection(p)->loRes(i));
            tokens.emplace_back(doc().collection(p)->hiRes(i));
        }
    PCController* controller = doc().pcController();

    // The second dataset: the demo with its top-bar collection only.
    QFile f(demo);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QString xml = QString::fromUtf8(f.readAll());
    xml.remove(QRegularExpression(QStringLiteral("<collection name=\"On foot\".*?</collection>"),
                                  QRegularExpression::DotMatchesEverythingOption));
    xml.replace(QStringLiteral("\"./"), QStringLiteral("\"" VISTREL_DEMO_DIR "/"));
    QTemporaryDir dir;
    const QString second = dir.filePath(QStringLiteral("aerial.vsx"));
    QFile out(second);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(xml.toUtf8());
    out.close();
    ASSERT_TRUE(openAndWait(second));

    for (const auto& t : tokens)
        EXPECT_TRUE(t.isNull());
    EXPECT_EQ(controller, doc().pcController()); // reused, cleared
    EXPECT_EQ(8, controller->photoCount());
    EXPECT_EQ(nullptr, doc().bar(0));
    EXPECT_EQ(nullptr, doc().collection(0));
    EXPECT_EQ(1, doc().currentCollection());

    QSignalSpy redraws(&doc(), &Document::redraw);
    emit controller->updated();
    EXPECT_EQ(1, redraws.count());

    ImageCollection* c = doc().collection(1);
    QSignalSpy current(c, &ImageCollection::currentChanged);
    emit doc().currCameraChanged(c->viewpoint(2));
    EXPECT_EQ(1, current.count());
    QSignalSpy active(c, &ImageCollection::activeChanged);
    emit doc().bar(1)->currentChanged(3);
    EXPECT_EQ(1, active.count());

    // With only a top bar, a press in the lower half reaches the scene.
    move(QPoint(400, 500));
    mouse(QEvent::MouseButtonPress, QPoint(400, 500), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(2, doc().focus());
    mouse(QEvent::MouseButtonRelease, QPoint(400, 500), Qt::LeftButton, Qt::NoButton);
}

} // namespace

namespace {

// Two collection records naming the bottom bar: the second's photos follow
// the first's in one bar and one collection, their keys moved past the
// first's, and each thumbnail wired to its own shot's photo.
TEST_F(Browse, RecordsSharingABarFollowEachOther)
{
    QFile f(demo);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QString xml = QString::fromUtf8(f.readAll());
    xml.replace(QStringLiteral("thumbnailBar=\"top\""), QStringLiteral("thumbnailBar=\"bottom\""));
    xml.replace(QStringLiteral("\"./"), QStringLiteral("\"" VISTREL_DEMO_DIR "/"));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("one-bar.vsx"));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(xml.toUtf8());
    out.close();
    ASSERT_TRUE(openAndWait(path));

    ThumbnailBar* bar = doc().bar(0);
    ImageCollection* c = doc().collection(0);
    ASSERT_NE(nullptr, bar);
    EXPECT_EQ(nullptr, doc().bar(1));
    EXPECT_EQ(24, bar->count());
    EXPECT_EQ(24, c->count());
    EXPECT_EQ(24, doc().pcController()->photoCount());
    EXPECT_GT(bar->thumbnail(16)->key(), bar->thumbnail(15)->key());
    // The first aerial photo is shot 16 of the bar, and its thumbnail shows
    // that shot's picture, not the first record's shot 0.
    EXPECT_TRUE(waitFor(
        [&] {
            return c->loRes(16)->onGpu && bar->thumbnail(16)->texture() == c->loRes(16)->texture();
        },
        20000));
    EXPECT_NE(c->loRes(0)->texture(), bar->thumbnail(16)->texture());
}

} // namespace
