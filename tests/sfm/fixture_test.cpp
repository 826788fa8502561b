// The committed COLMAP reconstruction of the demo photographs (made by
// scripts/make-colmap-fixture.sh), in all four forms: imported, it gives the
// demo's own cameras up to one similarity transform, the same cameras from
// every form, and photos in register with the reconstruction's points.
#include "dataset/vistrelindexread.h"
#include "sfm/datasetimport.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>

using namespace vistrel::sfm;

namespace {

const QString fixture = QStringLiteral(VISTREL_TEST_DATA "/colmap_demo");
const QString demoDir = QStringLiteral(VISTREL_DEMO_DIR);

struct Input
{
    const char* name;
    QString path;
};
std::vector<Input> inputs()
{
    return {{"COLMAP text", fixture + QStringLiteral("/sparse_txt")},
            {"COLMAP binary", fixture + QStringLiteral("/sparse_bin")},
            {"Bundler", fixture + QStringLiteral("/model.bundle.out")},
            {"NVM", fixture + QStringLiteral("/model.nvm")}};
}

std::unique_ptr<VistrelIndexRead> readIndex(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray b = f.readAll();
    char* data = new char[size_t(b.size())];
    std::memcpy(data, b.constData(), size_t(b.size()));
    auto r = std::make_unique<VistrelIndexRead>();
    QStringList errors;
    QObject::connect(r.get(), &VistrelIndexRead::error,
                     [&](const QString& t, const QString& m) { errors << t + ": " + m; });
    const bool ok = r->parse(data, int(b.size()), QFileInfo(path).absolutePath());
    EXPECT_TRUE(ok && errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    return ok ? std::move(r) : nullptr;
}

// One import per input form, shared by the tests below.
struct Imported
{
    QTemporaryDir dir;
    ImportReport report;
    Reconstruction source;
    std::unique_ptr<VistrelIndexRead> index;
};
std::map<std::string, std::unique_ptr<Imported>>& imports()
{
    static std::map<std::string, std::unique_ptr<Imported>> m;
    return m;
}
Imported* imported(const Input& in)
{
    auto& m = imports();
    auto it = m.find(in.name);
    if (it != m.end())
        return it->second.get();
    auto x = std::make_unique<Imported>();
    ImportOptions o;
    o.input = in.path;
    o.outDir = x->dir.path();
    o.imagesDir = demoDir + QStringLiteral("/photos");
    x->report = importReconstruction(o);
    EXPECT_TRUE(x->report.ok) << in.name << ": " << x->report.error.toStdString();
    QString error;
    EXPECT_TRUE(readReconstruction(in.path, QString(), &x->source, &error)) << error.toStdString();
    // Sizes the import learnt from the photos.
    if (x->source.centredObservations)
        for (int i = 0; i < int(x->source.images.size()); ++i)
            x->source.setImageSize(i, 1024, 768);
    // COLMAP's NVM export (3.8) writes image points as pixel positions, not
    // measured from the image centre as NVM files from VisualSFM are; the
    // reader follows VisualSFM, so undo the centre it added. (Only the
    // reprojection check below looks at image points; the import uses them
    // for nothing but which points each photo sees.)
    if (x->source.format == QLatin1String("NVM"))
        for (Image& im : x->source.images)
            for (Observation& o : im.observations) {
                o.x -= 512;
                o.y -= 384;
            }
    if (x->report.ok)
        x->index = readIndex(x->report.indexPath);
    Imported* p = x.get();
    m[in.name] = std::move(x);
    return p;
}

using M3 = std::array<double, 9>;
using V3 = std::array<double, 3>;
M3 rot(const TarnelCamera& c)
{
    M3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[size_t(3 * i + j)] = c.rotation[size_t(4 * i + j)];
    return r;
}
M3 mul(const M3& a, const M3& b)
{
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r[size_t(3 * i + j)] += a[size_t(3 * i + k)] * b[size_t(3 * k + j)];
    return r;
}
M3 tr(const M3& a)
{
    M3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[size_t(3 * i + j)] = a[size_t(3 * j + i)];
    return r;
}
V3 mapply(const M3& m, const V3& v)
{
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
double angleDeg(const M3& e)
{
    const double c = std::clamp((e[0] + e[4] + e[8] - 1) / 2, -1.0, 1.0);
    return std::acos(c) * 180 / M_PI;
}
// The rotation nearest to m (polar decomposition by Newton iteration).
M3 orthonormalised(M3 q)
{
    for (int it = 0; it < 50; ++it) {
        const M3& a = q;
        const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                           a[2] * (a[3] * a[7] - a[4] * a[6]);
        // Inverse transpose = cofactor matrix / det.
        const M3 cof{
            a[4] * a[8] - a[5] * a[7], a[5] * a[6] - a[3] * a[8], a[3] * a[7] - a[4] * a[6],
            a[2] * a[7] - a[1] * a[8], a[0] * a[8] - a[2] * a[6], a[1] * a[6] - a[0] * a[7],
            a[1] * a[5] - a[2] * a[4], a[2] * a[3] - a[0] * a[5], a[0] * a[4] - a[1] * a[3]};
        for (size_t i = 0; i < 9; ++i)
            q[i] = 0.5 * (q[i] + cof[i] / det);
    }
    return q;
}
V3 vp(const TarnelCamera& c)
{
    return {c.viewpoint[0], c.viewpoint[1], c.viewpoint[2]};
}

class Fixture : public ::testing::Test
{
};

TEST_F(Fixture, EveryFormImportsToADatasetTheViewerReads)
{
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.name);
        Imported* x = imported(in);
        ASSERT_TRUE(x->index);
        EXPECT_EQ(QLatin1String(in.name), x->report.format);
        ASSERT_EQ(1, x->index->collectionCount());
        const IndexCollection& c = x->index->collection(0);
        EXPECT_EQ(int(x->source.images.size()), c.imageCount());
        EXPECT_GE(c.imageCount(), 8);
        for (int k = 0; k < c.imageCount(); ++k) {
            EXPECT_TRUE(c.isProjectable(k));
            EXPECT_TRUE(QFile::exists(c.colormap(k)));
            QImage thumb(c.thumbnail(k));
            EXPECT_EQ(256, thumb.width());
            EXPECT_EQ(192, thumb.height());
            // Name order.
            if (k > 0) {
                EXPECT_LT(c.colormap(k - 1), c.colormap(k));
            }
        }
        EXPECT_TRUE(QFile::exists(x->index->modelFile()));
    }
}

TEST_F(Fixture, EveryFormGivesTheSameCameras)
{
    Imported* ref = imported(inputs()[0]);
    ASSERT_TRUE(ref->index);
    const IndexCollection& a = ref->index->collection(0);
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.name);
        Imported* x = imported(in);
        ASSERT_TRUE(x->index);
        const IndexCollection& b = x->index->collection(0);
        ASSERT_EQ(a.imageCount(), b.imageCount());
        for (int k = 0; k < a.imageCount(); ++k) {
            const TarnelCamera &p = a.camera(k), &q = b.camera(k);
            EXPECT_EQ(QFileInfo(a.colormap(k)).fileName(), QFileInfo(b.colormap(k)).fileName());
            EXPECT_NEAR(p.FocalMm / p.PixelSizeMm[0], q.FocalMm / q.PixelSizeMm[0], 1e-3);
            EXPECT_EQ(p.CenterPx, q.CenterPx);
            EXPECT_EQ(p.ViewportPx, q.ViewportPx);
            for (size_t i = 0; i < 16; ++i)
                EXPECT_NEAR(p.rotation[i], q.rotation[i], 1e-5) << k << " " << i;
            for (size_t i = 0; i < 3; ++i)
                EXPECT_NEAR(p.viewpoint[i], q.viewpoint[i], 1e-4) << k;
            // NVM drops a few observations, which moves the median a little.
            EXPECT_NEAR(a.depth(k), b.depth(k), 0.005 * a.depth(k));
        }
    }
}

