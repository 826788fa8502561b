// The three readers on malformed input: the exact message naming file and
// line or record, for each kind of fault; every truncated prefix of the
// fixture's files fails cleanly (each in its own allocation, so that the
// address sanitizer sees any over-read).
#include "sfm/bundlerreader.h"
#include "sfm/colmapreader.h"
#include "sfm/nvmreader.h"

#include <QFile>
#include <gtest/gtest.h>
#include <memory>

using namespace vistrel::sfm;

// PrintTo is declared inside Qt's namespace so that gtest finds it by argument-dependent lookup
// for QString and prints a failing value as quoted text.
QT_BEGIN_NAMESPACE
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

// VISTREL_TEST_DATA must expand to a string literal, because it is joined to the folder name by
// literal concatenation.
const QString fixture = QStringLiteral(VISTREL_TEST_DATA "/colmap_demo");

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; a
    // file that cannot be opened records a failure and yields empty bytes, so the caller goes on
    // with an empty array.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

const char* const goodCameras = "# cameras\n1 SIMPLE_RADIAL 640 480 500 320 240 0.01\n";
// The second line holds x, y, point id triples: (100, 200) seeing point 7, and (300, 400) with -1,
// which GoodModel expects to be dropped.
const char* const goodImages = "1 1 0 0 0 0 0 0 1 a.jpg\n100 200 7 300 400 -1\n";
// Point 7 at (1, 2, 3) with colour 10 20 30 and error 0.5 has one track entry: image 1,
// observation index 0, which is the first triple above.
const char* const goodPoints = "7 1 2 3 10 20 30 0.5 1 0\n";

// Runs the text reader on the three files and returns its message, or ""
// when everything was read.
QString colmapText(const char* cameras, const char* images, const char* points)
{
    // The && chain stops at the first step that fails, so later files are never read and the
    // message comes from the earliest fault; finish() runs only after all three files read.
    ColmapReader r;
    if (r.readCameras(cameras, false, QStringLiteral("cameras.txt")) &&
        r.readImages(images, false, QStringLiteral("images.txt")) &&
        r.readPoints(points, false, QStringLiteral("points3D.txt")) && r.finish())
        return QString();
    // error() is the message of whichever step returned false, including a cross-file check in
    // finish().
    return r.error();
}

TEST(ColmapText, GoodModel)
{
    ColmapReader r;
    ASSERT_TRUE(r.readCameras(goodCameras, false, QStringLiteral("c")));
    ASSERT_TRUE(r.readImages(goodImages, false, QStringLiteral("i")));
    ASSERT_TRUE(r.readPoints(goodPoints, false, QStringLiteral("p")));
    ASSERT_TRUE(r.finish());
    const Reconstruction& m = r.result();
    ASSERT_EQ(1u, m.images.size());
    EXPECT_EQ(QStringLiteral("a.jpg"), m.images[0].name);
    // Only the observation with a 3D point is kept.
    ASSERT_EQ(1u, m.images[0].observations.size());
    // The point is referred to by its position in m.points (0), not by its file id 7.
    EXPECT_EQ(0, m.images[0].observations[0].point);
    EXPECT_EQ(100, m.images[0].observations[0].x);
    EXPECT_EQ(LensModel::SimpleRadial, m.lenses[0].model);
    EXPECT_EQ(0.01, m.lenses[0].k1);
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array<uint8_t, 3>{10, 20, 30}), m.points[0].rgb);
}

