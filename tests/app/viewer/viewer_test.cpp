// End-to-end: the main window opens datasets, draws them, takes input, shows
// errors, keeps its recent list and title, and saves settings on exit.
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "app/startup.h"
#include "gridply.h"
#include "models/model3d.h"
#include "scene/document.h"
#include "scene/instructions.h"
#include "scene/settings.h"
#include "viewerdocument.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(bytes.size(), f.write(bytes));
}

// A red square of side 4 around the origin in the plane z = 0, facing +z.
const QByteArray squarePly = "ply\nformat ascii 1.0\nelement vertex 4\n"
                             "property float x\nproperty float y\nproperty float z\n"
                             "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                             "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
                             "-2 -2 0 255 0 0\n2 -2 0 255 0 0\n2 2 0 255 0 0\n-2 2 0 255 0 0\n"
                             "3 0 1 2\n3 0 2 3\n";

// An index looking at the square from z = 10, over the given background.
QByteArray indexXml(const QByteArray& background, const QByteArray& model = "./square.ply")
{
    return "<scene name=\"Square\" updirection=\"0 1 0\">"
           "<model filename=\"" +
           model +
           "\"/>"
           "<camera><StartCam TranslationVector=\"0 0 -10 1\" RotationMatrix=\"1 0 0 0 0 1 0 0 0 "
           "0 1 0 0 0 0 1\" FocalMm=\"35\" ViewportPx=\"640 480\" CenterPx=\"320 240\" "
           "PixelSizeMm=\"0.05 0.05\" LensDistortion=\"0 0\"/></camera>" +
           background + "</scene>";
}

class Viewer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        writeFile(dir.filePath(QStringLiteral("square.ply")), squarePly);
        Settings& s = Settings::instance();
        s = Settings();
        s.maxRecentFiles = 5;
        s.instructionsVisible = false;
        window = std::make_unique<MainWindow>(testDocument());
        window->resize(640, 480);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void TearDown() override { window.reset(); }

    QString dataset(const char* name, const QByteArray& xml)
    {
        const QString path = dir.filePath(QLatin1String(name));
        writeFile(path, xml);
        return path;
    }

    // Opens a dataset and waits until the view renders it.
    bool openAndWait(const QString& path)
    {
        QSignalSpy loaded(&testDocument(), &Document::loaded);
        window->open(path);
        if (loaded.isEmpty() && !loaded.wait(10000))
            return false;
        QElapsedTimer t;
        t.start();
        while (!window->view()->isRendering() && t.elapsed() < 5000)
            QTest::qWait(10);
        return window->view()->isRendering();
    }

    QImage frame() { return window->view()->grabFramebuffer(); }

    // Lets the frame loop run (and tick) for a while.
    void run(int ms) { QTest::qWait(ms); }

    QTemporaryDir dir;
    std::unique_ptr<MainWindow> window;
};

bool near(QRgb a, QRgb b, int tolerance = 8)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

void saveOnFailure(const QImage& image, const char* name, bool ok)
{
    if (!ok)
        image.save(QDir::temp().filePath(QLatin1String(name)));
}

// Runs action while answering the first message box that comes up; returns
// its title and text.
std::pair<QString, QString> answerMessageBox(const std::function<void()>& action)
{
    std::pair<QString, QString> seen;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible()) {
                seen = {box->windowTitle(), box->text()};
                box->button(QMessageBox::Ok)->click();
            }
        }
    });
    poll.start();
    action();
    QElapsedTimer t;
    t.start();
    while (seen.first.isNull() && t.elapsed() < 10000)
        QTest::qWait(20);
    return seen;
}

} // namespace

TEST_F(Viewer, OpensADatasetAndDrawsTheModelOverTheBackground)
{
    const QString path = dataset("plain.vsx", indexXml("<background rgb=\"0 0 1\"/>"));
    QSignalSpy names(&testDocument(), &Document::datasetName);
    ASSERT_TRUE(openAndWait(path));
    ASSERT_EQ(1, names.size());
    EXPECT_EQ(QStringLiteral("Vistrel 2.0 - Square"), window->windowTitle());
    ASSERT_NE(nullptr, testDocument().model());
    EXPECT_GT(testDocument().model()->radius(), 2.8f);

    const QImage image = frame();
    const QRgb centre = image.pixel(image.width() / 2, image.height() / 2);
    const QRgb corner = image.pixel(5, 5);
    const bool ok = near(centre, qRgb(255, 0, 0)) && near(corner, qRgb(0, 0, 255));
    saveOnFailure(image, "vistrel-plain-failed.png", ok);
    EXPECT_TRUE(near(centre, qRgb(255, 0, 0))) << std::hex << centre;
    EXPECT_TRUE(near(corner, qRgb(0, 0, 255))) << std::hex << corner;
}

