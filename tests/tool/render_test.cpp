// vistrel-tool render: the demo's photos were rendered from the model with
// detail the mesh does not hold, through the cameras in the index. Drawing
// the model through each shot's camera must line up with its photo (a wrong
// view matrix, frustum or texture matrix shows at once as a large
// difference), and projecting the photo must bring the picture closer still.
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

// Mean absolute difference per channel (0-255) of two RGB pictures; -1 when
// their sizes differ.
double meanDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return -1;
    const QImage x = a.convertToFormat(QImage::Format_RGB888);
    const QImage y = b.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int r = 0; r < x.height(); ++r) {
        const uchar* p = x.constScanLine(r);
        const uchar* q = y.constScanLine(r);
        for (int i = 0; i < 3 * x.width(); ++i)
            sum += std::abs(int(p[i]) - int(q[i]));
    }
    return sum / (3.0 * x.width() * x.height());
}

// The lighting of the viewer (a head light on vertex colours) is not the
// photos' sun and sky, so the model's picture differs from the photo in
// brightness everywhere; where things are, it does not. Structure is
// compared on edges: both pictures reduced to half size in grey, the
// gradient magnitude of each, and their normalised correlation (1 for the
// same edges). dx, dy shift the model's picture (reduced pixels).
double edgeCorrelation(const QImage& model, const QImage& photo, int dx = 0, int dy = 0)
{
    const QSize small = photo.size() / 2;
    auto edges = [&small](const QImage& image) {
        const QImage g = image.convertToFormat(QImage::Format_Grayscale8)
                             .scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        std::vector<float> e(size_t(small.width() * small.height()), 0.f);
        for (int r = 1; r + 1 < small.height(); ++r)
            for (int c = 1; c + 1 < small.width(); ++c) {
                const float gx = float(g.constScanLine(r)[c + 1]) - g.constScanLine(r)[c - 1];
                const float gy = float(g.constScanLine(r + 1)[c]) - g.constScanLine(r - 1)[c];
                e[size_t(r * small.width() + c)] = std::sqrt(gx * gx + gy * gy);
            }
        return e;
    };
    const std::vector<float> a = edges(model), b = edges(photo);
    const int margin = 8, w = small.width();
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    long n = 0;
    for (int r = margin; r < small.height() - margin; ++r)
        for (int c = margin; c < w - margin; ++c) {
            const double p = a[size_t((r + dy) * w + c + dx)], q = b[size_t(r * w + c)];
            sa += p;
            sb += q;
            saa += p * p;
            sbb += q * q;
            sab += p * q;
            ++n;
        }
    const double cov = sab / double(n) - sa * sb / double(n) / double(n);
    const double va = saa / double(n) - sa * sa / double(n) / double(n);
    const double vb = sbb / double(n) - sb * sb / double(n) / double(n);
    return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0.0;
}

QImage render(const QString& out, const QStringList& args)
{
    QProcess tool;
    tool.start(QStringLiteral(VISTREL_TOOL_PATH),
               QStringList{QStringLiteral("render"), QStringLiteral(VISTREL_DEMO_DIR "/demo.vsx")} +
                   args + QStringList{QStringLiteral("-o"), out});
    if (!tool.waitForFinished(120000) || tool.exitCode() != 0) {
        ADD_FAILURE() << "render " << args.join(QLatin1Char(' ')).toStdString() << ": "
                      << tool.readAllStandardError().toStdString();
        return QImage();
    }
    return QImage(out);
}

// Model alone against the photo: the colour difference of lighting and
// detail, and the correlation of their edges (above).
constexpr double modelThreshold = 75.0;
constexpr double edgeThreshold = 0.2;
// The photo projected from its own camera is the photo again, up to texture
// filtering and JPEG rounding.
constexpr double projectedThreshold = 6.0;