// The reconstruction has its own frame and scale; one similarity transform
// takes the demo's cameras onto the imported ones.
TEST_F(Fixture, CamerasEqualTheDemosUpToOneSimilarity)
{
    std::unique_ptr<VistrelIndexRead> demo = readIndex(demoDir + QStringLiteral("/demo.vsx"));
    ASSERT_TRUE(demo);
    std::map<QString, TarnelCamera> truth;
    for (int i = 0; i < demo->collectionCount(); ++i)
        for (int k = 0; k < demo->collection(i).imageCount(); ++k)
            truth[QFileInfo(demo->collection(i).colormap(k)).fileName()] =
                demo->collection(i).camera(k);

    Imported* x = imported(inputs()[0]);
    ASSERT_TRUE(x->index);
    const IndexCollection& c = x->index->collection(0);
    std::vector<TarnelCamera> mine, theirs;
    for (int k = 0; k < c.imageCount(); ++k) {
        const QString name = QFileInfo(c.colormap(k)).fileName();
        ASSERT_TRUE(truth.count(name)) << name.toStdString();
        mine.push_back(c.camera(k));
        theirs.push_back(truth[name]);
    }
    const size_t n = mine.size();
    // Rotation: world_mine = s Q world_demo + T gives R_mine = R_demo Q^T.
    M3 sum{};
    for (size_t i = 0; i < n; ++i) {
        const M3 q = mul(tr(rot(mine[i])), rot(theirs[i]));
        for (size_t j = 0; j < 9; ++j)
            sum[j] += q[j];
    }
    const M3 Q = orthonormalised(sum);
    // Scale and translation by least squares with Q fixed.
    V3 mm{0, 0, 0}, md{0, 0, 0};
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < 3; ++j) {
            mm[j] += vp(mine[i])[j] / double(n);
            md[j] += vp(theirs[i])[j] / double(n);
        }
    double num = 0, den = 0, spread = 0;
    for (size_t i = 0; i < n; ++i) {
        const V3 a = vp(mine[i]);
        const V3 b = mapply(Q, vp(theirs[i]));
        for (size_t j = 0; j < 3; ++j) {
            const double da = a[j] - mm[j], db = b[j] - mapply(Q, md)[j];
            num += da * db;
            den += db * db;
            spread += da * da;
        }
    }
    const double s = num / den;
    spread = std::sqrt(spread / double(n));
    double worstPos = 0, worstAngle = 0, worstFocal = 0;
    for (size_t i = 0; i < n; ++i) {
        const V3 b = mapply(Q, vp(theirs[i]));
        double d2 = 0;
        for (size_t j = 0; j < 3; ++j) {
            const double predicted = s * (b[j] - mapply(Q, md)[j]) + mm[j];
            d2 += (predicted - vp(mine[i])[j]) * (predicted - vp(mine[i])[j]);
        }
        const double pos = std::sqrt(d2) / spread;
        const double angle = angleDeg(mul(mul(rot(mine[i]), Q), tr(rot(theirs[i]))));
        std::printf("  %s: viewpoint error %.4f of the spread, rotation error %.3f deg\n",
                    qPrintable(QFileInfo(c.colormap(int(i))).fileName()), pos, angle);
        worstPos = std::max(worstPos, pos);
        worstAngle = std::max(worstAngle, angle);
        const double f1 = mine[i].FocalMm / mine[i].PixelSizeMm[0];
        const double f2 = theirs[i].FocalMm / theirs[i].PixelSizeMm[0];
        worstFocal = std::max(worstFocal, std::abs(f1 / f2 - 1));
    }
    std::printf("similarity fit over %zu cameras: scale %.4f, worst viewpoint error %.4f of the "
                "cameras' spread, worst rotation error %.3f deg, worst focal length error %.2f%%\n",
                n, s, worstPos, worstAngle, 100 * worstFocal);
    // Tolerances: the mapper estimates each lens's focal length from ten
    // synthetic photographs alone and is off by up to 3.6 %, and the poses
    // absorb some of that. A wrong axis or sign convention gives errors of
    // the order of the whole spread and of 90 to 180 degrees.
    EXPECT_LT(worstPos, 0.10);
    EXPECT_LT(worstAngle, 2.5);
    EXPECT_LT(worstFocal, 0.05);
}

