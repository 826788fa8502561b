// The index writer: what it writes reads back to the same model, bit for bit,
// and what the format cannot hold is refused rather than written wrongly.
#include "dataset/vistrelindexread.h"
#include "dataset/vistrelindexwrite.h"

#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

using namespace vistrel;

namespace {

struct Parsed
{
    bool ok = false;
    QStringList errors;
    VistrelIndex index;
};

Parsed parseBytes(const QByteArray& bytes, const QString& base)
{
    // The bytes are copied into a heap buffer one byte longer than the data, and the reader is
    // given that buffer with the data length.
    char* data = new char[size_t(bytes.size()) + 1];
    std::memcpy(data, bytes.constData(), size_t(bytes.size()));
    VistrelIndexRead reader;
    Parsed p;
    // Every error the reader signals is collected as "title: message" so that a test can show
    // exactly what it complained about.
    QObject::connect(&reader, &VistrelIndexRead::error,
                     [&](const QString& t, const QString& m) { p.errors << t + ": " + m; });
    p.ok = reader.parse(data, int(bytes.size()), base);
    // The reader itself is assigned to the result, so the model it parsed is what the result
    // carries.
    p.index = reader;
    return p;
}

// Floats compared by their bits, so that -0 and 0 differ and nothing is
// forgiven.
bool same(float a, float b)
{
    // Comparing the raw bytes makes -0 and 0 differ, which a plain float == would treat as equal,
    // so a writer that loses a sign bit or a last digit is caught.
    return std::memcmp(&a, &b, sizeof a) == 0;
}
template <size_t N> bool same(const std::array<float, N>& a, const std::array<float, N>& b)
{
    for (size_t i = 0; i < N; ++i)
        if (!same(a[i], b[i]))
            return false;
    return true;
}

void expectSameCamera(const TarnelCamera& a, const TarnelCamera& b, const QString& where)
{
    SCOPED_TRACE(where.toStdString());
    // A lone float is wrapped in a one-element array so that it goes through the same bitwise
    // comparison as the vector fields.
    EXPECT_TRUE(same(std::array<float, 1>{a.FocalMm}, std::array<float, 1>{b.FocalMm}));
    EXPECT_EQ(a.ViewportPx, b.ViewportPx);
    EXPECT_TRUE(same(a.PixelSizeMm, b.PixelSizeMm));
    EXPECT_TRUE(same(a.CenterPx, b.CenterPx));
    EXPECT_TRUE(same(a.k, b.k));
    EXPECT_TRUE(same(a.rotation, b.rotation));
    EXPECT_TRUE(same(a.viewpoint, b.viewpoint));
}

void expectSameIndex(const VistrelIndex& a, const VistrelIndex& b)
{
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.modelFile(), b.modelFile());
    expectSameCamera(a.startCamera(), b.startCamera(), QStringLiteral("start camera"));
    EXPECT_TRUE(same(std::array<float, 1>{a.speed()}, std::array<float, 1>{b.speed()}));
    EXPECT_EQ(a.backgroundKind(), b.backgroundKind());
    EXPECT_TRUE(same(a.backgroundColor(), b.backgroundColor()));
    // ASSERT stops the function when the counts differ, so the loop below never calls at(i) past
    // the end of the shorter list.
    ASSERT_EQ(a.sphereVertices().size(), b.sphereVertices().size());
    for (int i = 0; i < a.sphereVertices().size(); ++i) {
        const SphereVertex u = a.sphereVertices().at(i), v = b.sphereVertices().at(i);
        EXPECT_TRUE(same(std::array<float, 4>{u.red, u.green, u.blue, u.height},
                         std::array<float, 4>{v.red, v.green, v.blue, v.height}));
    }
    EXPECT_EQ(a.lighting(), b.lighting());
    EXPECT_TRUE(same(a.upDirection(), b.upDirection()));
    ASSERT_EQ(a.collectionCount(), b.collectionCount());
    for (int i = 0; i < a.collectionCount(); ++i) {
        const IndexCollection &c = a.collection(i), &d = b.collection(i);
        EXPECT_EQ(c.name(), d.name());
        EXPECT_EQ(c.thumbnailBar(), d.thumbnailBar());
        EXPECT_TRUE(same(c.shotColor(), d.shotColor()));
        EXPECT_TRUE(same(std::array<float, 2>{c.frameletsScale(), c.projectionReliability()},
                         std::array<float, 2>{d.frameletsScale(), d.projectionReliability()}));
        // Shot order and the per-shot integer lists are compared whole, so a writer that reorders
        // shots into element order fails here.
        EXPECT_EQ(c.positionOfId(), d.positionOfId());
        EXPECT_EQ(c.sems(), d.sems());
        ASSERT_EQ(c.imageCount(), d.imageCount());
        for (int k = 0; k < c.imageCount(); ++k) {
            EXPECT_EQ(c.colormap(k), d.colormap(k));
            EXPECT_EQ(c.thumbnail(k), d.thumbnail(k));
            EXPECT_EQ(c.isProjectable(k), d.isProjectable(k));
            EXPECT_TRUE(same(std::array<float, 1>{c.depth(k)}, std::array<float, 1>{d.depth(k)}));
            expectSameCamera(c.camera(k), d.camera(k),
                             QStringLiteral("collection %1 image %2").arg(i).arg(k));
        }
    }
}