TEST(Render, EveryDemoShotLinesUpWithItsPhoto)
{
    QTemporaryDir dir;
    const struct
    {
        const char* collection;
        const char* prefix;
        int count;
    } collections[] = {{"A", "ground", 16}, {"B", "aerial", 8}};
    for (const auto& c : collections) {
        for (int k = 0; k < c.count; ++k) {
            const QString name = QStringLiteral("%1_%2")
                                     .arg(QLatin1String(c.prefix))
                                     .arg(k, 2, 10, QLatin1Char('0'));
            SCOPED_TRACE(name.toStdString());
            const QImage photo(QStringLiteral(VISTREL_DEMO_DIR "/photos/") + name +
                               QStringLiteral(".jpg"));
            ASSERT_FALSE(photo.isNull());
            const QStringList shot{QStringLiteral("--shot"), QString::number(k),
                                   QStringLiteral("--collection"), QLatin1String(c.collection)};
            const QImage model = render(dir.filePath(name + QStringLiteral("-model.png")),
                                        shot + QStringList{QStringLiteral("--no-photo")});
            const QImage projected = render(dir.filePath(name + QStringLiteral(".png")), shot);
            ASSERT_EQ(photo.size(), model.size());
            ASSERT_EQ(photo.size(), projected.size());
            const double m = meanDifference(model, photo);
            const double p = meanDifference(projected, photo);
            const double e = edgeCorrelation(model, photo);
            std::printf("%s: model %.2f, projected %.2f, edges %.3f |", qPrintable(name), m, p, e);
            EXPECT_LT(m, modelThreshold);
            EXPECT_LT(p, projectedThreshold);
            EXPECT_LT(p, m);
            EXPECT_GT(e, edgeThreshold);
            // A picture off by a few pixels fits the photo's edges worse.
            for (const auto& s : {std::pair{2, 0}, {-2, 0}, {0, 2}, {0, -2}}) {
                const double shifted = edgeCorrelation(model, photo, s.first, s.second);
                std::printf(" %.3f", shifted);
                EXPECT_LT(shifted, e) << s.first << "," << s.second;
            }
            std::printf("\n");
        }
    }
}

// A ground photo of the colonnade projected while looking from another
// ground shot: with occlusion off the columns' photo pixels paint the hills
// behind them (ghosts); with it on those pixels show the bare model, and
// every pixel the photo's camera saw is the same in both pictures.
TEST(Render, OcclusionRemovesGhostsAndKeepsWhatTheCameraSaw)
{
    QTemporaryDir dir;
    const QStringList side{QStringLiteral("--shot"), QStringLiteral("2"), QStringLiteral("--size"),
                           QStringLiteral("512x384")};
    const QStringList active{QStringLiteral("--active"), QStringLiteral("0")};
    const QImage on =
        render(dir.filePath(QStringLiteral("on.png")),
               side + active + QStringList{QStringLiteral("--occlusion"), QStringLiteral("on")});
    const QImage off =
        render(dir.filePath(QStringLiteral("off.png")),
               side + active + QStringList{QStringLiteral("--occlusion"), QStringLiteral("off")});
    const QImage byDefault = render(dir.filePath(QStringLiteral("default.png")), side + active);
    const QImage bare = render(dir.filePath(QStringLiteral("bare.png")),
                               side + QStringList{QStringLiteral("--no-photo")});
    ASSERT_EQ(QSize(512, 384), on.size());
    ASSERT_EQ(on.size(), off.size());
    ASSERT_EQ(on.size(), bare.size());
    EXPECT_TRUE(on == byDefault);
    long photo = 0, ghosts = 0, neither = 0;
    for (int y = 0; y < on.height(); ++y)
        for (int x = 0; x < on.width(); ++x) {
            const QRgb a = on.pixel(x, y), b = off.pixel(x, y), c = bare.pixel(x, y);
            if (a == b)
                photo += a != c;
            else if (a == c)
                ++ghosts;
            else
                ++neither;
        }
    std::printf("photo shown %ld, ghosts removed %ld, filtered edges %ld\n", photo, ghosts,
                neither);
    // The photo covers much of the view, and so do the ghosts it cast.
    EXPECT_GT(photo, on.width() * on.height() / 4);
    EXPECT_GT(ghosts, on.width() * on.height() / 50);
    // Only the filtered edges of what the camera could not see are neither.
    EXPECT_LT(neither, ghosts / 4);
}