TEST_F(Viewer, BackgroundKinds)
{
    struct Case
    {
        const char* name;
        QByteArray background;
        QRgb top, bottom; // expected colours near the top and bottom edge
    };
    const Case cases[] = {
        {"gradient sphere",
         "<background rgb=\"0 0 0\"><sphere><vertex rgb=\"0 1 0\" height=\"-1\"/>"
         "<vertex rgb=\"0 1 0\" height=\"0\"/><vertex rgb=\"1 1 0\" height=\"1\"/>"
         "</sphere></background>",
         0, 0},
        {"plane facing the viewer", "<background rgb=\"0 1 1\"><orthoPlane/></background>",
         qRgb(0, 255, 255), qRgb(0, 255, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(openAndWait(dataset("bg.vsx", indexXml(c.background))));
        run(100);
        const QImage image = frame();
        // Above and below the square, inside the sphere's outline.
        const QRgb top = image.pixel(image.width() / 2, image.height() / 8);
        const QRgb bottom = image.pixel(image.width() / 2, image.height() * 7 / 8);
        const QRgb centre = image.pixel(image.width() / 2, image.height() / 2);
        if (c.top == 0) {
            // The gradient runs from green below the horizon to yellow above:
            // red grows upwards, green stays full.
            const bool ok = qRed(top) > qRed(bottom) + 20 && qGreen(top) > 200 &&
                            qGreen(bottom) > 200 && qBlue(top) < 40;
            saveOnFailure(image, "vistrel-sphere-failed.png", ok);
            EXPECT_TRUE(ok) << std::hex << top << " " << bottom;
        } else {
            const bool ok = near(top, c.top) && near(bottom, c.bottom);
            saveOnFailure(image, "vistrel-plane-failed.png", ok);
            EXPECT_TRUE(ok) << std::hex << top << " " << bottom;
        }
        EXPECT_TRUE(near(centre, qRgb(255, 0, 0))) << "the model stays in front";
    }
}

// A frame drawn while a sphere-background dataset's model is still being read
// (an expose, or a view told to render early) must neither draw a scene that
// is not prepared nor trip over the sphere's list, which is made only once the
// model is ready; the sphere is there when it is.
TEST_F(Viewer, AFrameWhileTheModelLoadsWaitsForTheSphere)
{
    ASSERT_TRUE(writeGridPly(dir.filePath(QStringLiteral("grid.ply")), 400));
    const QByteArray sphere =
        "<background rgb=\"0 0 0\"><sphere><vertex rgb=\"0 1 0\" height=\"-1\"/>"
        "<vertex rgb=\"0 1 0\" height=\"0\"/><vertex rgb=\"1 1 0\" height=\"1\"/>"
        "</sphere></background>";
    // From inside the sphere (twice the model's radius round its centre),
    // looking away from the grid.
    QByteArray index = indexXml(sphere, "./grid.ply");
    index.replace(
        "TranslationVector=\"0 0 -10 1\" RotationMatrix=\"1 0 0 0 0 1 0 0 0 0 1 0",
        "TranslationVector=\"-0.5 -0.5 -0.5 1\" RotationMatrix=\"1 0 0 0 0 -1 0 0 0 0 -1 0");
    QSignalSpy loaded(&testDocument(), &Document::loaded);
    window->open(dataset("grid.vsx", index));
    ASSERT_TRUE(loaded.isEmpty()) << "the model loaded before the early frame";
    window->view()->startRender();
    window->view()->repaint();
    ASSERT_TRUE(loaded.wait(60000));
    run(100);
    // The sphere, green to yellow, around the model.
    const QImage image = frame();
    int sky = 0;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) {
            const QRgb p = image.pixel(x, y);
            sky += qGreen(p) > 200 && qBlue(p) < 40;
        }
    saveOnFailure(image, "vistrel-early-frame-failed.png", sky > 100);
    EXPECT_GT(sky, 100);
}

TEST_F(Viewer, KeysDragsAndTheWheelMoveTheCamera)
{
    ASSERT_TRUE(openAndWait(dataset("nav.vsx", indexXml("<background rgb=\"0 0 0\"/>"))));
    GLWidget* view = window->view();
    const Navigation& nav = testDocument().navigation();
    EXPECT_NEAR(10, nav.avatar().pos[2], 1e-4);

    QTest::keyPress(view, Qt::Key_W);
    run(300);
    QTest::keyRelease(view, Qt::Key_W);
    run(50);
    EXPECT_LT(nav.avatar().pos[2], 10 - 1e-3) << "W moves forward, along -z";
    EXPECT_NEAR(0, nav.avatar().pos[0], 1e-4);

    const float yaw = nav.avatar().yaw;
    const QPoint start(view->width() / 2, view->height() / 2);
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, start);
    QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(40, 0)),
                     view->mapToGlobal(QPointF(start + QPoint(40, 0))), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    run(100);
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, start + QPoint(40, 0));
    // A drag to the right turns right: yaw goes down by 0.1 degree a pixel.
    EXPECT_NEAR(std::fmod(yaw - 4.0f + 360.f, 360.f), nav.avatar().yaw, 0.05f);

    const float height = nav.avatar().pos[1];
    QWheelEvent wheel(QPointF(start), view->mapToGlobal(QPointF(start)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view, &wheel);
    run(300);
    EXPECT_GT(nav.avatar().pos[1], height) << "the wheel lifts the camera";
}