// The reconstruction's points, projected through the written cameras with
// the viewer's own projective-texture matrix, land where the photos (as
// written, undistorted where the lens distorts) show them.
TEST_F(Fixture, PointsReprojectOntoTheWrittenPhotos)
{
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.name);
        Imported* x = imported(in);
        ASSERT_TRUE(x->index);
        const IndexCollection& c = x->index->collection(0);
        double sum = 0, worst = 0, own = 0;
        int count = 0, ownCount = 0;
        for (const Point& p : x->source.points)
            if (p.error >= 0) {
                own += p.error;
                ++ownCount;
            }
        for (int k = 0; k < c.imageCount(); ++k) {
            const Image& im = x->source.images[size_t(k)];
            ASSERT_EQ(QFileInfo(c.colormap(k)).fileName(), im.name);
            const Lens& l = x->source.lenses[size_t(im.lens)];
            const TarnelCamera& cam = c.camera(k);
            const auto m = cam.projectionTextureMatrix(0.01, 1000);
            ASSERT_TRUE(m);
            const double w = cam.ViewportPx[0], h = cam.ViewportPx[1];
            // The principal point of the written photo.
            const double cx = w - cam.CenterPx[0], cy = h - cam.CenterPx[1];
            for (const Observation& o : im.observations) {
                const auto& X = x->source.points[size_t(o.point)].xyz;
                const float in4[4] = {float(X[0]), float(X[1]), float(X[2]), 1.f};
                float out[4];
                vistrel::transformPoint(*m, in4, out);
                const double u = out[0] / out[3] * w, v = out[1] / out[3] * h;
                double eu = o.x, ev = o.y;
                if (l.hasDistortion()) {
                    double nx = 0, ny = 0;
                    ASSERT_TRUE(l.undistort((o.x - l.cx) / l.fx, (o.y - l.cy) / l.fy, &nx, &ny));
                    eu = nx * l.fx + cx;
                    ev = ny * l.fy + cy;
                }
                const double e = std::hypot(u - eu, v - ev);
                sum += e;
                worst = std::max(worst, e);
                ++count;
            }
        }
        ASSERT_GT(count, 100);
        const double mean = sum / count;
        const double ownMean = ownCount ? own / ownCount : 0;
        std::printf("%s: reprojection over %d observations: mean %.3f px, max %.3f px "
                    "(reconstruction's own mean error %.3f px)\n",
                    in.name, count, mean, worst, ownMean);
        // Distorting lenses are resampled to a whole-pixel principal point,
        // so only the reconstruction's own error is left; a pinhole photo is
        // copied and its principal point rounded by up to half a pixel.
        EXPECT_LT(mean, 0.5 * std::sqrt(2.0) + (ownMean > 0 ? ownMean : 0.5) + 0.05);
        EXPECT_LT(worst, 8.0);
    }
}

