// Loading models through the real main window: a model of five million
// triangles loads while the window keeps processing events, and Esc in the
// loading dialog or opening another dataset cancels it; a malformed PLY is
// shown as far as it was read, with a warning naming the importer's message;
// a dataset and its PLY model over HTTP from nginx.
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "core/messagelog.h"
#include "gridply.h"
#include "models/model3d.h"
#include "models/polymodel3d.h"
#include "nginxserver.h"
#include "scene/document.h"
#include "scene/settings.h"
#include "viewerdocument.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// An ASCII PLY header with four red vertices at the corners (±2, ±2, 0) of a square around the
// origin, declaring two faces that callers append. The complete square's radius is sqrt(2² + 2²) =
// sqrt(8) ≈ 2.83, which the tests compare against; a body with fewer faces than declared makes the
// file malformed.
const QByteArray plyHeader = "ply\nformat ascii 1.0\nelement vertex 4\n"
                             "property float x\nproperty float y\nproperty float z\n"
                             "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                             "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
                             "-2 -2 0 255 0 0\n2 -2 0 255 0 0\n2 2 0 255 0 0\n-2 2 0 255 0 0\n";

// An index looking from z = 10 at a model around the origin, over blue.
QByteArray indexXml(const QByteArray& model)
{
    // The model path is pasted into the attribute unescaped, so callers pass plain relative paths
    // such as "./square.ply". The viewport matches the 640 x 480 window, and the blue background
    // keeps empty pixels from ever passing isRed.
    return "<scene name=\"Load\" updirection=\"0 1 0\"><model filename=\"" + model +
           "\"/><camera><StartCam TranslationVector=\"0 0 -10 1\" RotationMatrix=\"1 0 0 0 0 1 "
           "0 0 0 0 1 0 0 0 0 1\" FocalMm=\"35\" ViewportPx=\"640 480\" CenterPx=\"320 240\" "
           "PixelSizeMm=\"0.05 0.05\" LensDistortion=\"0 0\"/></camera>"
           "<background rgb=\"0 0 1\"/></scene>";
}

bool isRed(QRgb p)
{
    // The loose thresholds allow for shading and edge blending. The background (0, 0, 255) fails
    // on blue, so only the model's faces count.
    return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
}

// Runs the event loop for up to ms milliseconds, until done() holds.
bool spinUntil(int ms, const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    // Polls every 10 ms. The final done() is checked again after the deadline, so a condition met
    // at the last moment still counts.
    while (!done() && t.elapsed() < ms)
        QTest::qWait(10);
    return done();
}

class ViewerLoad : public ::testing::Test
{
protected:
    // The five-million-triangle file is costly to write, so it is written once per suite and
    // shared by every test. It sits on the heap so that TearDownTestSuite can delete the
    // directory.
    static void SetUpTestSuite()
    {
        s_big = new QTemporaryDir();
        ASSERT_TRUE(s_big->isValid());
        // 2 x 1582 x 1582 = 5 005 448 triangles.
        ASSERT_TRUE(writeGridPly(s_big->filePath(QStringLiteral("big.ply")), 1582));
        // The model path is relative to the index, which sits beside it.
        write(s_big->filePath(QStringLiteral("big.vsx")), indexXml("./big.ply"));
    }
    static void TearDownTestSuite()
    {
        delete s_big;
        s_big = nullptr;
    }

    // Each test gets its own directory holding the complete square (faces 0 1 2 and 0 2 3) and a
    // freshly shown window.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        write(dir.filePath(QStringLiteral("square.ply")), plyHeader + "3 0 1 2\n3 0 2 3\n");
        write(dir.filePath(QStringLiteral("square.vsx")), indexXml("./square.ply"));
        window = showFreshWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override { window.reset(); }

    // Truncates any earlier file and checks that every byte was written.
    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(bytes.size(), f.write(bytes));
    }

    bool rendering() const { return window->view()->isRendering(); }
    // Null when the document has no model or when it is not a PolyModel3D.
    PolyModel3D* model() const { return qobject_cast<PolyModel3D*>(testDocument().model()); }

    static QTemporaryDir* s_big;
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> window;
};

QTemporaryDir* ViewerLoad::s_big = nullptr;

