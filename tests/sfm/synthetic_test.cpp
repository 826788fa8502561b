// Synthetic round trips, one per COLMAP camera model: a textured plane is
// photographed through the model's lens (rendered analytically, distortion
// included), the reconstruction is written as a COLMAP text model and
// imported, and the photo the import writes is compared with the plane as
// the written camera sees it through the viewer's own camera maths.
#include "dataset/vistrelindexread.h"
#include "sfm/colmapreader.h"
#include "sfm/datasetimport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace vistrel::sfm;

namespace {

const int W = 640, H = 480;

// The plane z = 0 carries a smooth pattern: fine enough that a shift of half
// a pixel changes the picture, smooth enough for bilinear resampling.
QRgb pattern(double x, double y)
{
    auto level = [](double v) { return int(std::lround(128 + 100 * v)); };
    return qRgb(level(std::sin(12 * x) * std::cos(9 * y)), level(std::sin(7 * x + 10 * y)),
                level(std::cos(11 * x - 5 * y)));
}

// Where the ray from c in direction d meets z = 0, if it does in front.
bool hitPlane(const std::array<double, 3>& c, const std::array<double, 3>& d, double* x, double* y)
{
    if (std::abs(d[2]) < 1e-12)
        return false;
    const double s = -c[2] / d[2];
    if (s <= 0)
        return false;
    *x = c[0] + s * d[0];
    *y = c[1] + s * d[1];
    return true;
}

struct Scene
{
    Lens lens;
    Image image;
};

// The photo through the lens: each pixel centre is undistorted to its ray.
QImage photograph(const Scene& s)
{
    QImage im(W, H, QImage::Format_RGB32);
    const std::array<double, 3> c = s.image.centre();
    const auto& R = s.image.R;
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i) {
            double nx = 0, ny = 0, x = 0, y = 0;
            QRgb colour = qRgb(0, 0, 0);
            if (s.lens.undistort((i + 0.5 - s.lens.cx) / s.lens.fx,
                                 (j + 0.5 - s.lens.cy) / s.lens.fy, &nx, &ny)) {
                const std::array<double, 3> d{R[0] * nx + R[3] * ny + R[6],
                                              R[1] * nx + R[4] * ny + R[7],
                                              R[2] * nx + R[5] * ny + R[8]};
                if (hitPlane(c, d, &x, &y))
                    colour = pattern(x, y);
            }
            im.setPixel(i, j, colour);
        }
    return im;
}

// The plane as the viewer's camera sees it: pixel (i, j) is texture
// coordinate ((i + 0.5) / W, (j + 0.5) / H), whose ray comes from the
// camera's frustum and pose.
QImage viewerImage(const TarnelCamera& cam)
{
    QImage im(W, H, QImage::Format_RGB32);
    const auto f = cam.frustum(1, 10);
    const vistrel::Mat4 pose = cam.poseMatrix();
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i) {
            const double s = (i + 0.5) / W, t = (j + 0.5) / H;
            const float e[4] = {float(f->left + s * (f->right - f->left)),
                                float(f->top - t * (f->top - f->bottom)), -1.f, 0.f};
            float d[4];
            vistrel::transformPoint(pose, e, d);
            double x = 0, y = 0;
            const std::array<double, 3> c{cam.viewpoint[0], cam.viewpoint[1], cam.viewpoint[2]};
            im.setPixel(i, j,
                        hitPlane(c, {d[0], d[1], d[2]}, &x, &y) ? pattern(x, y) : qRgb(0, 0, 0));
        }
    return im;
}

// Mean absolute difference per channel over the pixels that are not black
// in a (where the lens showed nothing).
double meanDifference(const QImage& a, const QImage& b)
{
    double sum = 0;
    long n = 0;
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i) {
            const QRgb p = a.pixel(i, j), q = b.pixel(i, j);
            if (p == qRgb(0, 0, 0))
                continue;
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q));
            n += 3;
        }
    return n ? sum / double(n) : 1e9;
}

// Quaternion (w, x, y, z) of a rotation matrix that is near the identity.
std::array<double, 4> quaternion(double w, double x, double y, double z)
{
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    return {w / n, x / n, y / n, z / n};
}

bool writeText(const QString& path, const QString& text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) > 0;
}

struct ModelCase
{
    const char* model;
    const char* params; // as cameras.txt writes them
    bool distorts;
};

void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << c.model << " " << c.params;
}

class Synthetic : public ::testing::TestWithParam<ModelCase>
{
};