ToolRun tool(const QStringList& args)
{
    return runTool(args, 120000);
}

// What the viewer would open passes the file check: every photo and
// thumbnail decodes at the camera's size, every camera sees the model, the
// start view has it in sight.
TEST_F(Fixture, ImportedDatasetsPassTheFileCheck)
{
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.name);
        Imported* x = imported(in);
        ASSERT_TRUE(x->report.ok);
        const ToolRun r =
            tool({QStringLiteral("check"), QStringLiteral("--files"), x->report.indexPath});
        EXPECT_EQ(0, r.status) << r.out.toStdString() << r.err.toStdString();
        EXPECT_FALSE(r.out.contains("error:")) << r.out.toStdString();
        EXPECT_FALSE(r.out.contains("warning:")) << r.out.toStdString();
    }
}

TEST_F(Fixture, ImportCommandReportsAsJson)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ToolRun r = tool({QStringLiteral("import"), fixture + QStringLiteral("/sparse_bin"),
                            QStringLiteral("-o"), dir.path(), QStringLiteral("--images"),
                            demoDir + QStringLiteral("/photos"), QStringLiteral("--thumb-width"),
                            QStringLiteral("128"), QStringLiteral("--json")});
    ASSERT_EQ(0, r.status) << r.out.toStdString() << r.err.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(r.out).object();
    EXPECT_TRUE(o[QStringLiteral("ok")].toBool());
    EXPECT_EQ(QStringLiteral("COLMAP binary"), o[QStringLiteral("format")].toString());
    EXPECT_EQ(10, o[QStringLiteral("shots")].toInt());
    EXPECT_EQ(10, o[QStringLiteral("undistorted")].toInt());
    EXPECT_EQ(325, o[QStringLiteral("points")].toInt());
    EXPECT_EQ(dir.filePath(QStringLiteral("index.vsx")), o[QStringLiteral("index")].toString());
    EXPECT_EQ(128, QImage(dir.filePath(QStringLiteral("thumbs/ground_05.jpg"))).width());

    // Usage errors and a folder that is no reconstruction.
    EXPECT_EQ(2, tool({QStringLiteral("import"), fixture}).status);
    EXPECT_EQ(2, tool({QStringLiteral("import"), fixture, QStringLiteral("-o"), dir.path(),
                       QStringLiteral("--thumb-width"), QStringLiteral("0")})
                     .status);
    const ToolRun bad = tool({QStringLiteral("import"), demoDir, QStringLiteral("-o"), dir.path()});
    EXPECT_EQ(1, bad.status);
    EXPECT_TRUE(bad.err.contains("not a COLMAP model folder (no cameras.bin or cameras.txt)"))
        << bad.err.toStdString();
}

