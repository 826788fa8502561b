// The demo dataset and its generator: a small version made by
// "vistrel-dev make-demo" must parse, must be byte-for-byte reproducible, and
// its photographs must line up with the model when projected through the
// cameras of the index; the committed demo in examples/demo must pass the same
// camera check and the dataset checker.
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/tarnelcamera.h"
#include "dataset/vistrelindexread.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

namespace {

using vistrel::Mat4;

// Small enough to render in a few seconds in a debug build, large enough to
// keep every feature of the scene.
const QStringList smallDemoOptions{QStringLiteral("--photo-size"),  QStringLiteral("240x180"),
                                   QStringLiteral("--thumb-width"), QStringLiteral("64"),
                                   QStringLiteral("--terrain"),     QStringLiteral("64"),
                                   QStringLiteral("--detail"),      QStringLiteral("30"),
                                   QStringLiteral("--ground"),      QStringLiteral("4"),
                                   QStringLiteral("--aerial"),      QStringLiteral("3"),
                                   QStringLiteral("--supersample"), QStringLiteral("1"),
                                   QStringLiteral("--shadow-size"), QStringLiteral("512")};

// Runs program (vistrel-tool, or vistrel-dev for the generator).
bool runProgramOk(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << args.join(QLatin1Char(' ')).toStdString()
                      << " failed: " << p.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

// Reads an index the way the viewer does; parse errors land in errors.
bool readIndex(const QString& path, VistrelIndexRead& reader, QStringList& errors)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = f.readAll();
    char* data = new char[size_t(bytes.size())];
    std::memcpy(data, bytes.constData(), size_t(bytes.size()));
    QObject::connect(&reader, &VistrelIndexRead::error, [&](const QString& t, const QString& m) {
        errors << t + QStringLiteral(": ") + m;
    });
    return reader.parse(data, int(bytes.size()), QFileInfo(path).absolutePath());
}

// The model as the generator writes it: binary little-endian PLY with float
// x y z, uchar red green blue and a uchar-counted int face list.
struct Model
{
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<uint8_t, 3>> colours;
    std::vector<std::array<float, 3>> normals;
    size_t faces = 0;
};

bool readModel(const QString& path, Model& m)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = f.readAll();
    const int end = all.indexOf("end_header\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = all.left(end).split('\n');
    size_t vertices = 0;
    for (const QByteArray& l : lines) {
        const QList<QByteArray> w = l.split(' ');
        if (w.size() == 3 && w[0] == "element" && w[1] == "vertex")
            vertices = w[2].toULong();
        if (w.size() == 3 && w[0] == "element" && w[1] == "face")
            m.faces = w[2].toULong();
    }
    if (!lines.contains("format binary_little_endian 1.0") ||
        !lines.contains("property list uchar int vertex_indices"))
        return false;
    const char* p = all.constData() + end + 11;
    const char* stop = all.constData() + all.size();
    if (size_t(stop - p) != vertices * 15 + m.faces * 13)
        return false;
    m.positions.resize(vertices);
    m.colours.resize(vertices);
    for (size_t i = 0; i < vertices; ++i, p += 15) {
        std::memcpy(m.positions[i].data(), p, 12);
        std::memcpy(m.colours[i].data(), p + 12, 3);
    }
    // Vertex normals from the faces, to skip surfaces seen edge-on.
    m.normals.assign(vertices, {0, 0, 0});
    for (size_t i = 0; i < m.faces; ++i, p += 13) {
        if (uint8_t(p[0]) != 3)
            return false;
        int32_t t[3];
        std::memcpy(t, p + 1, 12);
        for (int32_t v : t)
            if (v < 0 || size_t(v) >= vertices)
                return false;
        const auto& a = m.positions[size_t(t[0])];
        const auto& b = m.positions[size_t(t[1])];
        const auto& c = m.positions[size_t(t[2])];
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                            u[0] * v[1] - u[1] * v[0]};
        for (int32_t k : t)
            for (int j = 0; j < 3; ++j)
                m.normals[size_t(k)][j] += n[j];
    }
    return true;
}