TEST_F(Viewer, FailuresShowTheirMessage)
{
    struct Case
    {
        const char* name;
        QString path;
        QString title, body;
    };
    const Case cases[] = {
        {"missing source", dir.filePath(QStringLiteral("none.vsx")),
         QStringLiteral("Source not found"), QStringLiteral("The selected source does not exist!")},
        {"unparsable index", dataset("broken.vsx", "<scene><model"),
         QStringLiteral("Wrong file format"), QStringLiteral("Failed to parse index file!")},
        {"missing model", dataset("nomodel.vsx", indexXml("", "./missing.ply")),
         QStringLiteral("Wrong model"),
         QStringLiteral("An unexpected error occured while loading 3D model")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seen = answerMessageBox([&] { window->open(c.path); });
        EXPECT_EQ(c.title, seen.first);
        EXPECT_EQ(c.body, seen.second);
        EXPECT_FALSE(window->view()->isRendering()) << "back to the splash";
    }
}

TEST_F(Viewer, RecentFilesAndTitle)
{
    QStringList paths;
    for (int i = 0; i < 6; ++i)
        paths << dataset(QStringLiteral("r%1.vsx").arg(i).toLatin1().constData(),
                         indexXml("<background rgb=\"0 0 0\"/>"));
    for (const QString& p : paths)
        ASSERT_TRUE(openAndWait(p));
    ASSERT_TRUE(openAndWait(paths[5])); // again: stays one entry, at the head
    const QStringList& recent = Settings::instance().recentFiles;
    ASSERT_EQ(5, recent.size());
    EXPECT_EQ(paths[5], recent[0]);
    EXPECT_EQ(paths[4], recent[1]);
    EXPECT_FALSE(recent.contains(paths[0])) << "the oldest fell off";
    const QList<QAction*> actions = window->recentActions();
    ASSERT_EQ(5, actions.size());
    EXPECT_EQ(QStringLiteral("&1 r5.vsx"), actions[0]->text());
    EXPECT_EQ(paths[5], actions[0]->data().toString());

    // A scene without a name leaves the bare program title.
    ASSERT_TRUE(openAndWait(dataset(
        "noname.vsx", indexXml("<background rgb=\"0 0 0\"/>").replace("name=\"Square\" ", ""))));
    EXPECT_EQ(QStringLiteral("Vistrel 2.0"), window->windowTitle());

    // A URL is opened but never listed.
    const QStringList before = Settings::instance().recentFiles;
    answerMessageBox([&] { window->open(QStringLiteral("http://127.0.0.1:1/none.vsx")); });
    EXPECT_EQ(before, Settings::instance().recentFiles);
}

TEST_F(Viewer, InstructionsCloseFromTheirButton)
{
    ASSERT_TRUE(openAndWait(dataset("help.vsx", indexXml("<background rgb=\"0 0 0\"/>"))));
    QAction* menu = nullptr;
    for (QAction* a : window->findChildren<QAction*>())
        if (a->objectName() == QLatin1String("actionShowInstructions"))
            menu = a;
    ASSERT_NE(nullptr, menu);
    menu->setChecked(true);
    EXPECT_TRUE(Settings::instance().instructionsVisible);
    run(100);
    Instructions* overlay = testDocument().instructions();
    ASSERT_TRUE(overlay->isVisible());
    // The panel hangs from the view's top right corner and fills its height
    // or, in a view too narrow for that, its width.
    GLWidget* view = window->view();
    const double ratio = view->devicePixelRatioF();
    const int viewW = int(view->width() * ratio), viewH = int(view->height() * ratio);
    const Instructions::Picture& panel = overlay->panel();
    EXPECT_EQ(viewW, panel.x + panel.w);
    EXPECT_EQ(viewH, panel.y + panel.h);
    EXPECT_TRUE(panel.h == viewH || panel.w == viewW) << panel.w << " x " << panel.h;
    EXPECT_GE(panel.x, 0);

    // A press on the panel away from the button is taken by the overlay and
    // does not start a drag.
    const float yaw = testDocument().navigation().avatar().yaw;
    const QPoint onPanel(view->width() - 5, view->height() / 2);
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, onPanel);
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, onPanel);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(yaw, testDocument().navigation().avatar().yaw);

    // Hover the close button (top right), then release over it.
    QSignalSpy shown(&testDocument(), &Document::showInstructions);
    const QPoint button(view->width() - 3, 3);
    QTest::mouseMove(view, button);
    // The move goes through the X server (the pointer itself moves): wait
    // for it rather than for a fixed time, which a loaded machine outlasts.
    for (int waited = 0; waited < 3000 && !overlay->overButton(); waited += 10)
        run(10);
    EXPECT_TRUE(overlay->overButton());
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, button);
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, button);
    ASSERT_EQ(1, shown.size());
    EXPECT_FALSE(shown[0][0].toBool());
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_FALSE(menu->isChecked());
    EXPECT_FALSE(Settings::instance().instructionsVisible);
    // The release came from an input handler, where no context is current:
    // the textures go with the next frame, in the view's context (the
    // overlay asserts a current context around every GL call).
    run(100);
    EXPECT_FALSE(overlay->hasTextures());
}