TEST_F(Fixture, ReconstructionWithoutRegisteredPhotosIsAnError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const char* const files[3][2] = {{"cameras.txt", "1 PINHOLE 640 480 500 500 320 240\n"},
                                     {"images.txt", "# no image registered\n"},
                                     {"points3D.txt", ""}};
    for (const auto& f : files) {
        QFile out(dir.filePath(QLatin1String(f[0])));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(f[1]);
    }
    ImportOptions o;
    o.input = dir.path();
    o.outDir = dir.filePath(QStringLiteral("out"));
    o.imagesDir = demoDir + QStringLiteral("/photos");
    const ImportReport r = importReconstruction(o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(QStringLiteral("%1: the reconstruction has no registered photo").arg(dir.path()),
              r.error);
    EXPECT_FALSE(QFile::exists(o.outDir));
}

// A given model replaces the sparse points: copied into the dataset, lit.
TEST_F(Fixture, GivenModelIsCopiedAndShown)
{
    Imported* x = imported(inputs()[0]);
    ASSERT_TRUE(x->report.ok);
    QTemporaryDir meshDir, out;
    ASSERT_TRUE(meshDir.isValid() && out.isValid());
    // The sparse points of an earlier import stand in for a dense mesh in
    // the reconstruction's frame.
    const QString mesh = meshDir.filePath(QStringLiteral("dense.ply"));
    ASSERT_TRUE(QFile::copy(x->dir.filePath(QStringLiteral("points.ply")), mesh));
    const ToolRun r = tool({QStringLiteral("import"), fixture + QStringLiteral("/sparse_txt"),
                            QStringLiteral("-o"), out.path(), QStringLiteral("--images"),
                            demoDir + QStringLiteral("/photos"), QStringLiteral("--model"), mesh});
    ASSERT_EQ(0, r.status) << r.err.toStdString();
    std::unique_ptr<VistrelIndexRead> index = readIndex(out.filePath(QStringLiteral("index.vsx")));
    ASSERT_TRUE(index);
    EXPECT_EQ(out.filePath(QStringLiteral("dense.ply")), index->modelFile());
    EXPECT_TRUE(index->lighting());
    EXPECT_FALSE(QFile::exists(out.filePath(QStringLiteral("points.ply"))));
    EXPECT_EQ(0, tool({QStringLiteral("check"), QStringLiteral("--files"),
                       out.filePath(QStringLiteral("index.vsx"))})
                     .status);
    const ToolRun missing = tool({QStringLiteral("import"), fixture + QStringLiteral("/sparse_txt"),
                                  QStringLiteral("-o"), out.path(), QStringLiteral("--images"),
                                  demoDir + QStringLiteral("/photos"), QStringLiteral("--model"),
                                  meshDir.filePath(QStringLiteral("none.ply"))});
    EXPECT_EQ(1, missing.status);
    EXPECT_TRUE(missing.err.contains("none.ply: no such model file")) << missing.err.toStdString();
}

// Photos missing from the images folder are left out with a warning naming
// them; when none is left the import fails and says why.
TEST_F(Fixture, MissingPhotosAreLeftOutWithAWarning)
{
    QTemporaryDir images, out1, out2;
    ASSERT_TRUE(images.isValid() && out1.isValid() && out2.isValid());
    for (const char* name : {"ground_03.jpg", "ground_04.jpg", "aerial_02.jpg"})
        ASSERT_TRUE(QFile::copy(demoDir + QStringLiteral("/photos/") + QLatin1String(name),
                                images.filePath(QLatin1String(name))));
    ImportOptions o;
    o.input = fixture + QStringLiteral("/model.nvm");
    o.outDir = out1.path();
    o.imagesDir = images.path();
    const ImportReport r = importReconstruction(o);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(3, r.shots);
    EXPECT_EQ(7, r.missing.size());
    EXPECT_TRUE(r.missing.contains(QStringLiteral("ground_08.jpg")));
    ASSERT_EQ(1, r.warnings.size());
    EXPECT_TRUE(r.warnings[0].startsWith(QStringLiteral("7 registered photo(s) not found in ")));

    // The dataset's photos folder must not be the images folder: the
    // originals would be replaced by undistorted copies.
    QTemporaryDir project;
    ASSERT_TRUE(QDir(project.path()).mkpath(QStringLiteral("photos")));
    const QString original = project.filePath(QStringLiteral("photos/ground_03.jpg"));
    ASSERT_TRUE(QFile::copy(demoDir + QStringLiteral("/photos/ground_03.jpg"), original));
    const QByteArray before = [&] {
        QFile f(original);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    o.imagesDir = project.filePath(QStringLiteral("photos"));
    o.outDir = project.path();
    const ImportReport self = importReconstruction(o);
    EXPECT_FALSE(self.ok);
    EXPECT_EQ(QStringLiteral("%1/photos is the images folder itself; choose another dataset folder "
                             "so that the photos are not overwritten")
                  .arg(project.path()),
              self.error);
    QFile after(original);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(before, after.readAll());

    QTemporaryDir empty;
    o.imagesDir = empty.path();
    o.outDir = out2.path();
    const ImportReport none = importReconstruction(o);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(
        QStringLiteral("none of the 10 registered photo(s) can be used from %1").arg(empty.path()),
        none.error);
}

} // namespace
