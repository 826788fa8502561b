// vistrel-tool check, run as a separate process on local files and on URLs
// served by nginx.
#include "nginxserver.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Prepends the "check" subcommand and runs the tool with runTool's default timeout and the
// inherited environment.
ToolRun tool(const QStringList& args)
{
    return runTool(QStringList{QStringLiteral("check")} + args);
}

// Joins a name onto the build's VISTREL_TEST_DATA folder as given, without canonicalising, so a
// test comparing against paths the tool prints canonicalises separately.
QString dataFile(const char* name)
{
    return QStringLiteral(VISTREL_TEST_DATA "/") + QLatin1String(name);
}

// Converts a JSON array of numbers to floats so they can be compared with float literals. A value
// that is not an array gives an empty vector, which fails the comparison instead of crashing.
std::vector<float> floats(const QJsonValue& v)
{
    std::vector<float> out;
    for (const QJsonValue& x : v.toArray())
        out.push_back(float(x.toDouble()));
    return out;
}

// Checks the dataset of data/good.vsx, wherever it was fetched from; prefix
// is what "./" references resolve to.
void expectGoodDataset(const QJsonObject& o, const QString& prefix)
{
    // "ok" stays true even though the dataset carries the one warning checked at the end; only
    // errors clear it.
    EXPECT_TRUE(o[QStringLiteral("ok")].toBool());
    EXPECT_EQ(QStringLiteral("Courtyard"), o[QStringLiteral("name")].toString());
    EXPECT_EQ(prefix + QStringLiteral("model/courtyard.ply"),
              o[QStringLiteral("modelFile")].toString());
    EXPECT_FALSE(o[QStringLiteral("multiresolution")].toBool());
    EXPECT_EQ(0.5, o[QStringLiteral("speed")].toDouble());
    EXPECT_EQ(2, o[QStringLiteral("backgroundKind")].toInt());
    // Narrowing each double to float makes 0.2f match whether the tool printed the float's
    // shortest form or its full double expansion.
    EXPECT_EQ((std::vector<float>{0.2f, 0.3f, 0.4f, 1}),
              floats(o[QStringLiteral("backgroundColor")]));
    const QJsonArray sphere = o[QStringLiteral("sphereVertices")].toArray();
    // ASSERT ends the helper here, so sphere[1] is never read from a shorter array.
    ASSERT_EQ(2, sphere.size());
    EXPECT_EQ((std::vector<float>{1, 1, 1, -1}), floats(sphere[1]));
    EXPECT_TRUE(o[QStringLiteral("lighting")].toBool());
    EXPECT_EQ((std::vector<float>{0, 0, 1}), floats(o[QStringLiteral("upDirection")]));

    const QJsonObject start = o[QStringLiteral("startCamera")].toObject();
    EXPECT_EQ(35, start[QStringLiteral("FocalMm")].toDouble());
    EXPECT_EQ((std::vector<float>{0, 0, 10}), floats(start[QStringLiteral("viewpoint")]));
    EXPECT_EQ(16, start[QStringLiteral("rotation")].toArray().size());
    // View matrix, row-major: the translation is in the last column.
    const std::vector<float> view = floats(start[QStringLiteral("viewMatrix")]);
    ASSERT_EQ(16u, view.size());
    // In row-major order index 11 is row 2, column 3, the z translation; the data gives -10, the
    // viewpoint's z of 10 negated.
    EXPECT_EQ(-10, view[11]);
    const std::vector<float> frustum = floats(start[QStringLiteral("frustum")]);
    ASSERT_EQ(6u, frustum.size());
    // Compared with a tolerance because the tool works in float: -512 × 0.01 / 35 is about
    // -0.146286 in double.
    EXPECT_NEAR(-512 * 0.01 / 35, frustum[0], 1e-6);
    EXPECT_EQ(1, frustum[4]);
    EXPECT_EQ(1000, frustum[5]);
    EXPECT_EQ(16, start[QStringLiteral("projectionTextureMatrix")].toArray().size());

    const QJsonArray collections = o[QStringLiteral("collections")].toArray();
    // Only the first collection is examined in detail; the second counts toward the size alone.
    ASSERT_EQ(2, collections.size());
    const QJsonObject c = collections[0].toObject();
    EXPECT_EQ(QStringLiteral("ground"), c[QStringLiteral("name")].toString());
    EXPECT_EQ(0, c[QStringLiteral("thumbnailBar")].toInt());
    EXPECT_EQ((std::vector<float>{1, 0.5f, 0, 1}), floats(c[QStringLiteral("shotColor")]));
    EXPECT_EQ(0.5, c[QStringLiteral("frameletsScale")].toDouble());
    EXPECT_EQ(1, c[QStringLiteral("projectionReliability")].toDouble());
    EXPECT_EQ((std::vector<float>{1, 0, 2}), floats(c[QStringLiteral("positionOfId")]));
    EXPECT_EQ((std::vector<float>{3, 3, 4}), floats(c[QStringLiteral("sems")]));
    const QJsonArray images = c[QStringLiteral("images")].toArray();
    ASSERT_EQ(3, images.size());
    // Image 0 is the second shot element: not projectable, no camera.
    const QJsonObject i0 = images[0].toObject();
    EXPECT_EQ(prefix + QStringLiteral("photos/a.jpg"), i0[QStringLiteral("colormap")].toString());
    EXPECT_EQ(prefix + QStringLiteral("thumbs/a.jpg"), i0[QStringLiteral("thumbnail")].toString());
    EXPECT_FALSE(i0[QStringLiteral("projectable")].toBool());
    EXPECT_EQ(3, i0[QStringLiteral("depth")].toDouble());
    // isNull needs an explicit JSON null: a missing key reads as undefined and would fail this, so
    // the tool must write the key.
    EXPECT_TRUE(i0[QStringLiteral("camera")].isNull());
    // Image 1 is the first shot element, with its own camera and depth.
    const QJsonObject i1 = images[1].toObject();
    EXPECT_EQ(prefix + QStringLiteral("photos/b.jpg"), i1[QStringLiteral("colormap")].toString());
    EXPECT_EQ(2, i1[QStringLiteral("depth")].toDouble());
    const QJsonObject cam1 = i1[QStringLiteral("camera")].toObject();
    EXPECT_EQ(20, cam1[QStringLiteral("FocalMm")].toDouble());
    EXPECT_EQ((std::vector<float>{800, 600}), floats(cam1[QStringLiteral("ViewportPx")]));
    EXPECT_EQ((std::vector<float>{0.1f, 0.2f, 0, 0}), floats(cam1[QStringLiteral("k")]));
    EXPECT_EQ((std::vector<float>{1, 0, 5}), floats(cam1[QStringLiteral("viewpoint")]));
    // Image 2 has a zero focal length: no frustum, no texture matrix, and a
    // warning naming it.
    const QJsonObject cam2 = images[2].toObject()[QStringLiteral("camera")].toObject();
    // As with image 0's camera, the key must be present and null, not absent.
    EXPECT_TRUE(cam2[QStringLiteral("frustum")].isNull());
    EXPECT_TRUE(cam2[QStringLiteral("projectionTextureMatrix")].isNull());
    const QJsonArray warnings = o[QStringLiteral("warnings")].toArray();
    ASSERT_EQ(1, warnings.size());
    EXPECT_TRUE(warnings[0].toString().contains(QStringLiteral("\"ground\", image 2")));
    // A missing "errors" key also reads as an empty array, so this passes whether the tool omits
    // it or writes an empty one.
    EXPECT_TRUE(o[QStringLiteral("errors")].toArray().isEmpty());
}

} // namespace