TEST_F(Viewer, InstructionsAreLegibleInTheDefaultWindow)
{
    // The window's size as the form gives it, before any stored geometry.
    window->resize(600, 400);
    ASSERT_TRUE(openAndWait(dataset("legible.vsx", indexXml("<background rgb=\"0 0 0\"/>"))));
    Settings::instance().instructionsVisible = true;
    run(150);
    Instructions* overlay = testDocument().instructions();
    ASSERT_TRUE(overlay->isVisible());
    ASSERT_TRUE(overlay->hasTextures());
    // The sheet records the pixel size of its body text; on screen it is
    // scaled by the panel's height over the picture's.
    const QImage sheet(QStringLiteral(":/images/instructions.png"));
    const int body = sheet.text(QStringLiteral("BodyTextPx")).toInt();
    ASSERT_GT(body, 0);
    const Instructions::Picture& panel = overlay->panel();
    ASSERT_GT(panel.imageHeight, 0);
    const double onScreen = double(body) * panel.h / panel.imageHeight;
    const double ratio = window->view()->devicePixelRatioF();
    EXPECT_GE(onScreen / ratio, 11.0) << "view height " << window->view()->height();
    // The whole sheet fits in the view.
    EXPECT_GE(panel.x, 0);
}

// Moving the view into another window gives it a new GL context: the scene's
// objects are freed in the old one and made again in the new one, and the
// dataset keeps drawing.
TEST_F(Viewer, KeepsDrawingWhenTheViewMovesToANewContext)
{
    const QByteArray sphere =
        "<background rgb=\"0 0 0\"><sphere><vertex rgb=\"0 1 0\" height=\"-1\"/>"
        "<vertex rgb=\"0 1 0\" height=\"0\"/><vertex rgb=\"1 1 0\" height=\"1\"/>"
        "</sphere></background>";
    ASSERT_TRUE(openAndWait(dataset("moved.vsx", indexXml(sphere))));
    Settings::instance().instructionsVisible = true;
    run(100);
    GLWidget* view = window->view();
    ASSERT_NE(nullptr, view->context());
    QSignalSpy released(view, &GLWidget::glReleased);
    ASSERT_TRUE(testDocument().instructions()->hasTextures());

    QWidget other;
    other.resize(640, 480);
    auto* layout = new QVBoxLayout(&other);
    layout->setContentsMargins(0, 0, 0, 0);
    QLayout* home = view->parentWidget()->layout();
    layout->addWidget(view);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    run(300);
    EXPECT_EQ(1, released.size()) << "the old context was emptied before it went";
    ASSERT_NE(nullptr, view->context());
    EXPECT_TRUE(view->isRendering());
    EXPECT_TRUE(testDocument().instructions()->hasTextures());
    // The sheet covers most of the view; the scene is looked at without it.
    Settings::instance().instructionsVisible = false;
    run(100);

    const QImage image = view->grabFramebuffer();
    const QRgb centre = image.pixel(image.width() / 2, image.height() / 2);
    const QRgb top = image.pixel(image.width() / 2, image.height() / 8);
    const bool ok = near(centre, qRgb(255, 0, 0)) && qGreen(top) > 200;
    saveOnFailure(image, "vistrel-moved-failed.png", ok);
    EXPECT_TRUE(near(centre, qRgb(255, 0, 0))) << std::hex << centre;
    EXPECT_GT(qGreen(top), 200) << "the background sphere is built again: " << std::hex << top;

    // Back home, so that the window owns its view again.
    home->addWidget(view);
    run(200);
    EXPECT_TRUE(near(frame().pixel(frame().width() / 2, frame().height() / 2), qRgb(255, 0, 0)));
}