TEST(ColmapText, Faults)
{
    struct Case
    {
        const char *cameras, *images, *points, *message;
    };
    const Case cases[] = {
        {"1 PINHOLE 640 480 500 500 320\n", "", "", "cameras.txt line 1: missing camera parameter"},
        {"1 FISHEYE 640 480 1 2 3\n", "", "",
         "cameras.txt line 1: camera model FISHEYE is not supported (SIMPLE_PINHOLE, PINHOLE, "
         "SIMPLE_RADIAL, RADIAL and OPENCV are)"},
        {"1 PINHOLE 640 480 500 abc 320 240\n", "", "",
         "cameras.txt line 1: camera parameter \"abc\" is not a finite number"},
        {"1 PINHOLE 640 480 500 nan 320 240\n", "", "",
         "cameras.txt line 1: camera parameter \"nan\" is not a finite number"},
        {"1 PINHOLE 640 480 500 500 320 240 7\n", "", "",
         "cameras.txt line 1: more than 4 parameters for a PINHOLE camera"},
        {"# c\n\n1 PINHOLE 0 480 500 500 320 240\n", "", "",
         "cameras.txt line 3: image size 0 x 480 is not sensible"},
        {"1 PINHOLE 640 480 -5 500 320 240\n", "", "",
         "cameras.txt line 1: focal length must be positive"},
        {"1 SIMPLE_PINHOLE 640 480 500 320 240\n1 SIMPLE_PINHOLE 640 480 500 320 240\n", "", "",
         "cameras.txt line 2: camera id 1 is used twice"},
        {"x PINHOLE 640 480 500 500 320 240\n", "", "",
         "cameras.txt line 1: camera id \"x\" is not a whole number"},
        {goodCameras, "1 1 0 0 0 0 0 0 9 a.jpg\n\n", "",
         "images.txt line 1: camera id 9 points nowhere"},
        {goodCameras, "1 1 0 0 0 0 0 0 1 a.jpg\n", "",
         "images.txt line 2: the image's line of points is missing"},
        {goodCameras, "1 1 0 0 0 0 0 0 1 ../a.jpg\n\n", "",
         "images.txt line 1: image name \"../a.jpg\" is not a relative path inside the images "
         "folder"},
        {goodCameras, "1 1 0 0 0 0 0 0 1 /etc/a.jpg\n\n", "",
         "images.txt line 1: image name \"/etc/a.jpg\" is not a relative path inside the images "
         "folder"},
        {goodCameras, "1 1 0 0 0 0 0 1\n\n", "", "images.txt line 1: missing camera id"},
        {goodCameras, "# x\n1 1 0 0 0 0 0 0 1 a.jpg\n1.5 2.5\n", "",
         "images.txt line 3: missing point 3D id"},
        {goodCameras, "1 1 0 0 0 0 0 0 1 a.jpg\n\n1 1 0 0 0 0 0 0 1 b.jpg\n\n", "",
         "images.txt line 3: image id 1 is used twice"},
        {goodCameras, goodImages, "7 1 2 3 10 20 30 0.5 5 0\n",
         "points3D.txt line 1: image id 5 points nowhere"},
        {goodCameras, goodImages, "7 1 2 3 10 20 30 0.5 1 2\n",
         "points3D.txt line 1: point index 2 is outside image 1's 2 points"},
        {goodCameras, goodImages, "7 1 2 3 10 300 30 0.5 1 0\n",
         "points3D.txt line 1: colour 300 is outside 0 .. 255"},
        {goodCameras, goodImages, "7 1 2 3 10 20 30 0.5 1\n",
         "points3D.txt line 1: missing point index"},
        {goodCameras, goodImages, "8 1 2 3 10 20 30 0.5 1 0\n",
         "images.txt line 1: point 3D id 7 points nowhere"},
    };
    // EXPECT keeps the loop going through every case; the streamed message names the case that
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(QString::fromUtf8(c.message), colmapText(c.cameras, c.images, c.points))
            << c.message;
}

