// Times the viewer as a user meets it: from the start of the process to the
// first frame of the dataset on screen, and the frame time while it renders,
// against the frame time of the idle view (the splash) measured in the same
// run as the baseline.
//
//   viewer_frames [dataset] [seconds per measurement] [picture.png]
//
// With a picture path, the first rendered frame is saved there too.
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "app/startup.h"
#include "scene/document.h"
#include "scene/settings.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace {

// Mean time per frame over a window of the continuous frame loop.
double meanFrameMs(GLWidget* view, bool rendering, int ms)
{
    int frames = 0;
    QElapsedTimer clock;
    const QMetaObject::Connection c =
        QObject::connect(view, &GLWidget::frameDrawn, [&](bool drawnRendering) {
            if (drawnRendering != rendering)
                return;
            if (frames == 0)
                clock.start();
            ++frames;
            if (!rendering)
                view->update(); // the idle view does not repaint on its own
        });
    view->update();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(c);
    return frames > 1 ? double(clock.elapsed()) / (frames - 1) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    QStandardPaths::setTestModeEnabled(true); // leave the user's settings alone
    setDefaultSurfaceFormat();
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString dataset = args.size() > 1 ? args.at(1) : QStringLiteral(VISTREL_DEMO_INDEX);
    const int ms = args.size() > 2 ? args.at(2).toInt() * 1000 : 3000;

    Settings::instance() = Settings();
    Settings::instance().instructionsVisible = false;
    Document document;
    MainWindow window(document);
    window.resize(1024, 768);
    window.show();
    GLWidget* view = window.view();

    qint64 firstFrameMs = -1;
    QEventLoop waitFirst;
    QObject::connect(view, &GLWidget::frameDrawn, [&](bool rendering) {
        if (rendering && firstFrameMs < 0) {
            firstFrameMs = sinceStart.elapsed();
            waitFirst.quit();
        }
    });
    bool failed = false;
    QObject::connect(&document, &Document::error, [&](const QString& title, const QString& body) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(body));
        failed = true;
        waitFirst.quit();
    });
    window.open(dataset);
    if (firstFrameMs < 0 && !failed) {
        QTimer::singleShot(120000, &waitFirst, &QEventLoop::quit);
        waitFirst.exec();
    }
    if (failed || firstFrameMs < 0) {
        std::fprintf(stderr, "the dataset did not render\n");
        return 1;
    }

    if (args.size() > 3)
        view->grabFramebuffer().save(args.at(3));
    const double scene = meanFrameMs(view, true, ms);
    view->stopRender();
    const double idle = meanFrameMs(view, false, ms);
    std::printf("dataset: %s\n", qPrintable(dataset));
    std::printf("view: %d x %d\n", view->width(), view->height());
    std::printf("start of process to first rendered frame: %lld ms\n", firstFrameMs);
    std::printf("frame time, dataset: %.2f ms\n", scene);
    std::printf("frame time, idle view (baseline): %.2f ms\n", idle);
    if (idle > 0)
        std::printf("ratio dataset / idle: %.2f\n", scene / idle);
    return 0;
}