struct Projection
{
    int samples = 0; // vertices judged
    int matches = 0;
    // Chromaticity (red and green share) of vertex colour and photo pixel
    // for every vertex judged.
    std::vector<std::array<float, 4>> pairs;
    double rate() const { return samples ? double(matches) / samples : 0.0; }
    // Mean of the correlations of the red and of the green share between
    // vertex colours and photo pixels: near 1 when the colour variations of
    // the model line up with those of the photo, near 0 when they do not.
    double correlation() const
    {
        if (pairs.size() < 3)
            return 0;
        double total = 0;
        for (int ch = 0; ch < 2; ++ch) {
            double ma = 0, mb = 0;
            for (const auto& p : pairs) {
                ma += p[size_t(ch)];
                mb += p[size_t(ch + 2)];
            }
            ma /= double(pairs.size());
            mb /= double(pairs.size());
            double sab = 0, saa = 0, sbb = 0;
            for (const auto& p : pairs) {
                const double a = p[size_t(ch)] - ma, b = p[size_t(ch + 2)] - mb;
                sab += a * b;
                saa += a * a;
                sbb += b * b;
            }
            total += saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
        }
        return total / 2;
    }
    // Spread (standard deviation) of the vertex colours' chromaticity: near
    // 0 when everything in view has the same hue, so that no correlation
    // can show.
    double spread() const
    {
        if (pairs.size() < 3)
            return 0;
        double total = 0;
        for (int ch = 0; ch < 2; ++ch) {
            double m = 0, q = 0;
            for (const auto& p : pairs)
                m += p[size_t(ch)];
            m /= double(pairs.size());
            for (const auto& p : pairs)
                q += (p[size_t(ch)] - m) * (p[size_t(ch)] - m);
            total += std::sqrt(q / double(pairs.size()));
        }
        return total / 2;
    }
};

// Projects every model vertex through the camera's projective texture
// matrix. Of the vertices that land inside the photo, face the camera and
// are the nearest surface at that place (a coarse depth buffer of the
// vertices themselves), count those whose photo pixel has the chromaticity
// of the vertex colour: the photo adds lighting and fine detail, but a
// grass vertex must land on green, a roof vertex on red, a paving vertex on
// pale stone.
Projection project(const Model& m, const TarnelCamera& cam, const QImage& photo)
{
    const Mat4 tex = *cam.projectionTextureMatrix(0.1, 1000);
    const int w = photo.width(), h = photo.height();
    const int cell = 12;
    const int cw = (w + cell - 1) / cell, ch = (h + cell - 1) / cell;
    struct Hit
    {
        size_t vertex;
        float x, y, depth;
    };
    std::vector<Hit> hits;
    std::vector<float> nearest(size_t(cw * ch), 1e30f);
    for (size_t i = 0; i < m.positions.size(); ++i) {
        const auto& p = m.positions[i];
        const float in[4] = {p[0], p[1], p[2], 1};
        float out[4];
        vistrel::transformPoint(tex, in, out);
        if (out[3] <= 0.1f)
            continue;
        const float x = out[0] / out[3] * float(w), y = out[1] / out[3] * float(h);
        if (x < 2 || y < 2 || x > float(w - 3) || y > float(h - 3))
            continue;
        // Facing the camera, not edge-on.
        const float d[3] = {cam.viewpoint[0] - p[0], cam.viewpoint[1] - p[1],
                            cam.viewpoint[2] - p[2]};
        const auto& n = m.normals[i];
        const float nd = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
        const float nn = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const float dd = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (nn == 0 || nd < 0.3f * nn * dd)
            continue;
        hits.push_back({i, x, y, out[3]});
        float& z = nearest[size_t(int(y) / cell * cw + int(x) / cell)];
        z = std::min(z, out[3]);
    }
    const int reach = std::max(1, w / 200);
    Projection r;
    for (const Hit& hit : hits) {
        if (hit.depth > nearest[size_t(int(hit.y) / cell * cw + int(hit.x) / cell)] * 1.03f + 0.1f)
            continue;
        const auto& c = m.colours[hit.vertex];
        const int cs = c[0] + c[1] + c[2];
        if (cs < 60)
            continue;
        // The photo's mean colour around the point, over a patch wider than
        // its fine detail (grass blades, mortar, pebbles).
        int sum[3] = {0, 0, 0}, n = 0;
        for (int dy = -reach; dy <= reach; ++dy)
            for (int dx = -reach; dx <= reach; ++dx) {
                const int x = std::clamp(int(hit.x) + dx, 0, w - 1);
                const int y = std::clamp(int(hit.y) + dy, 0, h - 1);
                const QRgb px = photo.pixel(x, y);
                sum[0] += qRed(px);
                sum[1] += qGreen(px);
                sum[2] += qBlue(px);
                ++n;
            }
        const int ps = sum[0] + sum[1] + sum[2];
        ++r.samples;
        if (ps < n * 30)
            continue; // too dark to judge: counts as a miss
        r.pairs.push_back({float(c[0]) / float(cs), float(c[1]) / float(cs),
                           float(sum[0]) / float(ps), float(sum[1]) / float(ps)});
        float worst = 0;
        for (int k = 0; k < 3; ++k)
            worst = std::max(worst, std::fabs(float(sum[k]) / float(ps) - float(c[k]) / float(cs)));
        if (worst < 0.08f)
            ++r.matches;
    }
    return r;
}