TEST_F(ViewerLoad, BigModelKeepsTheWindowResponsiveAndEscOrAnotherDatasetCancelsIt)
{
    Document& doc = testDocument();
    QSignalSpy loaded(&doc, &Document::loaded);
    QSignalSpy errors(&doc, &Document::error);
    // Set once a Reading progress report has more than zero bytes done. Because the window is the
    // connection's context, the lambda is dropped when the window goes.
    bool reading = false;
    QObject::connect(&doc, &Document::modelProgress, window.get(),
                     [&](int stage, qint64 done, qint64) {
                         reading = reading || (stage == Model3D::Reading && done > 0);
                     });
    int ticks = 0;
    // Counts ticks only while the GUI thread runs its events. During the 300 ms wait, a blocked
    // loop would add few or no ticks.
    QTimer timer; // on the GUI thread
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();

    enum How
    {
        Escape,
        OpenAnother
    };
    // Both ways of cancelling run in turn on the same window and spies, so loaded and reading are
    // reset at the start of each round.
    for (How how : {Escape, OpenAnother}) {
        SCOPED_TRACE(how == Escape ? "Esc" : "open another");
        loaded.clear();
        reading = false;
        window->open(s_big->filePath(QStringLiteral("big.vsx")));
        ASSERT_TRUE(spinUntil(60000, [&] { return reading; })) << "no progress";
        ASSERT_NE(nullptr, model());
        ASSERT_TRUE(model()->isLoading());
        // The window keeps running its events while the file is read.
        const int ticksBefore = ticks;
        QTest::qWait(300);
        // If the model finished within 300 ms, there is nothing left to cancel, so the round stops
        // here.
        ASSERT_TRUE(model() && model()->isLoading()) << "loaded too fast to be cancelled";
        // At least 10 ticks in 300 ms, a third of the ideal 30, shows the loop was not starved
        // while reading.
        EXPECT_GE(ticks - ticksBefore, 10);
        QDialog* dialog = window->view()->loadingDialog();
        ASSERT_NE(nullptr, dialog);
        const QLabel* text = dialog->findChild<QLabel*>(QStringLiteral("message"));
        ASSERT_NE(nullptr, text);
        EXPECT_TRUE(text->text().startsWith(QStringLiteral("Reading the model: ")))
            << text->text().toStdString();
        // Bytes divided by 1048576 and printed with one decimal; for example, 157286400 bytes
        // gives "150.0".
        const double mb =
            double(QFileInfo(s_big->filePath(QStringLiteral("big.ply"))).size()) / 1048576.0;
        EXPECT_TRUE(text->text().endsWith(QStringLiteral(" of %1 MB").arg(mb, 0, 'f', 1)))
            << text->text().toStdString();

        if (how == Escape) {
            QTest::keyClick(dialog, Qt::Key_Escape);
            EXPECT_TRUE(spinUntil(2000, [&] { return !window->view()->loadingDialog(); }));
            EXPECT_EQ(nullptr, doc.model()) << "the loading model is dropped";
            // Gives a cancelled load time to emit a late loaded() if it still could.
            QTest::qWait(500);
            EXPECT_TRUE(loaded.isEmpty()) << "no late loaded() from the cancelled model";
            EXPECT_FALSE(rendering());
        } else {
            window->open(dir.filePath(QStringLiteral("square.vsx")));
            ASSERT_TRUE(spinUntil(10000, [&] { return rendering(); }));
            QTest::qWait(500);
            // Exactly one loaded(), the square's: the cancelled big load must add none.
            EXPECT_EQ(1, loaded.size()) << "only the second dataset arrives";
            ASSERT_NE(nullptr, doc.model());
            EXPECT_NEAR(std::sqrt(8.0f), doc.model()->radius(), 1e-4f) << "the square's";
        }
        EXPECT_TRUE(errors.isEmpty());
    }
}

// Runs action while answering the first message box that comes up; returns
// its title and text.
std::pair<QString, QString> answerMessageBox(const std::function<void()>& action)
{
    // A timer is used because the message box may run its own modal loop inside action, and the
    // timer still fires there. The isNull check means only the first box is recorded and answered.
    std::pair<QString, QString> seen;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible() && seen.first.isNull()) {
                seen = {box->windowTitle(), box->text()};
                box->button(QMessageBox::Ok)->click();
            }
        }
    });
    poll.start();
    action();
    // The box may also come up after action returns, so the loop keeps running for up to 10 s.
    spinUntil(10000, [&] { return !seen.first.isNull(); });
    return seen;
}

