// Names outside ASCII, end to end through vistrel-tool: an index données.vsx
// naming a PLY model, a vtn model and photos in a folder Höhe/, some
// references written raw and some percent-encoded, read from disk and from
// nginx over http and https with the scheme in any letter case; the vtn model
// and a photo opened on their own the same ways.
#include "dataset/vistrelindexwrite.h"
#include "nginxserver.h"
#include "smalldataset.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

class UnicodeNames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
        folder = root + QStringLiteral("/H\u00f6he");
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(writeFile(folder + QStringLiteral("/mod\u00e8le.ply"), cubePly()));
        const ToolRun build =
            runTool({QStringLiteral("vtn-build"), folder + QStringLiteral("/mod\u00e8le.ply"),
                     QStringLiteral("-o"), folder + QStringLiteral("/mod\u00e8le.vtn")});
        ASSERT_EQ(0, build.status) << build.err.toStdString();
        for (const char* name : {"photo 1.jpg", "photo 2.jpg"})
            ASSERT_TRUE(writeImage(folder + QLatin1Char('/') + QLatin1String(name), 64, 48));
        for (const char* name : {"vue 1.jpg", "vue 2.jpg"})
            ASSERT_TRUE(writeImage(folder + QLatin1Char('/') + QLatin1String(name), 32, 24));
        writeIndex(QStringLiteral("donn\u00e9es.vsx"), QStringLiteral("mod\u00e8le.ply"));
        writeIndex(QStringLiteral("donn\u00e9es-vtn.vsx"), QStringLiteral("mod\u00e8le.vtn"));
        if (!http.start(root))
            GTEST_SKIP() << http.errorText().toStdString();
        if (!https.start(root, NginxServer::Scheme::Https))
            GTEST_SKIP() << https.errorText().toStdString();
        trusting.insert(QStringLiteral("VISTREL_CA_CERTIFICATES"), https.certificateFile());
    }

    // An index at the root naming the files of Höhe/: the model and the first
    // shot's photo raw, the rest percent-encoded as UTF-8.
    void writeIndex(const QString& name, const QString& model)
    {
        VistrelIndex index;
        index.setName(QStringLiteral("W\u00fcrfel"));
        index.setModelFile(folder + QLatin1Char('/') + model);
        index.setStartCamera(camera({0, 0, 9}, {1, 0, 0}, {0, 0, 1}));
        IndexCollection c;
        c.setName(QStringLiteral("Ring"));
        c.appendShot(folder + QStringLiteral("/photo 1.jpg"), folder + QStringLiteral("/vue 1.jpg"),
                     0, true, camera({0, 0, 5}, {1, 0, 0}, {0, 0, 1}), 5);
        c.appendShot(folder + QStringLiteral("/photo 2.jpg"), folder + QStringLiteral("/vue 2.jpg"),
                     0, true, camera({5, 0, 0}, {0, 0, -1}, {1, 0, 0}), 5);
        c.setPositionOfId({0, 1});
        index.appendCollection(c);
        const QString path = root + QLatin1Char('/') + name;
        QString error;
        ASSERT_TRUE(vistrel::writeIndexFile(index, path, &error)) << error.toStdString();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QString text = QString::fromLatin1(f.readAll());
        f.close();
        for (const char* file : {"vue 1.jpg", "photo 2.jpg", "vue 2.jpg"}) {
            const QString from = QStringLiteral("\"./H\u00f6he/%1\"").arg(QLatin1String(file));
            ASSERT_TRUE(text.contains(from)) << text.toStdString();
            text.replace(
                from, QStringLiteral("\"./H%C3%B6he/%1\"")
                          .arg(QString::fromLatin1(QUrl::toPercentEncoding(QLatin1String(file)))));
        }
        ASSERT_TRUE(writeFile(path, text.toLatin1()));
    }

    // The same resource as a local path and as URLs of both servers, raw,
    // percent-encoded, and with the scheme in capitals or mixed case.
    QStringList locations(const QString& rel) const
    {
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(rel, "/"));
        const QString httpPort = QString::number(http.port());
        const QString httpsPort = QString::number(https.port());
        return {root + QLatin1Char('/') + rel, http.url(QLatin1Char('/') + rel),
                QStringLiteral("HTTP://127.0.0.1:%1/%2").arg(httpPort, encoded),
                QStringLiteral("Https://127.0.0.1:%1/%2").arg(httpsPort, rel),
                QStringLiteral("hTTPs://127.0.0.1:%1/%2").arg(httpsPort, encoded)};
    }

    QTemporaryDir tmp;
    QString root, folder;
    NginxServer http, https;
    QProcessEnvironment trusting = QProcessEnvironment::systemEnvironment();
};

TEST_F(UnicodeNames, IndexesAndTheirFilesOpenFromEverywhere)
{
    struct Case
    {
        const char* index;
        const char* model;
    } cases[] = {
        {"donn\u00e9es.vsx", "mod\u00e8le.ply"},
        {"donn\u00e9es-vtn.vsx", "mod\u00e8le.vtn"},
    };
    for (const Case& c : cases) {
        for (const QString& location : locations(QString::fromUtf8(c.index))) {
            SCOPED_TRACE(location.toStdString());
            const ToolRun r = runTool(
                {QStringLiteral("check"), QStringLiteral("--files"), location}, 60000, &trusting);
            EXPECT_EQ(0, r.status) << r.out.toStdString() << r.err.toStdString();
            // The model, two photos and two thumbnails.
            EXPECT_TRUE(r.out.contains(", 5 file(s) read, 0 problem(s)\n")) << r.out.toStdString();
            EXPECT_TRUE(QString::fromUtf8(r.out).contains(QString::fromUtf8(c.model)))
                << r.out.toStdString();
        }
    }
}

TEST_F(UnicodeNames, TheVtnModelAndAPhotoOpenFromEverywhere)
{
    for (const QString& location : locations(QStringLiteral("H\u00f6he/mod\u00e8le.vtn"))) {
        SCOPED_TRACE(location.toStdString());
        const ToolRun r = runTool({QStringLiteral("vtn-info"), location}, 60000, &trusting);
        EXPECT_EQ(0, r.status) << r.out.toStdString() << r.err.toStdString();
    }
    for (const QString& location : locations(QStringLiteral("H\u00f6he/photo 1.jpg"))) {
        SCOPED_TRACE(location.toStdString());
        const ToolRun r = runTool({QStringLiteral("image-info"), location}, 60000, &trusting);
        EXPECT_EQ(0, r.status) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.contains("64")) << r.out.toStdString();
    }
}

} // namespace