// The faults a camera writer or reader is most likely to make.
TarnelCamera transposedRotation(TarnelCamera c)
{
    c.rotation = vistrel::transpose(c.rotation);
    c.rotation[3] = c.rotation[7] = c.rotation[11] = 0;
    return c;
}
TarnelCamera viewpointNotNegated(TarnelCamera c)
{
    for (float& v : c.viewpoint)
        v = -v;
    return c;
}

struct ShotCheck
{
    QString name;
    Projection right, transposed, negated, flipped, mirrored;
};

std::vector<ShotCheck> checkShots(const QString& indexPath)
{
    VistrelIndexRead index;
    QStringList errors;
    EXPECT_TRUE(readIndex(indexPath, index, errors));
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    Model model;
    EXPECT_TRUE(readModel(index.modelFile(), model)) << index.modelFile().toStdString();
    std::vector<ShotCheck> out;
    for (int ci = 0; ci < index.collectionCount(); ++ci) {
        const IndexCollection& c = index.collection(ci);
        for (int k = 0; k < c.imageCount(); ++k) {
            const QImage photo(c.colormap(k));
            EXPECT_FALSE(photo.isNull()) << c.colormap(k).toStdString();
            if (photo.isNull())
                continue;
            const TarnelCamera cam = c.camera(k);
            ShotCheck s;
            s.name = QFileInfo(c.colormap(k)).fileName();
            s.right = project(model, cam, photo);
            s.transposed = project(model, transposedRotation(cam), photo);
            s.negated = project(model, viewpointNotNegated(cam), photo);
            s.flipped = project(model, cam, photo.mirrored(false, true));
            s.mirrored = project(model, cam, photo.mirrored(true, false));
            out.push_back(s);
        }
    }
    return out;
}

void pool(Projection& into, const Projection& p)
{
    into.samples += p.samples;
    into.matches += p.matches;
    into.pairs.insert(into.pairs.end(), p.pairs.begin(), p.pairs.end());
}

void expectCamerasReproducePhotos(const std::vector<ShotCheck>& shots, int minSamples)
{
    ShotCheck all;
    for (const ShotCheck& s : shots) {
        SCOPED_TRACE(s.name.toStdString());
        EXPECT_GE(s.right.samples, minSamples);
        EXPECT_GE(s.right.rate(), 0.85) << s.right.matches << " of " << s.right.samples;
        pool(all.right, s.right);
        pool(all.transposed, s.transposed);
        pool(all.negated, s.negated);
        pool(all.flipped, s.flipped);
        pool(all.mirrored, s.mirrored);
        // The same check must reject the usual camera mistakes, or a pass
        // would mean little: a rotation stored by columns, a viewpoint
        // stored with the wrong sign, a photo upside down or mirrored.
        // Mostly green pictures match in colour even when wrong, so it is
        // the correlation that tells them apart; a view of one uniform
        // surface (the tower wall from close by) has none to show.
        if (s.right.spread() < 0.01)
            continue;
        EXPECT_GE(s.right.correlation(), 0.35);
        for (const Projection* wrong : {&s.transposed, &s.negated, &s.flipped, &s.mirrored})
            EXPECT_LT(wrong->samples < minSamples ? 0.0 : wrong->correlation(),
                      s.right.correlation() - 0.2)
                << "a wrong camera correlates " << wrong->correlation() << " over "
                << wrong->samples << " vertices";
    }
    // All shots together, where the hues of plaza, roof, grass and rock all
    // take part.
    EXPECT_GE(all.right.correlation(), 0.6);
    for (const Projection* wrong : {&all.transposed, &all.negated, &all.flipped, &all.mirrored})
        EXPECT_LT(wrong->correlation(), all.right.correlation() - 0.3);
}

