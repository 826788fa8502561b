// vistrel-tool image-info run as a dataset author would: the JSON object for
// JPEG, PNG and DDS photos (levels a DDS lacks left out), photos that do not
// decode, usage errors and missing files, and photos over HTTP.
#include "nginxserver.h"
#include "photofixtures.h"
#include "toolrun.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace photofixtures;

namespace {

// Runs the tool with "image-info" put before the given arguments, a copy of the system
// environment, and 60000 as the time limit passed to runTool. When a certificate file is given, it
// goes into VISTREL_CA_CERTIFICATES so the HTTPS case can trust the test server.
ToolRun tool(const QStringList& args, const QString& trusted = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An empty path adds nothing, so local files and plain HTTP runs inherit whatever the system
    // environment already holds.
    if (!trusted.isEmpty())
        env.insert(QStringLiteral("VISTREL_CA_CERTIFICATES"), trusted);
    return runTool(QStringList{QStringLiteral("image-info")} + args, 60000, &env);
}

// Builds one expected entry of the "levels" array. Arrays are compared whole, so these key names
// and their values must match the tool's JSON exactly.
QJsonObject level(int l, int w, int h, int bytes, int mipmapped)
{
    return QJsonObject{{QStringLiteral("level"), l},
                       {QStringLiteral("width"), w},
                       {QStringLiteral("height"), h},
                       {QStringLiteral("byteSize"), bytes},
                       {QStringLiteral("byteSizeMipmapped"), mipmapped}};
}

} // namespace