TEST_F(Viewer, IndexTogglesTheInstructionsAndControlFTheFullScreen)
{
    auto action = [&](const char* name) {
        for (QAction* a : window->findChildren<QAction*>())
            if (a->objectName() == QLatin1String(name))
                return a;
        return static_cast<QAction*>(nullptr);
    };
    QAction* index = action("actionIndex");
    QAction* fullScreen = action("actionFull_screen_on_off");
    ASSERT_TRUE(index && fullScreen);
    EXPECT_EQ(QKeySequence(Qt::Key_F1), index->shortcut());
    EXPECT_EQ(QKeySequence(Qt::CTRL | Qt::Key_F), fullScreen->shortcut());

    // Window shortcuts need the window to be the active one. Without a
    // window manager the focus change is one X request whose answer can be
    // slow on a loaded machine, or lost to a window of an earlier test that
    // is still closing: ask again rather than fail on the first wait.
    bool active = false;
    for (int attempt = 0; attempt < 3 && !active; ++attempt) {
        window->raise();
        window->activateWindow();
        active = QTest::qWaitForWindowActive(window.get());
    }
    ASSERT_TRUE(active);
    QTest::keyClick(window.get(), Qt::Key_F1);
    EXPECT_TRUE(Settings::instance().instructionsVisible);
    QTest::keyClick(window.get(), Qt::Key_F1);
    EXPECT_FALSE(Settings::instance().instructionsVisible);

    auto waitFor = [](const std::function<bool()>& condition) {
        QElapsedTimer t;
        t.start();
        while (!condition() && t.elapsed() < 5000)
            QTest::qWait(20);
        return condition();
    };
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(waitFor([&] { return window->isFullScreen(); }));
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(waitFor([&] { return !window->isFullScreen(); }));
}

TEST(ViewerStartUp, EscClosesTheWindowAndSavesTheSettings)
{
    QSettings store;
    store.clear();
    store.sync();
    Settings::instance() = Settings();
    // Once the program's window is up and active, press Esc in it. The
    // timer is stopped while a check runs: the waits inside run the event
    // loop, which must not re-enter the check.
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        poll.stop();
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<MainWindow*>(w);
            if (!window || !window->isVisible() || !QTest::qWaitForWindowExposed(window, 100))
                continue;
            // Window shortcuts need the window to be the active one.
            window->activateWindow();
            if (QTest::qWaitForWindowActive(window, 1000)) {
                QTest::keyClick(window, Qt::Key_Escape);
                return;
            }
        }
        poll.start();
    });
    poll.start();
    // A window that never closes must fail the test, not hang it. The timer
    // dies with the test: left pending, it would end whatever event loop a
    // later test is waiting in.
    QTimer hang;
    hang.setSingleShot(true);
    QObject::connect(&hang, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    hang.start(30000);
    const int result = runVistrel(*qApp, testDocument());
    EXPECT_EQ(0, result);
    QSettings saved;
    EXPECT_EQ(256, saved.value(QStringLiteral("options/ramusage")).toInt());
    EXPECT_TRUE(saved.contains(QStringLiteral("options/win_size")));
    EXPECT_EQ(QStringLiteral("0.2 0.2"),
              saved.value(QStringLiteral("options/barheight")).toString());
}