// A window that goes while its model is still loading takes its loading
// dialog with it: the progress of the next load must not reach either.
TEST_F(ViewerLoad, AWindowClosedWhileLoadingLeavesNothingBehind)
{
    Document& doc = testDocument();
    bool reading = false;
    QObject::connect(&doc, &Document::modelProgress, window.get(),
                     [&](int stage, qint64 done, qint64) {
                         reading = reading || (stage == Model3D::Reading && done > 0);
                     });
    window->open(s_big->filePath(QStringLiteral("big.vsx")));
    ASSERT_TRUE(spinUntil(20000, [&] { return reading; }));
    // The window is destroyed mid-read; then no top-level loading dialog may remain.
    window.reset();
    QTest::qWait(50);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QDialog*>(w) && w->windowTitle() == QLatin1String("Load dataset"))
            << "the loading dialog outlived its view";

    // The new window is built on the same document, so any progress the abandoned load still sends
    // would reach it.
    window = std::make_unique<MainWindow>(doc);
    window->resize(640, 480);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->open(dir.filePath(QStringLiteral("square.vsx")));
    ASSERT_TRUE(spinUntil(20000, [&] { return rendering(); }));
    ASSERT_NE(nullptr, model());
    EXPECT_NEAR(std::sqrt(8.0f), model()->radius(), 1e-4f);
}

TEST_F(ViewerLoad, MalformedPlyShowsTheWarningAndWhatWasRead)
{
    // The second face is cut short: the first (the lower right half of the
    // square) was read.
    const QString ply = dir.filePath(QStringLiteral("cut.ply"));
    // The second face stops after "3 0", missing two indices, while the header still declares two
    // faces.
    write(ply, plyHeader + "3 0 1 2\n3 0");
    write(dir.filePath(QStringLiteral("cut.vsx")), indexXml("./cut.ply"));
    MessageLog::clear();
    const auto seen =
        answerMessageBox([&] { window->open(dir.filePath(QStringLiteral("cut.vsx"))); });
    EXPECT_EQ(QStringLiteral("Model read with errors"), seen.first);
    EXPECT_TRUE(seen.second.startsWith(QStringLiteral("Error while reading the model ")))
        << seen.second.toStdString();
    EXPECT_TRUE(seen.second.contains(QStringLiteral("cut.ply"))) << seen.second.toStdString();
    // The importer's message is matched exactly as it is spelled.
    EXPECT_TRUE(seen.second.endsWith(QStringLiteral(":\nUnespected eof")))
        << seen.second.toStdString();
    const QStringList log = MessageLog::lines();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(
        log.last().endsWith(QStringLiteral("warning: Model read with errors: ") + seen.second))
        << log.last().toStdString();

    ASSERT_TRUE(spinUntil(5000, [&] { return rendering(); })) << "what was read is shown";
    QTest::qWait(100);
    const QImage image = window->view()->grabFramebuffer();
    const int w = image.width(), h = image.height();
    // Points a twentieth of the size right-below and left-above the centre; in a 640 x 480 picture
    // these are (352, 264) and (288, 216). The first falls in the triangle 0 1 2 that was read,
    // the second in the missing 0 2 3, which shows blue.
    const bool ok = isRed(image.pixel(w / 2 + w / 20, h / 2 + h / 20)) &&
                    !isRed(image.pixel(w / 2 - w / 20, h / 2 - h / 20));
    // Keeps the failing picture in the temporary directory for inspection.
    if (!ok)
        image.save(QDir::temp().filePath(QStringLiteral("vistrel-cut-failed.png")));
    EXPECT_TRUE(isRed(image.pixel(w / 2 + w / 20, h / 2 + h / 20))) << "the face read";
    EXPECT_FALSE(isRed(image.pixel(w / 2 - w / 20, h / 2 - h / 20))) << "the face cut";
}

TEST_F(ViewerLoad, DatasetAndPlyModelOverHttp)
{
    // nginx serves this test's directory, so the index and the PLY it names relatively are both
    // fetched over HTTP.
    NginxServer server;
    ASSERT_TRUE(server.start(dir.path())) << server.errorText().toStdString();
    QSignalSpy errors(&testDocument(), &Document::error);
    window->open(server.url(QStringLiteral("/square.vsx")));
    ASSERT_TRUE(spinUntil(20000, [&] { return rendering(); }))
        << (errors.isEmpty() ? std::string() : errors.first().at(1).toString().toStdString());
    ASSERT_NE(nullptr, testDocument().model());
    EXPECT_NEAR(std::sqrt(8.0f), testDocument().model()->radius(), 1e-4f);
    QTest::qWait(100);
    const QImage image = window->view()->grabFramebuffer();
    // The centre lies on the diagonal shared by the two triangles, so it is red whichever one
    // covers it.
    EXPECT_TRUE(isRed(image.pixel(image.width() / 2, image.height() / 2)));
}

} // namespace