std::map<QString, QByteArray> fileHashes(const QString& dir)
{
    std::map<QString, QByteArray> out;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        out[QDir(dir).relativeFilePath(path)] =
            QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    }
    return out;
}

class SmallDemo : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        _dirs[0] = std::make_unique<QTemporaryDir>();
        _dirs[1] = std::make_unique<QTemporaryDir>();
        for (auto& d : _dirs)
            _made = runProgramOk(QStringLiteral(VISTREL_DEV_PATH),
                                 QStringList{QStringLiteral("make-demo"), d->path()} +
                                     smallDemoOptions) &&
                    _made;
    }
    static void TearDownTestSuite()
    {
        _dirs[0].reset();
        _dirs[1].reset();
    }
    static QString index(int run = 0) { return _dirs[run]->filePath(QStringLiteral("demo.vsx")); }

    static std::unique_ptr<QTemporaryDir> _dirs[2];
    static bool _made;
};
std::unique_ptr<QTemporaryDir> SmallDemo::_dirs[2];
bool SmallDemo::_made = true;

TEST_F(SmallDemo, IndexDescribesTheWholeDataset)
{
    ASSERT_TRUE(_made);
    VistrelIndexRead r;
    QStringList errors;
    ASSERT_TRUE(readIndex(index(), r, errors));
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(QFileInfo::exists(r.modelFile())) << r.modelFile().toStdString();
    EXPECT_FALSE(r.isMultiresolution());
    EXPECT_EQ(BackgroundKind::Sphere, r.backgroundKind());
    EXPECT_GE(r.sphereVertices().size(), 2);
    EXPECT_TRUE(r.lighting());
    EXPECT_TRUE(r.startCamera().isValid());
    EXPECT_GT(r.speed(), 0.f);

    ASSERT_EQ(2, r.collectionCount());
    const int counts[2] = {4, 3};
    for (int ci = 0; ci < 2; ++ci) {
        SCOPED_TRACE(ci);
        const IndexCollection& c = r.collection(ci);
        EXPECT_EQ(ci, c.thumbnailBar()); // one collection per bar: bottom, then top
        ASSERT_EQ(counts[ci], c.imageCount());
        for (int k = 0; k < c.imageCount(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(k, c.positionOfId().at(k)); // ids 0 .. n - 1 in file order
            ASSERT_TRUE(c.isProjectable(k));
            const TarnelCamera cam = c.camera(k);
            EXPECT_TRUE(cam.isValid());
            EXPECT_EQ(240, cam.ViewportPx[0]);
            EXPECT_EQ(180, cam.ViewportPx[1]);
            EXPECT_EQ(120.f, cam.CenterPx[0]);
            EXPECT_EQ(90.f, cam.CenterPx[1]);
            EXPECT_GT(c.depth(k), 0.f);
            const QImage photo(c.colormap(k)), thumb(c.thumbnail(k));
            EXPECT_EQ(QSize(240, 180), photo.size()) << c.colormap(k).toStdString();
            EXPECT_EQ(QSize(64, 48), thumb.size()) << c.thumbnail(k).toStdString();
        }
    }
}

TEST_F(SmallDemo, TwoRunsWriteTheSameBytes)
{
    ASSERT_TRUE(_made);
    const auto a = fileHashes(_dirs[0]->path()), b = fileHashes(_dirs[1]->path());
    EXPECT_EQ(2u + 2u * 7u, a.size()); // index, model, 7 photos and 7 thumbnails
    EXPECT_TRUE(a == b);
}

TEST_F(SmallDemo, CamerasReproduceThePhotographs)
{
    ASSERT_TRUE(_made);
    const std::vector<ShotCheck> shots = checkShots(index());
    EXPECT_EQ(7u, shots.size());
    expectCamerasReproducePhotos(shots, 40);
}

// The shot frame is drawn at the shot's depth in front of the camera; it
// must stand between the camera and the surface the photo shows.
TEST_F(SmallDemo, ShotFramesStandInFrontOfTheSurface)
{
    ASSERT_TRUE(_made);
    VistrelIndexRead r;
    QStringList errors;
    ASSERT_TRUE(readIndex(index(), r, errors));
    Model model;
    ASSERT_TRUE(readModel(r.modelFile(), model));
    for (int ci = 0; ci < r.collectionCount(); ++ci)
        for (int k = 0; k < r.collection(ci).imageCount(); ++k) {
            const TarnelCamera cam = r.collection(ci).camera(k);
            const Mat4 view = cam.viewMatrix();
            // Nearest model vertex in the middle third of the picture.
            float nearest = 1e30f;
            const Mat4 tex = *cam.projectionTextureMatrix(0.1, 1000);
            for (const auto& p : model.positions) {
                const float in[4] = {p[0], p[1], p[2], 1};
                float t[4], v[4];
                vistrel::transformPoint(tex, in, t);
                if (t[3] <= 0.1f)
                    continue;
                const float s = t[0] / t[3], u = t[1] / t[3];
                if (s < 1 / 3.f || s > 2 / 3.f || u < 1 / 3.f || u > 2 / 3.f)
                    continue;
                vistrel::transformPoint(view, in, v);
                nearest = std::min(nearest, -v[2]);
            }
            EXPECT_LT(r.collection(ci).depth(k), nearest) << "collection " << ci << " shot " << k;
        }
}

// Most of the model is in the picture of the start camera.
TEST_F(SmallDemo, StartCameraLooksAtTheModel)
{
    ASSERT_TRUE(_made);
    VistrelIndexRead r;
    QStringList errors;
    ASSERT_TRUE(readIndex(index(), r, errors));
    Model model;
    ASSERT_TRUE(readModel(r.modelFile(), model));
    const Mat4 tex = *r.startCamera().projectionTextureMatrix(0.1, 1000);
    size_t inView = 0;
    for (const auto& p : model.positions) {
        const float in[4] = {p[0], p[1], p[2], 1};
        float t[4];
        vistrel::transformPoint(tex, in, t);
        if (t[3] > 0.1f && t[0] >= 0 && t[0] <= t[3] && t[1] >= 0 && t[1] <= t[3])
            ++inView;
    }
    EXPECT_GT(double(inView) / double(model.positions.size()), 0.5);
}

QString committedDemo()
{
    return QStringLiteral(VISTREL_EXAMPLES_DIR "/demo/demo.vsx");
}

TEST(CommittedDemo, PassesTheDatasetCheckWithoutWarnings)
{
    QByteArray out;
    ASSERT_TRUE(runProgramOk(QStringLiteral(VISTREL_TOOL_PATH),
                             {QStringLiteral("check"), committedDemo()}, &out));
    EXPECT_TRUE(out.startsWith("OK: ")) << out.toStdString();
    EXPECT_TRUE(out.contains(" 0 error(s), 0 warning(s)")) << out.toStdString();
    EXPECT_FALSE(out.contains("warning:")) << out.toStdString();
}

TEST(CommittedDemo, IsLargeEnoughAndSmallEnough)
{
    VistrelIndexRead r;
    QStringList errors;
    ASSERT_TRUE(readIndex(committedDemo(), r, errors));
    ASSERT_EQ(2, r.collectionCount());
    EXPECT_EQ(0, r.collection(0).thumbnailBar());
    EXPECT_EQ(1, r.collection(1).thumbnailBar());
    int photos = 0;
    for (int ci = 0; ci < 2; ++ci)
        for (int k = 0; k < r.collection(ci).imageCount(); ++k) {
            ++photos;
            const QImage photo(r.collection(ci).colormap(k));
            const QImage thumb(r.collection(ci).thumbnail(k));
            EXPECT_EQ(QSize(1024, 768), photo.size());
            EXPECT_EQ(256, thumb.width());
        }
    EXPECT_GE(photos, 16);
    Model model;
    ASSERT_TRUE(readModel(r.modelFile(), model));
    EXPECT_GE(model.faces, 200000u);

    // The streamed copy of the model (demo.vtn, demo-vtn.vsx) is counted
    // apart: the demo itself keeps its budget.
    qint64 bytes = 0, streamed = 0;
    QDirIterator it(QFileInfo(committedDemo()).absolutePath(), QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        (name == "demo.vtn" || name == "demo-vtn.vsx" ? streamed : bytes) += it.fileInfo().size();
    }
    EXPECT_LT(bytes, 10 * 1000 * 1000);
    EXPECT_LT(streamed, 3 * 1000 * 1000);
}

TEST(CommittedDemo, CamerasReproduceThePhotographs)
{
    expectCamerasReproducePhotos(checkShots(committedDemo()), 200);
}

} // namespace
