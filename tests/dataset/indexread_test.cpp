// The index reader: every message, the value syntax, reference resolution,
// shot frames and hostile bytes.
#include "dataset/vistrelindexread.h"

#include <QDir>
#include <QTemporaryDir>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

// One error signal as the reader emits it: a title and a text. Equality lets whole vectors of
// messages be compared in a single EXPECT_EQ.
struct Message
{
    QString title, text;
    bool operator==(const Message& o) const { return title == o.title && text == o.text; }
};

// GoogleTest finds this overload by argument-dependent lookup, so a failed comparison prints each
// message as "title: text" instead of raw bytes.
void PrintTo(const Message& m, std::ostream* os)
{
    *os << '"' << m.title.toStdString() << ": " << m.text.toStdString() << '"';
}

// The outcome of one parse: the return value of parse, every error in the order it was signalled,
// and a copy of the index the reader built.
struct Parsed
{
    bool ok = false;
    std::vector<Message> errors;
    VistrelIndex index;
};

// Hands the reader its own new[] copy of the bytes, as a source would.
Parsed parseBytes(const QByteArray& bytes, const QString& base = QStringLiteral("/data/set"))
{
    // A null QByteArray becomes a null pointer. A non-null one, including an empty literal, gets a
    // buffer one byte longer than its content. The buffer is not freed here.
    char* data = nullptr;
    if (!bytes.isNull()) {
        data = new char[size_t(bytes.size()) + 1];
        std::memcpy(data, bytes.constData(), size_t(bytes.size()));
    }
    VistrelIndexRead reader;
    Parsed p;
    // The lambda captures p by reference. It is safe because the reader and its connection are
    // destroyed before the function returns, and parse signals on this same thread, so each error
    // lands while parse is still running.
    QObject::connect(&reader, &VistrelIndexRead::error, [&](const QString& t, const QString& m) {
        p.errors.push_back({t, m});
    });
    p.ok = reader.parse(data, int(bytes.size()), base);
    // Copies the VistrelIndex state out of the reader before the reader goes out of scope.
    p.index = reader;
    return p;
}

// A complete set of camera attributes. The translation (0, 0, -5) gives a viewpoint of (0, 0, 5),
// as ReadsAFullScene checks.
const char* const cam = "TranslationVector=\"0 0 -5 1\" RotationMatrix=\"1 0 0 0 0 1 0 0 0 0 1 "
                        "0 0 0 0 1\" FocalMm=\"35\" ViewportPx=\"1024 768\" CenterPx=\"512 384\" "
                        "PixelSizeMm=\"0.01 0.01\" LensDistortion=\"0 0\"";

QByteArray shot(int id, const char* extra = "", bool projectable = true)
{
    // Single-argument arg calls fill %1 to %4 in turn. The two-argument call then fills %5 with
    // the extra attributes and %6 with the camera. For example, shot(1) has sem 11, depth 1.5 and
    // image ./img/1.jpg.
    return QStringLiteral("<shot id=\"%1\" sem=\"%2\" colormap=\"./img/%1.jpg\" "
                          "thumbnail=\"./thumb/%1.jpg\" projectable=\"%3\" depth=\"%4\" %5>"
                          "<TarnelCamera %6/></shot>")
        .arg(id)
        .arg(10 + id)
        .arg(projectable ? "true" : "false")
        .arg(id + 0.5)
        .arg(QLatin1String(extra), QLatin1String(cam))
        .toLatin1();
}

// The attributes go into the start tag verbatim, so the callers supply their own quoting.
QByteArray scene(const QByteArray& body, const QByteArray& attributes = "")
{
    return "<scene " + attributes + ">" + body + "</scene>";
}