TEST(ToolCheck, LocalIndexAsJson)
{
    // No --json flag is needed for the expected paths; canonicalPath below resolves links and dot
    // segments so the prefix matches the absolute paths the tool reports.
    const ToolRun r = tool({dataFile("good.vsx"), QStringLiteral("--json")});
    ASSERT_EQ(0, r.status) << r.out.toStdString() << r.err.toStdString();
    expectGoodDataset(r.json(), QDir(QStringLiteral(VISTREL_TEST_DATA)).canonicalPath() + "/");
}

TEST(ToolCheck, HttpIndexAsJson)
{
    // The index goes into a subfolder so that "./" has to resolve to /set/ and not to the server
    // root.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("set")));
    ASSERT_TRUE(QFile::copy(dataFile("good.vsx"), dir.filePath(QStringLiteral("set/good.vsx"))));
    NginxServer server;
    ASSERT_TRUE(server.start(dir.path())) << server.errorText().toStdString();

    const ToolRun r = tool({server.url(QStringLiteral("/set/good.vsx")), QStringLiteral("--json")});
    ASSERT_EQ(0, r.status) << r.out.toStdString() << r.err.toStdString();
    // "./" references name files beside the index, with no dot segment left.
    expectGoodDataset(r.json(), server.url(QStringLiteral("/set/")));

    // An index the server does not have: the tool still prints JSON.
    const ToolRun missing =
        tool({server.url(QStringLiteral("/set/none.vsx")), QStringLiteral("--json")});
    // A failed fetch over HTTP exits with 1, whereas a missing local source exits with 2 (see
    // UsageAndMissingSources).
    EXPECT_EQ(1, missing.status);
    const QJsonObject o = missing.json();
    EXPECT_FALSE(o[QStringLiteral("ok")].toBool());
    const QJsonArray errors = o[QStringLiteral("errors")].toArray();
    ASSERT_EQ(1, errors.size());
    EXPECT_EQ(QStringLiteral("Http connection error"),
              errors[0].toObject()[QStringLiteral("title")].toString());
}

