// Start-up sequence.
#include "startup.h"

#include "gl/glcheck.h"
#include "gl/glcontext.h"
#include "io/mdatasource.h"
#include "mainwindow.h"
#include "scene/settings.h"

#include <QApplication>
#include <QMessageBox>
#include <QSplashScreen>
#include <QSurfaceFormat>
#include <memory>

void setDefaultSurfaceFormat()
{
    // GLEW finds its entry points through GLX; make the X11 platform give
    // GLX contexts unless the user chose otherwise.
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_glx");
    // Every context of the program, shared ones included, gets it.
    QSurfaceFormat::setDefaultFormat(programSurfaceFormat());
}

int runVistrel(QApplication& app, Document& doc)
{
    QCoreApplication::setOrganizationName(QStringLiteral("tarnel"));
    QCoreApplication::setApplicationName(QStringLiteral("vistrel"));

    {
        // A throw-away context, only to ask the driver what it offers.
        QStringList messages;
        OffscreenContext context;
        const bool current = context.create() && context.makeCurrent();
        const bool supported = checkOpenGLSupport(current, messages);
        context.doneCurrent();
        if (!supported) {
            QMessageBox::information(
                nullptr, QObject::tr("OpenGL error"),
                QObject::tr("This machine does not support all the OpenGL extensions required by "
                            "Vistrel!\n\n(%1)\n\nThe program will now quit.")
                    .arg(messages.join(QLatin1Char('\n'))),
                QMessageBox::Ok, QMessageBox::NoButton);
            return 0;
        }
    }

    Settings::instance().load();
    trustCertificatesFromEnvironment();

    auto splash =
        std::make_unique<QSplashScreen>(QPixmap(QStringLiteral(":/images/vistrel_splash.png")));
    splash->show();

    // Deleted before returning, so that the scene's GL objects go while the
    // view's context still exists.
    auto window = std::make_unique<MainWindow>(doc);
    if (Settings::instance().windowMaximized)
        window->showMaximized();
    else
        window->show();
    splash->finish(window.get());
    // finish() gives up waiting when the window manager does not expose the
    // window in time, and the splash then stays up and keeps the program
    // alive after its last real window closes.
    splash->close();

    // The toolkit's own options are gone from the arguments; the first one
    // left is the dataset. (Decoded with the local 8-bit encoding, so that
    // non-ASCII file names reach the file system unchanged.)
    const QStringList args = QCoreApplication::arguments();
    if (args.size() > 1)
        window->open(args.at(1));

    // Waiting for the window to appear ran the event loop: a window closed
    // in the meantime (Esc at once) has ended the run already, and the loop
    // would otherwise wait for a last window that is gone.
    const int result = window->isVisible() ? app.exec() : 0;
    if (result == 0)
        Settings::instance().save();
    splash.reset();
    window.reset();
    return result;
}