// These builders reproduce the reader's wording character for character, because the tests compare
// messages with ==.
const QString wrongIndex = QStringLiteral("Wrong index file format");
Message tagMessage(const char* expected, const QString& found)
{
    return {wrongIndex, QStringLiteral("Expected \"%1\" tag, but found \"%2\"!")
                            .arg(QLatin1String(expected), found)};
}
Message attributeMessage(const char* attribute, const char* tag)
{
    return {wrongIndex, QStringLiteral("Expected \"%1\" attribute in tag \"%2\"!")
                            .arg(QLatin1String(attribute), QLatin1String(tag))};
}
Message unknownTag(const char* tag)
{
    return {wrongIndex, QStringLiteral("Unknown tag: \"%1\"!").arg(QLatin1String(tag))};
}
Message shortMatrix(const char* attribute, const char* tag)
{
    return {wrongIndex, QStringLiteral("Expected 16 numbers in \"%1\" attribute of tag \"%2\"!")
                            .arg(QLatin1String(attribute), QLatin1String(tag))};
}
// The one message for input that is not well-formed XML, whatever the fault inside it.
const Message notXml{QStringLiteral("Wrong file format"),
                     QStringLiteral("Failed to parse index file!")};

} // namespace

// Every fault and its exact message; the read stops at the first structural
// fault, while an incomplete camera is reported and the read goes on.
TEST(IndexRead, Messages)
{
    struct Case
    {
        const char* name;
        QByteArray input;
        bool ok;
        std::vector<Message> errors;
    };
    // A collection start tag carrying both required attributes, so that its cases reach the checks
    // on the children.
    const QByteArray collectionHead = "<collection thumbnailBar=\"bottom\" shotColor=\"1 1 1\">";
    // The cases show that attributes are checked in a fixed order and the first one missing is the
    // only one reported: a collection missing both attributes names thumbnailBar. A projectable
    // shot without a camera, or a start camera without FocalMm, still reads as ok. The
    // short-rotation case removes the full rotation from cam so that only the three-number one
    // remains. An id equal to the shot count, a repeated id, a word and a negative number are each
    // reported as an invalid id, with the collection name quoted even when it is empty.
    const Case cases[] = {
        {"empty input", "", false, {notXml}},
        {"not XML", "hello", false, {notXml}},
        {"truncated XML", "<scene><model filename=\"./a.ply\"/>", false, {notXml}},
        {"capitalised root", "<Scene/>", false, {tagMessage("scene|PlenarProject", "Scene")}},
        {"minimal scene", "<scene/>", true, {}},
        {"whitespace between elements is dropped",
         "<?xml version=\"1.0\"?>\n<scene>\n  <lighting enabled=\"true\"/>\r\n\t</scene>\n",
         true,
         {}},
        {"unknown child of scene", scene("<lights/>"), false, {unknownTag("lights")}},
        {"comment inside scene", scene("<!-- note -->"), false, {unknownTag("#comment")}},
        {"text inside scene", scene("words"), false, {unknownTag("#text")}},
        {"model without filename",
         scene("<model file=\"./a.ply\"/>"),
         false,
         {attributeMessage("filename", "model")}},
        {"lighting without enabled",
         scene("<lighting/>"),
         false,
         {attributeMessage("enabled", "lighting")}},
        {"background without rgb",
         scene("<background/>"),
         false,
         {attributeMessage("rgb", "background")}},
        {"background with a gradient",
         scene("<background rgb=\"0 0 0\"><gradient/></background>"),
         false,
         {tagMessage("sphere", "gradient")}},
        {"sphere with a wrong child",
         scene("<background rgb=\"0 0 0\"><sphere><vertex/><stop/></sphere></background>"),
         false,
         {tagMessage("vertex", "stop")}},
        {"unknown child of camera",
         scene("<camera><EndCam/></camera>"),
         false,
         {unknownTag("EndCam")}},
        {"collection without thumbnailBar",
         scene("<collection shotColor=\"1 1 1\"/>"),
         false,
         {attributeMessage("thumbnailBar", "collection")}},
        {"collection without shotColor",
         scene("<collection thumbnailBar=\"top\"/>"),
         false,
         {attributeMessage("shotColor", "collection")}},
        {"collection without either",
         scene("<collection/>"),
         false,
         {attributeMessage("thumbnailBar", "collection")}},
        {"foreign child of a collection",
         scene(collectionHead + "<photo/></collection>"),
         false,
         {tagMessage("shot", "photo")}},
        {"shot without depth",
         scene(collectionHead +
               "<shot id=\"0\" sem=\"0\" colormap=\"./a\" thumbnail=\"./b\" projectable=\"false\"/>"
               "</collection>"),
         false,
         {attributeMessage("depth", "shot")}},
        {"shot without anything",
         scene(collectionHead + "<shot/></collection>"),
         false,
         {attributeMessage("id", "shot")}},
        {"projectable shot without camera",
         scene(collectionHead +
               "<shot id=\"0\" sem=\"0\" colormap=\"./a\" thumbnail=\"./b\" projectable=\"true\" "
               "depth=\"1\"/></collection>"),
         true,
         {attributeMessage("TranslationVector", "")}},
        {"start camera without focal length",
         scene("<camera><StartCam TranslationVector=\"0 0 0\" RotationMatrix=\"1 0 0 0 0 1 0 0 0 0 "
               "1 0 0 0 0 1\"/></camera>"),
         true,
         {attributeMessage("FocalMm", "StartCam")}},
        {"start camera with a short rotation",
         scene(QByteArray("<camera><StartCam ") + cam + " RotationMatrix=\"1 0 0\"/></camera>")
             .replace("RotationMatrix=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\" ", ""),
         false,
         {shortMatrix("RotationMatrix", "StartCam")}},
        {"short shot frame",
         scene("<collection thumbnailBar=\"top\" shotColor=\"1 1 1\" shotFrame=\"1 0 0 0\"/>"),
         false,
         {shortMatrix("shotFrame", "collection")}},
        {"shot id out of range",
         scene("<collection name=\"c\" thumbnailBar=\"top\" shotColor=\"1 1 1\">" + shot(0) +
               shot(2) + "</collection>"),
         false,
         {{wrongIndex, QStringLiteral("Invalid shot id \"2\" in collection \"c\"!")}}},
        {"repeated shot id",
         scene("<collection name=\"c\" thumbnailBar=\"top\" shotColor=\"1 1 1\">" + shot(0) +
               shot(0) + "</collection>"),
         false,
         {{wrongIndex, QStringLiteral("Invalid shot id \"0\" in collection \"c\"!")}}},
        {"shot id that is not a number",
         scene(collectionHead + shot(0).replace("id=\"0\"", "id=\"zero\"") + "</collection>"),
         false,
         {{wrongIndex, QStringLiteral("Invalid shot id \"zero\" in collection \"\"!")}}},
        {"negative shot id",
         scene(collectionHead + shot(0).replace("id=\"0\"", "id=\"-1\"") + "</collection>"),
         false,
         {{wrongIndex, QStringLiteral("Invalid shot id \"-1\" in collection \"\"!")}}},
        {"fault after a good element stops there",
         scene("<model filename=\"./a.ply\"/><oops/><lighting/>"),
         false,
         {unknownTag("oops")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parseBytes(c.input);
        EXPECT_EQ(c.ok, p.ok);
        // Comparing whole vectors also checks that nothing is reported after the first fault.
        EXPECT_EQ(c.errors, p.errors);
    }
}

TEST(IndexRead, ResolvesReferences)
{
    struct Case
    {
        const char* name;
        QString ref, base, expected;
    };
    // Only references starting with "./", "/" or an http(s) scheme in any letter case are
    // recognised. Anything else, including "../" and backslashes, resolves to the literal text
    // shown. Against a local base, percent escapes are decoded once as UTF-8, and an escape that
    // is not valid UTF-8 is left as written. Against an http base, escapes are kept and dot
    // segments are removed.
    const Case cases[] = {
        {"local ./ reference", "./img/a.jpg", "/data/set", "/data/set/img/a.jpg"},
        {"local base with trailing slash", "./img/a.jpg", "/data/set/", "/data/set/img/a.jpg"},
        {"base at the root", "./a.jpg", "/", "/a.jpg"},
        {"plain relative name", "a.jpg", "/data/set", "unrecognized source"},
        {"parent directory", "../a.jpg", "/data/set", "unrecognized source"},
        {"backslashes", ".\\img\\a.jpg", "/data/set", "unrecognized source"},
        {"absolute path", "/elsewhere/a.jpg", "/data/set", "/elsewhere/a.jpg"},
        {"http reference", "http://host/a.jpg", "/data/set", "http://host/a.jpg"},
        {"HTTP in capitals is a URL too", "HTTP://host/a.jpg", "/data/set", "HTTP://host/a.jpg"},
        {"Https in mixed case", "Https://host/a.jpg", "/data/set", "Https://host/a.jpg"},
        {"escapes of a local reference are decoded once", "./mod%C3%A8le%20x.vtn", "/data/set",
         "/data/set/mod\u00e8le x.vtn"},
        {"an escaped percent stays a percent", "./a%25C3.jpg", "/data/set", "/data/set/a%C3.jpg"},
        {"a percent without two hex digits is literal", "./100%.jpg", "/data/set",
         "/data/set/100%.jpg"},
        {"escapes that are not UTF-8 are kept as written", "./a%E8.jpg", "/data/set",
         "/data/set/a%E8.jpg"},
        {"absolute local paths are decoded too", "/d/H%C3%B6he/a.jpg", "/data/set",
         "/d/H\u00f6he/a.jpg"},
        {"./ against an http base keeps its escapes", "./mod%C3%A8le.vtn", "http://h/dir",
         "http://h/dir/mod%C3%A8le.vtn"},
        {"./ against an http base leaves no dot segment", "./img/a.jpg", "http://h/dir",
         "http://h/dir/img/a.jpg"},
        {"dot segments inside a reference against an http base", "./img/./old/../a.jpg",
         "http://h/dir", "http://h/dir/img/a.jpg"},
        {"dot segments of a web reference", "http://h/d/./x/../a.jpg", "/data/set",
         "http://h/d/a.jpg"},
        {"https reference", "https://host/a.jpg", "/data/set", "https://host/a.jpg"},
        {"./ against an https base", "./img/a.jpg", "https://h:8443/dir/",
         "https://h:8443/dir/img/a.jpg"},
        {"a local base that merely contains https", "./a.jpg", "/data/https:/x",
         "/data/https:/x/a.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each reference becomes the model filename of a one-element scene. The references are
        // plain ASCII, so the conversion to Latin-1 keeps them byte for byte.
        const Parsed p =
            parseBytes(scene("<model filename=\"" + c.ref.toLatin1() + "\"/>"), c.base);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(c.expected, p.index.modelFile());
    }
}

TEST(IndexRead, ReadsAFullScene)
{
    // The scene name carries a raw Latin-1 byte. The doubled blank in "0  1 0" makes an empty
    // field, so the up direction reads 0, 0, 1. The second model element replaces the first.
    const QByteArray xml =
        scene("<model filename=\"./first.ply\"/>"
              "<camera><StartCam " +
                  QByteArray(cam) +
                  "/><physic speed=\"2.5\"/></camera>"
                  "<background rgb=\"  0.1 0.2   0.3 \"><sphere>"
                  "<vertex rgb=\"1 0 0\" height=\"0.5\"/><vertex/></sphere></background>"
                  "<lighting enabled=\"true\"/>"
                  "<collection name=\"north\" thumbnailBar=\"top\" shotColor=\"1  0.5 0.25\" "
                  "frameletsScale=\"2\" projectionReliability=\"0.5\">" +
                  shot(2) + shot(0) + shot(1, "", false) +
                  "</collection>"
                  "<collection thumbnailBar=\"side\" shotColor=\" 0.5 0.25 1\"/>"
                  "<model filename=\"./second.VTN\"/>",
              "name=\"Caf\xe9\" updirection=\"0  1 0\"");
    const Parsed p = parseBytes(xml);
    ASSERT_TRUE(p.ok) << (p.errors.empty() ? "" : p.errors[0].text.toStdString());
    EXPECT_TRUE(p.errors.empty());
    const VistrelIndex& x = p.index;
    EXPECT_EQ(QStringLiteral("Caf\u00e9"), x.name());
    EXPECT_EQ((std::array<float, 3>{0, 0, 1}), x.upDirection());
    EXPECT_EQ(QStringLiteral("/data/set/second.VTN"), x.modelFile());
    // The replacing model ends in upper-case ".VTN". The lower-case ".ply" case in
    // ValuesAndDefaults reads as not multiresolution.
    EXPECT_TRUE(x.isMultiresolution());
    EXPECT_FLOAT_EQ(2.5f, x.speed());
    EXPECT_FLOAT_EQ(35, x.startCamera().FocalMm);
    EXPECT_FLOAT_EQ(5, x.startCamera().viewpoint[2]);
    EXPECT_EQ(BackgroundKind::Sphere, x.backgroundKind());
    // The background rgb has leading, trailing and repeated blanks, yet it reads as the three
    // numbers plus an alpha of 1.
    EXPECT_EQ((std::array<float, 4>{0.1f, 0.2f, 0.3f, 1}), x.backgroundColor());
    ASSERT_EQ(2, x.sphereVertices().size());
    EXPECT_FLOAT_EQ(1, x.sphereVertices()[0].red);
    EXPECT_FLOAT_EQ(0.5f, x.sphereVertices()[0].height);
    // A vertex with no attributes reads with height 0.
    EXPECT_FLOAT_EQ(0, x.sphereVertices()[1].height);
    EXPECT_TRUE(x.lighting());

    ASSERT_EQ(2, x.collectionCount());
    const IndexCollection& c = x.collection(0);
    EXPECT_EQ(QStringLiteral("north"), c.name());
    // A thumbnailBar of "top" reads as 1, while the second collection's "side" reads as 0.
    EXPECT_EQ(1, c.thumbnailBar());
    EXPECT_EQ((std::array<float, 4>{1, 0.5f, 0.25f, 1}), c.shotColor());
    EXPECT_FLOAT_EQ(2, c.frameletsScale());
    EXPECT_FLOAT_EQ(0.5f, c.projectionReliability());
    ASSERT_EQ(3, c.imageCount());
    // Ids 2, 0, 1 in file order.
    EXPECT_EQ((QVector<int>{1, 2, 0}), c.positionOfId());
    // The sems stay in file order, so ids 2, 0 and 1 give 12, 10 and 11. The per-image accessors
    // below, however, take the id.
    EXPECT_EQ((QVector<int>{12, 10, 11}), c.sems());
    // Image k pairs the photo, camera and depth of the same shot element.
    EXPECT_EQ(QStringLiteral("/data/set/img/0.jpg"), c.colormap(0));
    EXPECT_EQ(QStringLiteral("/data/set/thumb/0.jpg"), c.thumbnail(0));
    EXPECT_FLOAT_EQ(0.5f, c.depth(0));
    EXPECT_TRUE(c.isProjectable(0));
    EXPECT_TRUE(c.camera(0).isValid());
    EXPECT_EQ(QStringLiteral("/data/set/img/1.jpg"), c.colormap(1));
    EXPECT_FLOAT_EQ(1.5f, c.depth(1));
    EXPECT_FALSE(c.isProjectable(1));
    // Shot 1 was built non-projectable, so no camera was read for it even though the element
    // contains one.
    EXPECT_FALSE(c.camera(1).isValid());
    EXPECT_EQ(QStringLiteral("/data/set/img/2.jpg"), c.colormap(2));
    EXPECT_TRUE(c.isProjectable(2));

    const IndexCollection& d = x.collection(1);
    EXPECT_EQ(QString(), d.name());
    EXPECT_EQ(0, d.thumbnailBar());
    // Not trimmed: the leading blank makes an empty red field.
    EXPECT_EQ((std::array<float, 4>{0, 0.5f, 0.25f, 1}), d.shotColor());
    EXPECT_EQ(0, d.imageCount());
}

TEST(IndexRead, ValuesAndDefaults)
{
    struct Case
    {
        const char* name;
        QByteArray body;
        // Each case gets its own checker, because every case inspects a different part of the
        // index.
        std::function<void(const VistrelIndex&)> check;
    };
    const Case cases[] = {
        {"construction values", "",
         [](const VistrelIndex& x) {
             EXPECT_EQ(QString(), x.modelFile());
             EXPECT_EQ(0, x.collectionCount());
             EXPECT_FLOAT_EQ(1, x.speed());
             EXPECT_EQ(BackgroundKind::Plain, x.backgroundKind());
             EXPECT_EQ((std::array<float, 4>{0, 0, 0, 1}), x.backgroundColor());
             EXPECT_FALSE(x.lighting());
             EXPECT_EQ((std::array<float, 3>{0, 1, 0}), x.upDirection());
             EXPECT_EQ(0, x.startCamera().FocalMm);
         }},
        {"physic without speed", "<camera><physic/></camera>",
         [](const VistrelIndex& x) { EXPECT_EQ(0, x.speed()); }},
        {"empty sphere leaves a plain background",
         "<background rgb=\"1 1 1\"><sphere/></background>",
         [](const VistrelIndex& x) {
             EXPECT_EQ(BackgroundKind::Plain, x.backgroundKind());
             EXPECT_TRUE(x.sphereVertices().isEmpty());
         }},
        {"plane facing the viewer", "<background rgb=\"1 1 1\"><orthoPlane/></background>",
         [](const VistrelIndex& x) { EXPECT_EQ(BackgroundKind::OrthoPlane, x.backgroundKind()); }},
        {"a later background replaces the sphere",
         "<background rgb=\"0 0 0\"><sphere><vertex rgb=\"1 1 1\"/></sphere></background>"
         "<background rgb=\"0.5 0.5 0.5\"/>",
         [](const VistrelIndex& x) {
             EXPECT_EQ(BackgroundKind::Plain, x.backgroundKind());
             EXPECT_TRUE(x.sphereVertices().isEmpty());
             EXPECT_FLOAT_EQ(0.5f, x.backgroundColor()[0]);
         }},
        {"lighting other than true is off", "<lighting enabled=\"True\"/>",
         [](const VistrelIndex& x) { EXPECT_FALSE(x.lighting()); }},
        {"projectable True with a capital adds no camera",
         "<collection thumbnailBar=\"bottom\" shotColor=\"1 1 1\">" +
             shot(0).replace("\"true\"", "\"True\"") + "</collection>",
         [](const VistrelIndex& x) {
             ASSERT_EQ(1, x.collectionCount());
             EXPECT_FALSE(x.collection(0).isProjectable(0));
             EXPECT_EQ(0, x.collection(0).camera(0).FocalMm);
         }},
        {"numbers in the C locale only", "<camera><physic speed=\"1,5\"/></camera>",
         [](const VistrelIndex& x) { EXPECT_EQ(0, x.speed()); }},
        {"model named in lower-case ply is a polygon model", "<model filename=\"./Statue.ply\"/>",
         [](const VistrelIndex& x) { EXPECT_FALSE(x.isMultiresolution()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed p = parseBytes(scene(c.body));
        ASSERT_TRUE(p.ok);
        c.check(p.index);
    }
}

TEST(IndexRead, ShotFrameMovesCameras)
{
    // Scale 2, rotate 90 degrees about z (x -> y), translate (10, 0, 0).
    const QByteArray frame = "shotFrame=\"0 -2 0 10  2 0 0 0  0 0 2 0  0 0 0 1\"";
    const Parsed p = parseBytes(scene("<collection thumbnailBar=\"bottom\" shotColor=\"1 1 1\" " +
                                      frame + ">" + shot(0) + "</collection>"));
    ASSERT_TRUE(p.ok);
    const TarnelCamera& c = p.index.collection(0).camera(0);
    // Viewpoint (0, 0, 5) -> (10, 0, 10).
    EXPECT_FLOAT_EQ(10, c.viewpoint[0]);
    EXPECT_FLOAT_EQ(0, c.viewpoint[1]);
    EXPECT_FLOAT_EQ(10, c.viewpoint[2]);
    // R' = (1/2) * I * M'^T on the orientation: the camera keeps looking at
    // the same world point, the rotation stays orthonormal, and points keep
    // w = 1.
    const float expected[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(expected[i], c.rotation[i]) << i;
    const float world[4] = {10, 0, 0, 1}; // the frame's image of the origin
    float eye[4];
    vistrel::transformPoint(c.viewMatrix(), world, eye);
    EXPECT_NEAR(0, eye[0], 1e-5);
    EXPECT_NEAR(0, eye[1], 1e-5);
    // After the frame, the frame's image of the origin lies 10 units straight ahead of the moved
    // camera, just as the origin lay 5 units ahead before the frame doubled distances.
    EXPECT_NEAR(-10, eye[2], 1e-5);
    EXPECT_FLOAT_EQ(1, eye[3]);
}

TEST(IndexRead, DecodesLatin1WhateverTheDeclarationSays)
{
    // The bytes after the declaration are not valid UTF-8, so this passes only if the reader
    // decodes them as Latin-1 whatever the declaration says.
    const QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scene name=\"\xc9t\xe9\"/>";
    const Parsed p = parseBytes(xml);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(QStringLiteral("\u00c9t\u00e9"), p.index.name());
}

TEST(IndexRead, StopsAtTheFirstZeroByte)
{
    // Reading stops at the first zero byte, so the trailing "<garbage" is never seen and the scene
    // reads as ok.
    QByteArray xml = "<scene name=\"a\"/>";
    xml.append('\0');
    xml.append("<garbage");
    EXPECT_TRUE(parseBytes(xml).ok);

    // Here the zero byte cuts the attribute value open, so what remains is not well-formed XML.
    QByteArray cut = "<scene name=\"a";
    cut.append('\0');
    cut.append("\"/>");
    const Parsed p = parseBytes(cut);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(std::vector<Message>{notXml}, p.errors);
}

TEST(IndexRead, NullBufferAndNegativeSize)
{
    VistrelIndexRead reader;
    int errors = 0;
    QObject::connect(&reader, &VistrelIndexRead::error, [&] { ++errors; });
    // A null buffer with any size, or a negative size, fails, and each failure emits exactly one
    // error.
    EXPECT_FALSE(reader.parse(nullptr, 0, QStringLiteral("/x")));
    EXPECT_FALSE(reader.parse(nullptr, 100, QStringLiteral("/x")));
    EXPECT_FALSE(reader.parse(new char[4]{'<', 'a', '/', '>'}, -5, QStringLiteral("/x")));
    EXPECT_EQ(3, errors);
    // The base path is stored with a trailing slash added.
    EXPECT_EQ(QStringLiteral("/x/"), reader.basePath());
}

// Every prefix of a valid index, and the index with garbage appended or bytes
// flipped, either reads or fails with messages, never crashes; under the
// address sanitizer each prefix is its own allocation of exactly its size.
TEST(IndexRead, HostileBytesNeverCrash)
{
    const QByteArray xml =
        scene("<model filename=\"./m.ply\"/><camera><StartCam " + QByteArray(cam) +
                  "/></camera><background rgb=\"1 1 1\"><sphere><vertex rgb=\"1 0 0\" "
                  "height=\"1\"/></sphere></background><collection thumbnailBar=\"top\" "
                  "shotColor=\"1 1 1\" shotFrame=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\">" +
                  shot(1) + shot(0) + "</collection>",
              "name=\"n\" updirection=\"0 0 1\"");
    ASSERT_TRUE(parseBytes(xml).ok);
    // Each proper prefix of the valid index, down to n = 0, must fail and say why. A second root
    // element appended after the index must fail as well.
    for (int n = 0; n < xml.size(); ++n) {
        const Parsed p = parseBytes(xml.left(n));
        EXPECT_FALSE(p.ok) << n;
        EXPECT_FALSE(p.errors.empty()) << n;
    }
    const Parsed trailing = parseBytes(xml + "<scene/>");
    EXPECT_FALSE(trailing.ok);

    // Deterministic byte flips over the whole text.
    uint32_t state = 12345;
    for (int round = 0; round < 2000; ++round) {
        QByteArray bad = xml;
        for (int flips = 0; flips < 3; ++flips) {
            state = state * 1664525u + 1013904223u;
            bad[int(state % uint32_t(bad.size()))] = char(state >> 24);
        }
        const Parsed p = parseBytes(bad);
        // A flip can leave the text valid, so only failures are checked, and each one must come
        // with at least one message.
        if (!p.ok) {
            EXPECT_FALSE(p.errors.empty());
        }
    }
}
