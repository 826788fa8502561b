// The installed program: the layout `cmake --install` lays out (programs,
// shaders beside them, links in bin, desktop entry, MIME type, icon, demo),
// and the staged viewer opening the staged demo.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class Install : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        stage = new QTemporaryDir();
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(VISTREL_CMAKE),
                      {QStringLiteral("--install"), QStringLiteral(VISTREL_BUILD_DIR),
                       QStringLiteral("--prefix"), stage->path()});
        installed = install.waitForFinished(120000) && install.exitCode() == 0;
        log = QString::fromLocal8Bit(install.readAll());
    }
    static void TearDownTestSuite()
    {
        delete stage;
        stage = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(installed) << log.toStdString(); }

    static QString path(const char* relative)
    {
        return stage->path() + QLatin1Char('/') + QLatin1String(relative);
    }

    static QTemporaryDir* stage;
    static bool installed;
    static QString log;
};

QTemporaryDir* Install::stage = nullptr;
bool Install::installed = false;
QString Install::log;

TEST_F(Install, LaysOutProgramsShadersAndDesktopFiles)
{
    // The programs read their shaders from "<own folder>/shaders"; the links
    // in bin must lead there.
    for (const char* program : {"bin/vistrel", "bin/vistrel-tool"}) {
        SCOPED_TRACE(program);
        const QFileInfo link(path(program));
        EXPECT_TRUE(link.isSymLink());
        const QFileInfo target(link.canonicalFilePath());
        EXPECT_TRUE(target.isExecutable());
        for (const char* shader : {"proj.vp", "proj.fp", "framelet.vp", "framelet.fp"})
            EXPECT_TRUE(QFileInfo::exists(target.absolutePath() + QStringLiteral("/shaders/") +
                                          QLatin1String(shader)))
                << shader;
    }
    const QByteArray desktop = readAll(path("share/applications/vistrel.desktop"));
    for (const char* line : {"Exec=vistrel %f", "Icon=vistrel", "Type=Application",
                             "MimeType=application/x-vistrel-dataset;"})
        EXPECT_TRUE(desktop.contains(line)) << line;
    const QByteArray mime = readAll(path("share/mime/packages/vistrel.xml"));
    EXPECT_TRUE(mime.contains("type=\"application/x-vistrel-dataset\""));
    EXPECT_TRUE(mime.contains("<glob pattern=\"*.vsx\"/>"));
    EXPECT_EQ(QSize(256, 256), QImage(path("share/icons/hicolor/256x256/apps/vistrel.png")).size());
    EXPECT_TRUE(QFileInfo::exists(path("share/vistrel/examples/demo/demo.vsx")));

    // The desktop entry is what file managers read: it must validate.
    const QString validate =
        QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(validate.isEmpty()) << "desktop-file-validate (desktop-file-utils) is missing";
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(validate, {path("share/applications/vistrel.desktop")});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(0, check.exitCode()) << check.readAll().toStdString();
}

// Only what a user runs is installed: the asset generators of vistrel-dev
// stay in the build, and the installed tool offers no generator command.
TEST_F(Install, InstallsUserProgramsOnly)
{
    QStringList programs;
    for (const char* folder : {"bin", "libexec/vistrel"})
        programs += QDir(path(folder)).entryList(QDir::Files | QDir::System);
    programs.sort();
    EXPECT_EQ(QStringList({QStringLiteral("vistrel"), QStringLiteral("vistrel"),
                           QStringLiteral("vistrel-tool"), QStringLiteral("vistrel-tool")}),
              programs);
    QProcess help;
    help.start(path("bin/vistrel-tool"), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(30000));
    const QByteArray usage = help.readAllStandardOutput();
    EXPECT_TRUE(usage.contains("vtn-build")) << usage.toStdString();
    for (const char* generator : {"make-demo", "make-images"})
        EXPECT_FALSE(usage.contains(generator)) << usage.toStdString();
}

// Where the staged viewer's window is on the screen: the bounding box of
// everything that is not the black root window.
QRect windowOnScreen(const QImage& screen)
{
    int x0 = screen.width(), y0 = screen.height(), x1 = -1, y1 = -1;
    for (int y = 0; y < screen.height(); y += 2) {
        const QRgb* row = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
        for (int x = 0; x < screen.width(); x += 2) {
            if ((row[x] & 0xffffff) == 0)
                continue;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    }
    return x1 < 0 ? QRect() : QRect(QPoint(x0, y0), QPoint(x1, y1));
}

// The demo's start view: sky above (blue) and the hills below (earth and
// grass, not blue), where
// the splash shows only the black background.
bool showsTheDemo(const QImage& screen, QString* why)
{
    const QRect w = windowOnScreen(screen);
    if (w.width() < 200 || w.height() < 200) {
        *why = QStringLiteral("no window");
        return false;
    }
    // Inside the view: clear of the menu bar above and the status bar below.
    const QRgb sky = screen.pixel(w.left() + 20, w.top() + w.height() / 6);
    const QRgb ground = screen.pixel(w.left() + 20, w.bottom() - w.height() / 6);
    *why = QStringLiteral("window %1,%2 %3x%4, sky %5, ground %6")
               .arg(w.x())
               .arg(w.y())
               .arg(w.width())
               .arg(w.height())
               .arg(sky, 0, 16)
               .arg(ground, 0, 16);
    return qBlue(sky) > 150 && qBlue(sky) > qRed(sky) + 30 && qGreen(ground) > qBlue(ground) + 10 &&
           qGreen(ground) > 40;
}

TEST_F(Install, TheStagedViewerOpensTheStagedDemo)
{
    QTemporaryDir home;
    QProcess viewer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Settings of its own, never the user's; and the default window size.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    viewer.setProcessEnvironment(env);
    // A first run shows the instructions sheet over most of the view; this
    // one has seen it before, so that the scene itself can be looked at.
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("tarnel")));
    QFile conf(home.filePath(QStringLiteral("tarnel/vistrel.conf")));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("[options]\ninstructions=false\n");
    conf.close();
    viewer.setWorkingDirectory(home.path());
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    viewer.start(path("bin/vistrel"), {path("share/vistrel/examples/demo/demo.vsx")});
    ASSERT_TRUE(viewer.waitForStarted(10000));

    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(nullptr, screen);
    QElapsedTimer clock;
    clock.start();
    QString why;
    QImage shot;
    bool shown = false;
    while (!shown && clock.elapsed() < 60000 && viewer.state() == QProcess::Running) {
        QThread::msleep(250);
        shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
        shown = showsTheDemo(shot, &why);
    }
    const bool stillRunning = viewer.state() == QProcess::Running;
    viewer.kill();
    viewer.waitForFinished(10000);
    if (!shown)
        shot.save(QDir::temp().filePath(QStringLiteral("vistrel-staged-demo-failed.png")));
    EXPECT_TRUE(stillRunning) << "the staged viewer ended: " << viewer.readAll().toStdString();
    EXPECT_TRUE(shown) << why.toStdString();
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