// Every prefix of a binary file (every byte of the small one, a stride
// through the larger ones) and the file with trailing bytes fail with a
// message naming the file; the whole file reads.
TEST(ColmapBinary, TruncatedAndPaddedFilesFail)
{
    const QByteArray cameras = fileBytes(fixture + QStringLiteral("/sparse_bin/cameras.bin"));
    const QByteArray images = fileBytes(fixture + QStringLiteral("/sparse_bin/images.bin"));
    const QByteArray points = fileBytes(fixture + QStringLiteral("/sparse_bin/points3D.bin"));
    auto run = [&](int which, const QByteArray& bytes) {
        // Its own allocation of exactly the prefix's size.
        std::unique_ptr<char[]> copy(new char[size_t(std::max<qsizetype>(1, bytes.size()))]);
        std::memcpy(copy.get(), bytes.constData(), size_t(bytes.size()));
        // The view reads straight from copy's block, which lives until the lambda returns, so any
        // read past the prefix leaves that block.
        const QByteArray view = QByteArray::fromRawData(copy.get(), bytes.size());
        ColmapReader r;
        // Only the file chosen by which is replaced; the other two are the fixture's full files,
        // so a prefix of images.bin is read after complete cameras.
        bool ok = r.readCameras(which == 0 ? view : cameras, true, QStringLiteral("cameras.bin"));
        ok = ok && r.readImages(which == 1 ? view : images, true, QStringLiteral("images.bin"));
        ok = ok && r.readPoints(which == 2 ? view : points, true, QStringLiteral("points3D.bin"));
        ok = ok && r.finish();
        return ok ? QString() : r.error();
    };
    // Baseline: the unmodified model reads without a message.
    EXPECT_EQ(QString(), run(0, cameras));
    const QByteArray* files[3] = {&cameras, &images, &points};
    const char* names[3] = {"cameras.bin", "images.bin", "points3D.bin"};
    for (int w = 0; w < 3; ++w) {
        const QByteArray& full = *files[w];
        // Files under 4096 bytes are cut at every length; larger ones at about 1500 sampled
        // lengths, e.g. a 30000-byte file uses a stride of 20.
        const qsizetype stride = full.size() < 4096 ? 1 : full.size() / 1500;
        // The first 256 lengths are always tried one by one, and n stops short of the full size,
        // which is tested separately.
        for (qsizetype n = 0; n < full.size(); n += (n < 256 ? 1 : stride)) {
            const QString e = run(w, full.left(n));
            // ASSERT stops at the first bad prefix rather than reporting thousands of them.
            ASSERT_TRUE(e.startsWith(QLatin1String(names[w])))
                << names[w] << " " << n << ": " << e.toStdString();
        }
        // Appending "abc" gives three spare bytes, and the message names the record kind of the
        // file under test: camera, image or point.
        EXPECT_EQ(QStringLiteral("%1: 3 bytes after the last %2")
                      .arg(QLatin1String(names[w]), QLatin1String(w == 0   ? "camera"
                                                                  : w == 1 ? "image"
                                                                           : "point")),
                  run(w, full + "abc"));
    }
    // A count larger than the file could hold is refused before anything
    // is allocated for it.
    QByteArray huge = cameras;
    huge[7] = char(0x7f);
    // Only the file name and the ending are checked; the count in the middle depends on the
    // fixture's bytes.
    EXPECT_TRUE(run(0, huge).startsWith(QLatin1String("cameras.bin: ")));
    EXPECT_TRUE(run(0, huge).endsWith(QLatin1String(" cameras cannot fit in the file")));
}