// Write, read back, compare; the bytes of a second write equal the first.
void expectRoundTrip(const VistrelIndex& index, const QString& base)
{
    QString error;
    const QByteArray bytes = writeIndex(index, base, &error);
    // An empty result is how writeIndex reports a refusal, with the reason placed in error.
    ASSERT_FALSE(bytes.isEmpty()) << error.toStdString();
    const Parsed back = parseBytes(bytes, base);
    // On a parse failure the written text is printed as well, so the offending output can be seen
    // directly.
    ASSERT_TRUE(back.ok) << back.errors.join(QLatin1Char('\n')).toStdString() << "\n"
                         << bytes.toStdString();
    EXPECT_TRUE(back.errors.isEmpty()) << back.errors.join(QLatin1Char('\n')).toStdString();
    expectSameIndex(index, back.index);
    // Writing the read-back model must give the same bytes again, so the output depends only on
    // the model and not on how it was produced.
    EXPECT_EQ(bytes, writeIndex(back.index, base));
}

TEST(IndexWrite, DemoDatasetRoundTrips)
{
    // VISTREL_DEMO_DIR is a string literal, so it joins the file name at compile time.
    QFile f(QStringLiteral(VISTREL_DEMO_DIR "/demo.vsx"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const Parsed demo = parseBytes(f.readAll(), QStringLiteral(VISTREL_DEMO_DIR));
    ASSERT_TRUE(demo.ok);
    // Checking the collection count first makes sure the round trip below covers a dataset with
    // two collections, not a model that is empty by accident.
    ASSERT_EQ(2, demo.index.collectionCount());
    expectRoundTrip(demo.index, QStringLiteral(VISTREL_DEMO_DIR));
    // References inside the dataset folder stay relative.
    const QByteArray bytes = writeIndex(demo.index, QStringLiteral(VISTREL_DEMO_DIR));
    // Because the base is the demo folder itself, the model and the photos are written with a
    // leading "./" rather than as absolute paths.
    EXPECT_TRUE(bytes.contains("filename=\"./demo.ply\""));
    EXPECT_TRUE(bytes.contains("colormap=\"./photos/ground_00.jpg\""));
}

// Values chosen to break a careless writer: numbers that need nine digits,
// denormals, -0, huge values; shots whose ids are not in element order, a
// shot that is not projectable, names with markup, blanks and characters
// outside Latin-1; references of every kind.
VistrelIndex awkwardIndex(const QString& base)
{
    VistrelIndex x;
    x.setName(QStringLiteral("A & B <\"quoted\">\ttab\nline \u00e9t\u00e9 \u4e16\u754c"));
    x.setModelFile(base + QStringLiteral("/model/m.vtn"));
    x.setSpeed(0.1f);
    x.setBackgroundKind(BackgroundKind::OrthoPlane);
    // 1/3 needs all of its digits to survive, and denorm_min is the smallest positive float, which
    // a short or fixed-point format would round to zero.
    x.setBackgroundColor({0.3f, 1.f / 3.f, std::numeric_limits<float>::denorm_min(), 1.f});
    x.setLighting(true);
    // -0 checks that the sign is kept, 1e-30 checks a tiny exponent, and 3.4028235e38 is the
    // largest finite float.
    x.setUpDirection({-0.f, 1e-30f, 3.4028235e38f});

    TarnelCamera cam;
    cam.FocalMm = 35.123456f;
    cam.ViewportPx = {4000, 3000};
    cam.PixelSizeMm = {0.0061234567f, 0.00612345f};
    cam.CenterPx = {1999, -3};
    cam.k = {-0.1f, 0.0123456789f, 0, 0};
    const float a = 0.7f;
    // The matrix is a rotation of 0.7 radians about the second axis, laid out as 16 floats, so the
    // sine and cosine carry full-precision fractions.
    cam.rotation = {std::cos(a), 0, -std::sin(a), 0, 0, 1, 0, 0,
                    std::sin(a), 0, std::cos(a),  0, 0, 0, 0, 1};
    // 1.0000001 and -123456.79 each need about nine significant digits to come back bit for bit.
    cam.viewpoint = {1.0000001f, -123456.79f, 7e-8f};
    x.setStartCamera(cam);

    IndexCollection c;
    c.setName(QStringLiteral("Top"));
    c.setThumbnailBar(1);
    c.setShotColor({0.1f, 0.2f, 0.3f, 1});
    c.setFrameletsScale(2.5f);
    c.setProjectionReliability(0.75f);
    // There are four kinds of reference: a file inside the base whose name has a space, an http
    // URL, an absolute path outside the base, and a value the reader does not recognize.
    const QStringList refs{base + QStringLiteral("/img/a b.jpg"), QStringLiteral("http://h/x.jpg"),
                           QStringLiteral("/elsewhere/c.jpg"),
                           QStringLiteral("unrecognized source")};
    for (int p = 0; p < refs.size(); ++p) {
        TarnelCamera s = cam;
        // Each shot differs from the others: for shots 0 to 3 the viewpoint's first coordinate is
        // raised by 0, 1, 2, 3, and CenterPx becomes 0, 100, 200, 300, which stay whole numbers as
        // the writer requires.
        s.viewpoint[0] += float(p);
        s.CenterPx = {float(100 * p), 7};
        // The third argument runs 3, 2, 1, 0, only shot 2 is not projectable, and the last
        // argument runs 0.5, 1.5, 2.5, 3.5.
        c.appendShot(refs.at(p), base + QStringLiteral("/t/%1.jpg").arg(p), 3 - p, p != 2, s,
                     0.5f + float(p));
    }
    // The order {2, 0, 3, 1} is a permutation but not the identity, so a writer that emits shots
    // in element order loses it.
    c.setPositionOfId({2, 0, 3, 1});
    x.appendCollection(c);
    // A collection with no shots and default settings must also survive the round trip.
    IndexCollection empty;
    x.appendCollection(empty);
    return x;
}

TEST(IndexWrite, AwkwardValuesRoundTripForLocalAndHttpBases)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    expectRoundTrip(awkwardIndex(dir.path()), dir.path());
    // The model is built with a base that has no trailing slash but is written against one that
    // has it, so both spellings of the base must give the same result.
    expectRoundTrip(awkwardIndex(QStringLiteral("http://example.org/set")),
                    QStringLiteral("http://example.org/set/"));
    expectRoundTrip(awkwardIndex(QStringLiteral("https://example.org/set")),
                    QStringLiteral("https://example.org/set/"));
}

TEST(IndexWrite, GradientSphereRoundTrips)
{
    VistrelIndex x;
    x.setBackgroundKind(BackgroundKind::Sphere);
    x.setBackgroundColor({0.5f, 0.25f, 0.125f, 1});
    // Two colour stops, with heights -1 and 0.16, are enough to write a gradient sphere; with none
    // the writer refuses it (see the refusal cases below).
    x.appendSphereVertex({0.1f, 0.2f, 0.3f, -1});
    x.appendSphereVertex({0.9f, 0.8f, 0.7f, 0.16f});
    expectRoundTrip(x, QStringLiteral("/data/set"));
}

TEST(IndexWrite, ReferencesAreRelativeOnlyInsideTheIndexFolder)
{
    struct Case
    {
        const char *resolved, *base, *written;
    } cases[] = {
        {"/data/set/a.jpg", "/data/set", "./a.jpg"},
        {"/data/set/sub/a.jpg", "/data/set/", "./sub/a.jpg"},
        {"/data/settle/a.jpg", "/data/set", "/data/settle/a.jpg"},
        {"/data/a.jpg", "/data/set", "/data/a.jpg"},
        {"http://h/d/a.jpg", "http://h/d/", "./a.jpg"},
        {"http://h/d/sub/a.jpg", "http://h/d", "./sub/a.jpg"},
        {"http://h/dx/a.jpg", "http://h/d/", "http://h/dx/a.jpg"},
        {"https://h/d/a.jpg", "https://h/d", "./a.jpg"},
        {"https://other/a.jpg", "https://h/d", "https://other/a.jpg"},
        {"unrecognized source", "/data/set", "unrecognized source"},
        // Local references are percent-decoded when read: a "%" is escaped.
        {"/data/set/100%.jpg", "/data/set", "./100%25.jpg"},
        {"/data/set/a%C3.jpg", "/data/set", "./a%25C3.jpg"},
        {"/data/a%41.jpg", "/data/set", "/data/a%2541.jpg"},
        {"http://h/d/a%C3%A8.jpg", "http://h/d/", "./a%C3%A8.jpg"},
    };
    for (const Case& c : cases) {
        const QString w = indexReference(QLatin1String(c.resolved), QLatin1String(c.base));
        EXPECT_EQ(QLatin1String(c.written), w) << c.resolved;
        // What is written resolves back to what was given.
        QString base = QLatin1String(c.base);
        // The base is given a trailing slash before resolving, so bases with and without the slash
        // resolve the same way.
        if (!base.endsWith(QLatin1Char('/')))
            base += QLatin1Char('/');
        EXPECT_EQ(QLatin1String(c.resolved), resolveReference(w, base)) << c.resolved;
    }
}

TEST(IndexWrite, RefusesWhatTheFormatCannotHold)
{
    struct Case
    {
        const char* name;
        std::function<void(VistrelIndex&)> spoil;
        const char* message;
    };
    // withShot adds a collection named "C" with one shot taken by the given camera and the given
    // shot order, so each case spoils just one value.
    auto withShot = [](VistrelIndex& x, const TarnelCamera& cam, QVector<int> order) {
        IndexCollection c;
        c.setName(QStringLiteral("C"));
        c.appendShot(QStringLiteral("/a.jpg"), QStringLiteral("/b.jpg"), 0, true, cam, 1);
        c.setPositionOfId(order);
        x.appendCollection(c);
    };
    const Case cases[] = {
        {"NaN speed", [](VistrelIndex& x) { x.setSpeed(std::nanf("")); },
         "speed is not a finite number"},
        {"infinite viewpoint",
         [&](VistrelIndex& x) {
             TarnelCamera c;
             c.viewpoint[1] = std::numeric_limits<float>::infinity();
             withShot(x, c, {0});
         },
         "TranslationVector is not a finite number"},
        {"fractional principal point",
         [&](VistrelIndex& x) {
             TarnelCamera c;
             c.CenterPx = {512.5f, 384};
             withShot(x, c, {0});
         },
         "CenterPx 512.5 is not a whole number of pixels"},
        {"order not a permutation", [&](VistrelIndex& x) { withShot(x, TarnelCamera(), {1}); },
         "collection \"C\": its shot order is not a permutation of its 1 shots"},
        {"control character in a name",
         [](VistrelIndex& x) { x.setName(QStringLiteral("bell\x07")); },
         "\"bell?\" holds the character U+0007, which XML cannot hold"},
        {"empty gradient sphere",
         [](VistrelIndex& x) { x.setBackgroundKind(BackgroundKind::Sphere); },
         "the gradient-sphere background has no colour stops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VistrelIndex x;
        c.spoil(x);
        QString error;
        // Each refusal must give empty output together with the exact message, so any change to
        // the wording fails this test.
        EXPECT_TRUE(writeIndex(x, QStringLiteral("/d"), &error).isEmpty());
        EXPECT_EQ(QLatin1String(c.message), error);
    }
}

TEST(IndexWrite, FileWriteIsRelativeToItsFolderAndReportsFailure)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    VistrelIndex x;
    x.setModelFile(dir.filePath(QStringLiteral("m.ply")));
    const QString path = dir.filePath(QStringLiteral("index.vsx"));
    QString error;
    ASSERT_TRUE(writeIndexFile(x, path, &error)) << error.toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The model is written relative to the folder of the index file, not the current directory.
    EXPECT_TRUE(f.readAll().contains("filename=\"./m.ply\""));
    // A path through folders that do not exist makes the write fail, and the error begins with
    // "cannot write ".
    EXPECT_FALSE(writeIndexFile(x, dir.filePath(QStringLiteral("no/such/dir/index.vsx")), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot write "))) << error.toStdString();
}

} // namespace