TEST(ImageInfo, JsonReport)
{
    QTemporaryDir dir;
    // The upper-case extension still expects format "JPG".
    const QString jpg = dir.filePath(QStringLiteral("photo.JPG"));
    const QString png = dir.filePath(QStringLiteral("photo.png"));
    const QString dds = dir.filePath(QStringLiteral("big.dds"));
    const QString one = dir.filePath(QStringLiteral("one.dds"));
    const QString tif = dir.filePath(QStringLiteral("named.tif"));
    const QString corrupt = dir.filePath(QStringLiteral("corrupt.jpg"));
    const QString badDds = dir.filePath(QStringLiteral("bad.dds"));
    const QString empty = dir.filePath(QStringLiteral("empty.png"));
    ASSERT_TRUE(save(pattern(1000, 750), jpg));
    ASSERT_TRUE(save(pattern(40, 30), png));
    // The file is saved under a .png name so save() writes PNG data, then renamed to .tif. Its
    // case still expects format "JPG" with decodes true, so the reported format does not follow
    // the file's content.
    ASSERT_TRUE(save(pattern(40, 30), tif.left(tif.size() - 4) + QStringLiteral(".png")));
    QFile::rename(tif.left(tif.size() - 4) + QStringLiteral(".png"), tif);
    ASSERT_TRUE(writeFile(dds, ddsFile(1024, 768, 10, Qt::red, 11)));
    ASSERT_TRUE(writeFile(one, ddsFile(64, 32, 1, Qt::red, 0)));
    // 999 bytes of 'q' do not decode. The case expects status 1, zeroed levels and an error
    // string.
    ASSERT_TRUE(writeFile(corrupt, QByteArray(999, 'q')));
    // A header declaring DXT5 followed by zeros. The case expects format "DXT1", ddsLevels 0 and
    // no levels at all.
    ASSERT_TRUE(writeFile(badDds, ddsHeader(64, 64, 1, "DXT5") + QByteArray(2048, 0)));
    ASSERT_TRUE(writeFile(empty, QByteArray()));

    // ddsLevels is JSON null for non-DDS files. error tells whether the report's "error" field
    // should be a string rather than null.
    struct Case
    {
        QString path;
        int status;
        const char* format;
        bool decodes;
        QJsonValue ddsLevels;
        QJsonArray levels;
        bool error;
    };
    const QJsonValue null(QJsonValue::Null);
    // Worked numbers for the JPEG: 1000 x 750 x 4 = 3,000,000 bytes, and the mipmapped size is 4/3
    // of that, 4,000,000. For non-DDS files, level 4 repeats level 0's size. For the 1024 x 768
    // DDS, level 4 is 64 x 48 at half a byte per pixel, 1536 bytes, and its mipmapped size equals
    // its plain size. The one-level DDS lists level 0 only.
    const Case cases[] = {
        {jpg, 0, "JPG", true, null,
         QJsonArray{level(0, 1000, 750, 3000000, 4000000), level(4, 1000, 750, 3000000, 4000000)},
         false},
        {png, 0, "PNG", true, null,
         QJsonArray{level(0, 40, 30, 4800, 6400), level(4, 40, 30, 4800, 6400)}, false},
        {tif, 0, "JPG", true, null,
         QJsonArray{level(0, 40, 30, 4800, 6400), level(4, 40, 30, 4800, 6400)}, false},
        {dds, 0, "DXT1", true, 10,
         QJsonArray{level(0, 1024, 768, 393216, 393216), level(4, 64, 48, 1536, 1536)}, false},
        {one, 0, "DXT1", true, 1, QJsonArray{level(0, 64, 32, 1024, 1024)}, false},
        {corrupt, 1, "JPG", false, null, QJsonArray{level(0, 0, 0, 0, 0), level(4, 0, 0, 0, 0)},
         true},
        {empty, 1, "PNG", false, null, QJsonArray{level(0, 0, 0, 0, 0), level(4, 0, 0, 0, 0)},
         true},
        {badDds, 1, "DXT1", false, 0, QJsonArray{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const ToolRun r = tool({c.path, QStringLiteral("--json")});
        EXPECT_EQ(c.status, r.status) << r.err.constData();
        const QJsonObject o = QJsonDocument::fromJson(r.out).object();
        EXPECT_EQ(c.path, o.value(QStringLiteral("path")).toString());
        EXPECT_EQ(QString::fromLatin1(c.format), o.value(QStringLiteral("format")).toString());
        EXPECT_EQ(c.decodes, o.value(QStringLiteral("decodes")).toBool());
        EXPECT_EQ(c.ddsLevels, o.value(QStringLiteral("ddsLevels")));
        EXPECT_EQ(c.levels, o.value(QStringLiteral("levels")).toArray());
        // "error" is a string exactly on failure and null on success; both directions are checked.
        EXPECT_EQ(c.error, o.value(QStringLiteral("error")).isString());
        EXPECT_EQ(!c.error, o.value(QStringLiteral("error")).isNull());
        // Exactly six keys: path, format, decodes, ddsLevels, levels and error.
        EXPECT_EQ(6, o.size());
        // The text report tells the same.
        const ToolRun text = tool({c.path});
        EXPECT_EQ(c.status, text.status);
        EXPECT_TRUE(text.out.contains(QByteArray("format: ") + c.format)) << text.out.constData();
    }
}

TEST(ImageInfo, UsageErrorsAndMissingFiles)
{
    // Usage errors and missing files all expect exit status 2, unlike status 1 for a file that
    // exists but does not decode, and a message on stderr.
    const QStringList cases[] = {
        {},
        {QStringLiteral("--json")},
        {QStringLiteral("a.jpg"), QStringLiteral("b.jpg")},
        {QStringLiteral("a.jpg"), QStringLiteral("--bogus")},
        {QStringLiteral("/nonexistent/photo.jpg")},
        {QStringLiteral("/nonexistent/photo.dds"), QStringLiteral("--json")},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        const ToolRun r = tool(args);
        EXPECT_EQ(2, r.status);
        EXPECT_FALSE(r.err.isEmpty());
    }
}

class ImageInfoOverNetwork : public ::testing::TestWithParam<NginxServer::Scheme>
{
};

TEST_P(ImageInfoOverNetwork, ReadsPhotos)
{
    QTemporaryDir root;
    ASSERT_TRUE(save(pattern(64, 48), root.filePath(QStringLiteral("a.jpg"))));
    ASSERT_TRUE(writeFile(root.filePath(QStringLiteral("c.dds")), ddsFile(64, 64, 5, Qt::blue, 5)));
    NginxServer nginx;
    // nginx serves the temporary directory. In the HTTPS case, its certificate file is handed to
    // the tool through tool().
    ASSERT_TRUE(nginx.start(root.path(), GetParam())) << nginx.errorText().toStdString();
    const QString trusted =
        GetParam() == NginxServer::Scheme::Https ? nginx.certificateFile() : QString();
    struct Case
    {
        QString url;
        int status;
        int width0;
    };
    // width0 of 0 marks the failing case, which is then checked by its error text rather than its
    // levels.
    const Case cases[] = {
        {nginx.url(QStringLiteral("/a.jpg")), 0, 64},
        {nginx.url(QStringLiteral("/c.dds")), 0, 64},
        {nginx.url(QStringLiteral("/missing.jpg")), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const ToolRun r = tool({c.url, QStringLiteral("--json")}, trusted);
        EXPECT_EQ(c.status, r.status);
        const QJsonObject o = QJsonDocument::fromJson(r.out).object();
        // "decodes" is true exactly when the run succeeds.
        EXPECT_EQ(c.status == 0, o.value(QStringLiteral("decodes")).toBool());
        const QJsonArray levels = o.value(QStringLiteral("levels")).toArray();
        if (c.width0) {
            ASSERT_FALSE(levels.isEmpty());
            EXPECT_EQ(c.width0, levels.at(0).toObject().value(QStringLiteral("width")).toInt());
        } else {
            EXPECT_TRUE(
                o.value(QStringLiteral("error")).toString().contains(QLatin1String("404")) ||
                o.value(QStringLiteral("error"))
                    .toString()
                    .contains(QLatin1String("not found"), Qt::CaseInsensitive))
                << qPrintable(o.value(QStringLiteral("error")).toString());
        }
    }
}

// The name generator gives each instantiated test the suffix "http" or "https".
INSTANTIATE_TEST_SUITE_P(Schemes, ImageInfoOverNetwork,
                         ::testing::Values(NginxServer::Scheme::Http, NginxServer::Scheme::Https),
                         [](const auto& info) {
                             return std::string(info.param == NginxServer::Scheme::Https ? "https"
                                                                                         : "http");
                         });