TEST(ToolCheck, TextOutput)
{
    // In text mode a warning alone leaves the exit status at 0, and the warning line and the OK
    // summary both appear.
    const ToolRun r = tool({dataFile("good.vsx")});
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.out.contains("warning: collection 0 \"ground\", image 2:"))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("OK: scene \"Courtyard\"")) << r.out.toStdString();
}

// Malformed indexes: the exact first error, exit status 1, never a crash.
TEST(ToolCheck, MalformedIndexes)
{
    struct Case
    {
        const char* name;
        QByteArray bytes;
        const char* line; // the first line printed
    };
    QFile good(dataFile("good.vsx"));
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const QByteArray valid = good.readAll();
    // Each byte is a fixed function of its index, so every run writes the same 4096 bytes and a
    // failure reproduces.
    QByteArray garbage(4096, '\0');
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 2654435761u) >> 13);
    // The first three cases never parse as XML; the others parse but break one rule of the index
    // format, and each expects its own first message.
    const Case cases[] = {
        {"truncated", valid.left(valid.size() / 2),
         "Wrong file format: Failed to parse index file!"},
        {"empty", QByteArray(), "Wrong file format: Failed to parse index file!"},
        {"binary garbage", garbage, "Wrong file format: Failed to parse index file!"},
        {"wrong root", "<index/>",
         "Wrong index file format: Expected \"scene|PlenarProject\" tag, but found \"index\"!"},
        {"wrong tag", "<scene><modle filename=\"./a.ply\"/></scene>",
         "Wrong index file format: Unknown tag: \"modle\"!"},
        {"missing attribute", "<scene><model/></scene>",
         "Wrong index file format: Expected \"filename\" attribute in tag \"model\"!"},
        {"bad id",
         "<scene><collection name=\"c\" thumbnailBar=\"top\" shotColor=\"1 1 1\"><shot id=\"7\" "
         "sem=\"0\" colormap=\"./a\" thumbnail=\"./a\" projectable=\"false\" depth=\"1\"/>"
         "</collection></scene>",
         "Wrong index file format: Invalid shot id \"7\" in collection \"c\"!"},
        {"short matrix",
         "<scene><collection thumbnailBar=\"top\" shotColor=\"1 1 1\" shotFrame=\"1 0 "
         "0\"/></scene>",
         "Wrong index file format: Expected 16 numbers in \"shotFrame\" attribute of tag "
         "\"collection\"!"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses one path inside the same temporary folder.
        const QString path = dir.filePath(QStringLiteral("bad.vsx"));
        QFile f(path);
        // Truncate stops a shorter case from keeping the tail of a longer earlier one, for example
        // "wrong root" after "binary garbage".
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.bytes);
        // Closing flushes the bytes before the tool opens the file.
        f.close();
        const ToolRun r = tool({path});
        EXPECT_EQ(1, r.status) << r.out.toStdString() << r.err.toStdString();
        // The output has to begin with the error line and its newline, so any earlier line, even a
        // warning, fails the case; a FAILED summary has to follow somewhere after.
        EXPECT_TRUE(r.out.startsWith(QByteArray(c.line) + "\n")) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("\nFAILED: ")) << r.out.toStdString();
    }
}

TEST(ToolCheck, UsageAndMissingSources)
{
    // Usage mistakes exit with 2: no source, two sources, or an unknown option.
    EXPECT_EQ(2, tool({}).status);
    EXPECT_EQ(2, tool({QStringLiteral("a.vsx"), QStringLiteral("b.vsx")}).status);
    EXPECT_EQ(2, tool({QStringLiteral("--bogus"), dataFile("good.vsx")}).status);

    const ToolRun r =
        tool({QStringLiteral("/nonexistent/dir/index.vsx"), QStringLiteral("--json")});
    // A local source that does not exist also gives 2, and with --json the error object is still
    // printed.
    EXPECT_EQ(2, r.status);
    const QJsonArray errors = r.json()[QStringLiteral("errors")].toArray();
    ASSERT_EQ(1, errors.size());
    EXPECT_EQ(QStringLiteral("Source not found"),
              errors[0].toObject()[QStringLiteral("title")].toString());
    EXPECT_EQ(QStringLiteral("The selected source does not exist!"),
              errors[0].toObject()[QStringLiteral("message")].toString());
    const ToolRun text = tool({QStringLiteral("/nonexistent/dir/index.vsx")});
    // The text form joins title and message with ": " on the first line.
    EXPECT_TRUE(text.out.startsWith("Source not found: The selected source does not exist!\n"));
}