TEST(Bundler, Faults)
{
    const QByteArray header = "# Bundle file v0.3\n";
    // Focal 500, k1 0.1, k2 0, an identity rotation over three lines, then translation (0, 0, -4):
    // five lines per camera.
    const QByteArray camera = "500 0.1 0\n1 0 0\n0 1 0\n0 0 1\n0 0 -4\n";
    // A camera whose focal length is 0 counts as unregistered, as the "nothing registered" message
    // states.
    const QByteArray unregistered = "0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n";
    struct Case
    {
        const char* name;
        QByteArray out, list;
        const char* message;
    };
    const Case cases[] = {
        {"wrong header", "# Bundle file v0.2\n", "a.jpg\n",
         "b.out line 1: not a Bundler v0.3 file"},
        {"list too short", header + "2 0\n" + camera + camera, "a.jpg\n",
         "b.out line 2: 2 cameras, but l.txt lists 1 images"},
        {"not a number", header + "1 0\n500 0.1 zero\n", "a.jpg\n",
         "b.out line 3: k2 \"zero\" is not a finite number"},
        {"truncated camera", header + "1 0\n500 0.1 0\n1 0 0\n", "a.jpg\n",
         "b.out line 4: missing rotation"},
        {"camera index nowhere", header + "1 1\n" + camera + "1 2 3\n9 9 9\n1 4 0 1.5 2.5\n",
         "a.jpg\n", "b.out line 10: camera index 4 points nowhere"},
        {"unregistered camera sees",
         header + "2 1\n" + camera + unregistered + "1 2 3\n9 9 9\n1 1 0 1.5 2.5\n",
         "a.jpg\nb.jpg\n", "b.out line 15: camera 1 sees a point but is not registered"},
        {"nothing registered", header + "1 0\n" + unregistered, "a.jpg\n",
         "b.out: no camera is registered (every focal length is 0)"},
        {"unsafe name", header + "1 0\n" + camera, "../../a.jpg 0 500\n",
         "l.txt line 1: image name \"../../a.jpg\" is not a relative path inside the images "
         "folder"},
    };
    for (const Case& c : cases) {
        Reconstruction r;
        QString error;
        EXPECT_FALSE(readBundler(c.out, QStringLiteral("b.out"), c.list, QStringLiteral("l.txt"),
                                 &r, &error))
            << c.name;
        // The exact message is compared for each case, after checking that the reader returned
        // false.
        EXPECT_EQ(QString::fromUtf8(c.message), error) << c.name;
    }

    // Unregistered cameras are listed; image points turn to +y down.
    Reconstruction r;
    QString error;
    // Camera 0 is unregistered and camera 1 is registered; the list maps them to "./a.jpg" and
    // "b.jpg".
    ASSERT_TRUE(readBundler(
        header + "2 1\n" + unregistered + camera + "1 2 3\n9 9 9\n1 1 0 1.5 2.5\n",
        QStringLiteral("b.out"), "./a.jpg\nb.jpg 0 500\n", QStringLiteral("l.txt"), &r, &error))
        << error.toStdString();
    // The unregistered name is reported without its "./" prefix.
    EXPECT_EQ(QStringList{QStringLiteral("a.jpg")}, r.unregistered);
    // Only registered cameras become images.
    ASSERT_EQ(1u, r.images.size());
    EXPECT_EQ(QStringLiteral("b.jpg"), r.images[0].name);
    // The image size is set before the observation is read back. After that, x = 1.5 + 640 / 2 =
    // 321.5 and y = 480 / 2 - 2.5 = 237.5, matching the "+y down" note above.
    r.setImageSize(0, 640, 480);
    EXPECT_EQ(321.5, r.images[0].observations[0].x);
    EXPECT_EQ(237.5, r.images[0].observations[0].y);
}

