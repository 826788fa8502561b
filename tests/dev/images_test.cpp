// vistrel-dev make-images: the pictures compiled into the viewer, drawn
// afresh and as committed in resources/images.
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct Picture
{
    const char* name;
    QSize size;
    QPoint transparent; // outside the drawn shape
    QPoint opaque;      // inside it
};

// Sizes the viewer lays its overlay and splash out by.
const Picture pictures[] = {
    {"vistrel_splash.png", {800, 630}, {1, 1}, {400, 315}},
    {"instructions.png", {1060, 640}, {1, 1}, {530, 320}},
    {"button.png", {57, 57}, {1, 1}, {28, 28}},
    {"vistrel.png", {256, 256}, {1, 1}, {128, 128}},
};

void expectPictures(const QString& dir)
{
    for (const Picture& p : pictures) {
        SCOPED_TRACE(p.name);
        const QImage img(dir + QLatin1Char('/') + QLatin1String(p.name));
        ASSERT_FALSE(img.isNull());
        EXPECT_EQ(p.size, img.size());
        EXPECT_TRUE(img.hasAlphaChannel());
        EXPECT_EQ(0, qAlpha(img.pixel(p.transparent)));
        EXPECT_GT(qAlpha(img.pixel(p.opaque)), 200);
    }
}

TEST(MakeImages, DrawsThePicturesWithTheirSizesAndTransparency)
{
    QTemporaryDir dir;
    QProcess tool;
    // The tool must not need a display, whatever the environment says.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral(VISTREL_DEV_PATH), {QStringLiteral("make-images"), dir.path()});
    ASSERT_TRUE(tool.waitForFinished(120000));
    ASSERT_EQ(0, tool.exitCode()) << tool.readAllStandardError().toStdString();
    expectPictures(dir.path());
}

TEST(MakeImages, CommittedPicturesAreListedInTheResourceFile)
{
    expectPictures(QStringLiteral(VISTREL_RESOURCES_DIR "/images"));
    QFile qrc(QStringLiteral(VISTREL_RESOURCES_DIR "/resources.qrc"));
    ASSERT_TRUE(qrc.open(QIODevice::ReadOnly));
    const QByteArray text = qrc.readAll();
    EXPECT_TRUE(text.contains("<qresource prefix=\"/images\">"));
    for (const Picture& p : pictures)
        EXPECT_TRUE(text.contains(QByteArray("<file alias=\"") + p.name + "\">images/" + p.name +
                                  "</file>"))
            << p.name;
}

} // namespace