TEST_P(Synthetic, UndistortedPhotoIsThePinholeImageOfTheWrittenCamera)
{
    const ModelCase& mc = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir d(dir.path());
    ASSERT_TRUE(d.mkpath(QStringLiteral("sparse")) && d.mkpath(QStringLiteral("images")));

    // Read the camera back through the reader, so the test's lens is the
    // importer's lens.
    const QString cameras = QStringLiteral("1 %1 %2 %3 %4\n")
                                .arg(QLatin1String(mc.model))
                                .arg(W)
                                .arg(H)
                                .arg(QLatin1String(mc.params));
    const std::array<double, 4> q = quaternion(0.98, 0.08, -0.12, 0.05);
    Scene s;
    s.image.R = rotationFromQuaternion(q[0], q[1], q[2], q[3]);
    const std::array<double, 3> c{0.15, -0.2, -4};
    for (int r = 0; r < 3; ++r)
        s.image.t[size_t(r)] =
            -(s.image.R[size_t(3 * r)] * c[0] + s.image.R[size_t(3 * r + 1)] * c[1] +
              s.image.R[size_t(3 * r + 2)] * c[2]);
    ASSERT_TRUE(writeText(d.filePath(QStringLiteral("sparse/cameras.txt")), cameras));
    {
        ColmapReader reader;
        ASSERT_TRUE(reader.readCameras(cameras.toUtf8(), false, QStringLiteral("cameras.txt")))
            << reader.error().toStdString();
        s.lens = reader.result().lenses.at(0);
    }
    EXPECT_EQ(mc.distorts, s.lens.hasDistortion());

    // A few points on the plane, observed where the lens puts them.
    QString points, observations;
    std::vector<double> depths;
    int id = 0;
    for (double x = -0.6; x <= 0.61; x += 0.4)
        for (double y = -0.4; y <= 0.41; y += 0.4) {
            const std::array<double, 3> X{x, y, 0};
            double p[3];
            for (int r = 0; r < 3; ++r)
                p[r] = s.image.R[size_t(3 * r)] * X[0] + s.image.R[size_t(3 * r + 1)] * X[1] +
                       s.image.R[size_t(3 * r + 2)] * X[2] + s.image.t[size_t(r)];
            depths.push_back(p[2]);
            double dx = 0, dy = 0;
            ASSERT_TRUE(s.lens.distort(p[0] / p[2], p[1] / p[2], &dx, &dy));
            observations += QStringLiteral("%1 %2 %3 ")
                                .arg(dx * s.lens.fx + s.lens.cx, 0, 'g', 17)
                                .arg(dy * s.lens.fy + s.lens.cy, 0, 'g', 17)
                                .arg(id);
            points +=
                QStringLiteral("%1 %2 %3 0 200 100 50 0.1 1 %4\n").arg(id).arg(x).arg(y).arg(id);
            ++id;
        }
    ASSERT_TRUE(writeText(d.filePath(QStringLiteral("sparse/images.txt")),
                          QStringLiteral("# one image\n1 %1 %2 %3 %4 %5 %6 %7 1 plane.png\n%8\n")
                              .arg(q[0], 0, 'g', 17)
                              .arg(q[1], 0, 'g', 17)
                              .arg(q[2], 0, 'g', 17)
                              .arg(q[3], 0, 'g', 17)
                              .arg(s.image.t[0], 0, 'g', 17)
                              .arg(s.image.t[1], 0, 'g', 17)
                              .arg(s.image.t[2], 0, 'g', 17)
                              .arg(observations)));
    ASSERT_TRUE(writeText(d.filePath(QStringLiteral("sparse/points3D.txt")), points));
    const QImage photo = photograph(s);
    ASSERT_TRUE(photo.save(d.filePath(QStringLiteral("images/plane.png"))));

    ImportOptions o;
    o.input = d.filePath(QStringLiteral("sparse"));
    o.outDir = d.filePath(QStringLiteral("out"));
    const ImportReport rep = importReconstruction(o);
    ASSERT_TRUE(rep.ok) << rep.error.toStdString();
    EXPECT_EQ(d.filePath(QStringLiteral("images")), rep.imagesDir);
    EXPECT_EQ(mc.distorts ? 1 : 0, rep.undistorted);

    QFile f(rep.indexPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    char* data = new char[size_t(bytes.size())];
    std::memcpy(data, bytes.constData(), size_t(bytes.size()));
    VistrelIndexRead index;
    ASSERT_TRUE(index.parse(data, int(bytes.size()), d.filePath(QStringLiteral("out"))));
    const TarnelCamera cam = index.collection(0).camera(0);
    EXPECT_EQ(0.f, cam.k[0]);
    EXPECT_EQ(0.f, cam.k[1]);
    // The median depth of the observed points (of an even count, either
    // middle one).
    std::sort(depths.begin(), depths.end());
    const float depth = index.collection(0).depth(0);
    EXPECT_GE(depth, float(depths[depths.size() / 2 - 1]) - 1e-5f);
    EXPECT_LE(depth, float(depths[depths.size() / 2]) + 1e-5f);

    const QImage written(index.collection(0).colormap(0));
    ASSERT_EQ(QSize(W, H), written.size());
    const QImage truth = viewerImage(cam);
    const double error = meanDifference(written.convertToFormat(QImage::Format_RGB32), truth);
    const double raw = meanDifference(photo, truth);
    std::printf("%s: undistorted photo vs pinhole image: mean difference %.2f levels (the photo "
                "as taken: %.2f)\n",
                mc.model, error, raw);
    // Half a pixel of misregistration costs about five levels here; the
    // resampling itself costs well under one.
    EXPECT_LT(error, 1.5);
    if (mc.distorts) {
        EXPECT_GT(raw, 4 * error) << "the lens must distort enough for the test to mean something";
    }
}

INSTANTIATE_TEST_SUITE_P(
    CameraModels, Synthetic,
    ::testing::Values(
        // Principal points off the centre: whole pixels for the models whose
        // photos are copied, fractional where the photo is resampled.
        ModelCase{"SIMPLE_PINHOLE", "520 300 250", false},
        ModelCase{"PINHOLE", "520 560 345 228", false},
        ModelCase{"SIMPLE_RADIAL", "520 331.3 240.7 -0.12", true},
        ModelCase{"RADIAL", "520 308.6 251.2 -0.15 0.05", true},
        ModelCase{"OPENCV", "520 545 326.8 236.1 -0.14 0.04 0.003 -0.002", true}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.model); });

} // namespace