TEST(Nvm, FaultsAndTheFirstModelOnly)
{
    // Each camera line is name, focal, quaternion (w, x, y, z), centre, then two distortion terms.
    // The single point lists two measurements, each image index, feature index, x, y: image 0 at
    // (1.5, 2.5) and image 1 at (-1, -2).
    const QByteArray model =
        "NVM_V3\n\n2\na.jpg 500 1 0 0 0 0 0 -4 0.01 0\n"
        "b.jpg 510 1 0 0 0 1 0 -4 0 0\n1\n1 2 3 9 9 9 2 0 5 1.5 2.5 1 6 -1 -2\n";
    {
        Reconstruction r;
        QString error;
        // A second model follows the blank line; only the first is read, so the result has two
        // images and c.jpg is absent.
        ASSERT_TRUE(readNvm(model + "\n1\nc.jpg 500 1 0 0 0 0 0 -4 0 0\n0\n0\n",
                            QStringLiteral("m.nvm"), &r, &error))
            << error.toStdString();
        ASSERT_EQ(2u, r.images.size());
        // a.jpg's distortion of 0.01 gives the inverse radial lens, while b.jpg's 0 gives a plain
        // pinhole.
        EXPECT_EQ(LensModel::InverseRadial, r.lenses[size_t(r.images[0].lens)].model);
        EXPECT_EQ(LensModel::SimplePinhole, r.lenses[size_t(r.images[1].lens)].model);
        // The point's second measurement belongs to image 1, so it is b.jpg's first observation
        // and keeps its x of -1.
        EXPECT_EQ(-1.0, r.images[1].observations[0].x);
        // The centre of b.jpg is (1, 0, -4): t = -R C.
        EXPECT_EQ((std::array<double, 3>{1, 0, -4}), r.images[1].centre());
    }
    struct Case
    {
        const char* name;
        QByteArray bytes;
        const char* message;
    };
    const Case cases[] = {
        {"not NVM", "NVM_V2\n", "m.nvm line 1: not an NVM v3 file"},
        {"calibration header", "NVM_V3 FixedK 500 320 500 240\n1\n",
         "m.nvm line 1: the header \"FixedK 500 320 500 240\" is not supported (plain NVM_V3 is)"},
        {"no camera", "NVM_V3\n\n0\n", "m.nvm line 3: the first model has no camera"},
        {"zero focal", "NVM_V3\n\n1\na.jpg 0 1 0 0 0 0 0 0 0 0\n",
         "m.nvm line 4: camera 0 has a focal length of 0"},
        {"truncated camera", "NVM_V3\n\n1\na.jpg 500 1 0 0\n", "m.nvm line 4: missing quaternion"},
        {"image index nowhere",
         "NVM_V3\n\n1\na.jpg 500 1 0 0 0 0 0 0 0 0\n1\n1 2 3 9 9 9 1 3 0 1 1\n",
         "m.nvm line 6: image index 3 points nowhere"},
        {"negative count", "NVM_V3\n\n1\na.jpg 500 1 0 0 0 0 0 0 0 0\n-1\n",
         "m.nvm line 5: negative number of points"},
        {"unsafe name", "NVM_V3\n\n1\nC:/a.jpg 500 1 0 0 0 0 0 0 0 0\n",
         "m.nvm line 4: image name \"C:/a.jpg\" is not a relative path inside the images folder"},
    };
    for (const Case& c : cases) {
        Reconstruction r;
        QString error;
        EXPECT_FALSE(readNvm(c.bytes, QStringLiteral("m.nvm"), &r, &error)) << c.name;
        EXPECT_EQ(QString::fromUtf8(c.message), error) << c.name;
    }
}

// Text prefixes: never a crash; a prefix that fails names the file.
TEST(TextReaders, EveryPrefixIsHandled)
{
    const QByteArray bundle = fileBytes(fixture + QStringLiteral("/model.bundle.out"));
    const QByteArray list = fileBytes(fixture + QStringLiteral("/model.list.txt"));
    const QByteArray nvm = fileBytes(fixture + QStringLiteral("/model.nvm"));
    for (const QByteArray* full : {&bundle, &nvm}) {
        // At most about 2000 sampled lengths past the first 512, with a stride of at least 1; the
        // list file is always passed whole.
        const qsizetype stride = std::max<qsizetype>(1, full->size() / 2000);
        for (qsizetype n = 0; n < full->size(); n += (n < 512 ? 1 : stride)) {
            // As in the binary test, each prefix gets its own exact-size block so that the address
            // sanitizer sees any over-read.
            std::unique_ptr<char[]> copy(new char[size_t(std::max<qsizetype>(1, n))]);
            std::memcpy(copy.get(), full->constData(), size_t(n));
            const QByteArray view = QByteArray::fromRawData(copy.get(), n);
            Reconstruction r;
            QString error;
            // Which reader runs is chosen by comparing the pointer from the loop.
            const bool ok = full == &bundle ? readBundler(view, QStringLiteral("b.out"), list,
                                                          QStringLiteral("l.txt"), &r, &error)
                                            : readNvm(view, QStringLiteral("m.nvm"), &r, &error);
            // A prefix may still read as a smaller valid model, so success is allowed; only a
            // failure's message is checked.
            if (!ok) {
                ASSERT_TRUE(error.startsWith(QLatin1String(full == &bundle ? "b.out" : "m.nvm")))
                    << n << ": " << error.toStdString();
            }
        }
    }
}

} // namespace