TEST(Render, SizeStartPoseAndErrors)
{
    QTemporaryDir dir;
    const QImage start = render(dir.filePath(QStringLiteral("start.png")),
                                {QStringLiteral("--size"), QStringLiteral("320x200")});
    EXPECT_EQ(QSize(320, 200), start.size());

    struct Case
    {
        QStringList args;
        int status;
    };
    const Case cases[] = {
        {{QStringLiteral("--shot"), QStringLiteral("99")}, 1},
        {{QStringLiteral("--shot"), QStringLiteral("-1")}, 2},
        {{QStringLiteral("--collection"), QStringLiteral("C")}, 2},
        {{QStringLiteral("--size"), QStringLiteral("0x10")}, 2},
        {{QStringLiteral("--size"), QStringLiteral("wide")}, 2},
        {{QStringLiteral("--active"), QStringLiteral("99")}, 1},
        {{QStringLiteral("--active"), QStringLiteral("x")}, 2},
        {{QStringLiteral("--active"), QStringLiteral("0"), QStringLiteral("--no-photo")}, 2},
        {{QStringLiteral("--occlusion"), QStringLiteral("maybe")}, 2},
    };
    for (const Case& c : cases) {
        QProcess tool;
        tool.start(
            QStringLiteral(VISTREL_TOOL_PATH),
            QStringList{QStringLiteral("render"), QStringLiteral(VISTREL_DEMO_DIR "/demo.vsx")} +
                c.args + QStringList{QStringLiteral("-o"), dir.filePath("x.png")});
        ASSERT_TRUE(tool.waitForFinished(60000));
        EXPECT_EQ(c.status, tool.exitCode()) << c.args.join(QLatin1Char(' ')).toStdString();
    }
    QProcess missing;
    missing.start(QStringLiteral(VISTREL_TOOL_PATH),
                  {QStringLiteral("render"), dir.filePath(QStringLiteral("none.vsx")),
                   QStringLiteral("-o"), dir.filePath(QStringLiteral("y.png"))});
    ASSERT_TRUE(missing.waitForFinished(60000));
    EXPECT_EQ(1, missing.exitCode());
    EXPECT_TRUE(missing.readAllStandardError().contains("Source not found"));
}

// A streamed model drawn at a chosen target: --timings tells how it got
// there; full detail (0) draws more triangles than a coarse target; bad
// targets are usage errors.
TEST(Render, StreamedModelAtATargetWithTimings)
{
    QTemporaryDir dir;
    struct Timed
    {
        double first = -1, target = -1;
        long long requests = -1, bytes = -1;
        int drawn = -1, patches = -1;
        long long triangles = -1;
    };
    auto run = [&](const QString& target) {
        Timed t;
        QProcess tool;
        tool.start(QStringLiteral(VISTREL_TOOL_PATH),
                   {QStringLiteral("render"), QStringLiteral(VISTREL_DEMO_DIR "/demo-vtn.vsx"),
                    QStringLiteral("--size"), QStringLiteral("400x300"),
                    QStringLiteral("--target-error"), target, QStringLiteral("--timings"),
                    QStringLiteral("-o"), dir.filePath(QStringLiteral("t.png"))});
        if (!tool.waitForFinished(120000) || tool.exitCode() != 0) {
            ADD_FAILURE() << "render --target-error " << target.toStdString();
            return t;
        }
        const QString err = QString::fromLocal8Bit(tool.readAllStandardError());
        const QRegularExpressionMatch m =
            QRegularExpression(
                QStringLiteral("timings: first frame ([0-9.]+) s, at target ([0-9.]+) s "
                               "\\(([0-9.]+) px\\), requests (\\d+), bytes (\\d+), "
                               "patches drawn (\\d+) of (\\d+), triangles (\\d+)"))
                .match(err);
        EXPECT_TRUE(m.hasMatch()) << err.toStdString();
        EXPECT_EQ(target.toDouble(), m.captured(3).toDouble());
        t.first = m.captured(1).toDouble();
        t.target = m.captured(2).toDouble();
        t.requests = m.captured(4).toLongLong();
        t.bytes = m.captured(5).toLongLong();
        t.drawn = m.captured(6).toInt();
        t.patches = m.captured(7).toInt();
        t.triangles = m.captured(8).toLongLong();
        return t;
    };
    const Timed coarse = run(QStringLiteral("8"));
    const Timed full = run(QStringLiteral("0"));
    for (const Timed& t : {coarse, full}) {
        EXPECT_GT(t.first, 0);
        EXPECT_GE(t.target, t.first);
        EXPECT_GE(t.requests, 1);
        EXPECT_GT(t.bytes, 0);
        EXPECT_GT(t.drawn, 0);
    }
    EXPECT_GT(full.triangles, coarse.triangles);
    EXPECT_GE(full.bytes, coarse.bytes);
    EXPECT_LE(full.drawn, full.patches);

    for (const char* bad : {"-1", "fine"}) {
        QProcess tool;
        tool.start(QStringLiteral(VISTREL_TOOL_PATH),
                   {QStringLiteral("render"), QStringLiteral(VISTREL_DEMO_DIR "/demo-vtn.vsx"),
                    QStringLiteral("--target-error"), QString::fromLatin1(bad),
                    QStringLiteral("-o"), dir.filePath(QStringLiteral("x.png"))});
        ASSERT_TRUE(tool.waitForFinished(60000));
        EXPECT_EQ(2, tool.exitCode()) << bad;
    }
}

} // namespace
