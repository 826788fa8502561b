// vistrel-dev make-demo: writes the demo dataset (index, PLY model,
// photographs and thumbnails) from the procedural scene. Everything is
// computed on one thread from fixed seeds, so a run gives the same bytes on
// every run on the same machine; the sizes are options so that tests can
// make a small version quickly.
#include "demorender.h"
#include "demoscene.h"
#include "tool/command.h"

#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QString>
#include <QTextStream>
#include <cstdio>
#include <cstring>

using namespace demo;

namespace {

// Settings for one run, holding defaults that parseOptions() overrides one by one.
struct Options
{
    // Stays null until the first argument not starting with "--". A second such argument is
    // refused.
    QString dir;
    int photoW = 1024, photoH = 768;
    int thumbW = 256;
    // Terrain and detail are passed to buildScene(). The number of ground and aerial photographs
    // follows below.
    int terrain = 236;
    float detail = 1.f;
    int ground = 16, aerial = 8;
    int supersample = 2;
    // Passed to the ShadowMap built once for all photographs.
    int shadowSize = 4096;
    int quality = 82;
};

struct Shot
{
    QString file; // relative to the dataset folder, without "./"
    TarnelCamera camera;
    // Left at 0 here. It is filled in after the photograph is rendered, and before the index is
    // written.
    float depth = 0;
    // The group number that collectionXml() writes as "sem".
    int sem = 0;
};

// Film of 36 mm across the image, square pixels, principal point in the
// middle; the camera looks from eye at target without roll, so that the
// viewer's pitch-and-yaw navigation can take exactly this pose.
TarnelCamera lookAt(Vec3 eye, Vec3 target, float focalMm, int w, int h)
{
    TarnelCamera c;
    const Vec3 f = normalize(target - eye);
    // Crossing with world up gives a horizontal right axis, which is what keeps the pose free of
    // roll.
    const Vec3 right = normalize(cross(f, Vec3{0, 1, 0}));
    // right and f are perpendicular unit vectors, so up comes out perpendicular to both and of
    // unit length.
    const Vec3 up = cross(right, f);
    // Rows: the camera's x, y and z axes in world coordinates; it looks
    // down its -z axis.
    c.rotation = {right.x, right.y, right.z, 0, up.x, up.y, up.z, 0,
                  -f.x,    -f.y,    -f.z,    0, 0,    0,    0,    1};
    c.viewpoint = {eye.x, eye.y, eye.z};
    c.FocalMm = focalMm;
    c.ViewportPx = {w, h};
    // With w = 1024, each pixel is 36 / 1024 = 0.03515625 mm in both directions.
    c.PixelSizeMm = {36.f / float(w), 36.f / float(w)};
    // Integer halves: 1024×768 gives 512, 384. An odd size would truncate, which is why
    // parseOptions() requires even sizes.
    c.CenterPx = {float(w / 2), float(h / 2)};
    return c;
}

// Photographs taken on foot around the plaza: alternately nearer and
// farther, at eye height or from a little higher ground, looking at the
// plaza, the tower, the colonnade or the wall.
std::vector<Shot> groundShots(const Options& o)
{
    std::vector<Shot> shots;
    const Vec3 tower = towerCentre(), wall = wallCentre();
    const Vec3 flatTower{tower.x, 0, tower.z};
    for (int i = 0; i < o.ground; ++i) {
        // The angles are spread evenly around the circle, offset by 0.2 rad.
        const float a = 2 * pi * float(i) / float(o.ground) + 0.2f;
        // Odd shots stand at 25.5 and even ones at 19. Each radius is pushed outward by 1.5 until
        // the eye is more than 8 from the tower and more than 9 from the wall, measured on the
        // ground plane.
        float r = (i % 2) ? 25.5f : 19.f;
        Vec3 eye;
        for (;;) {
            eye = Vec3{r * std::cos(a), 0, r * std::sin(a)};
            const Vec3 flatWall{wall.x, 0, wall.z};
            if (length(eye - flatTower) > 8.f && length(eye - flatWall) > 9.f)
                break;
            r += 1.5f;
        }
        // Eye height is taken above the terrain there: 2.6 for the farther odd shots and 1.7 for
        // the nearer even ones.
        eye.y = terrainHeight(eye.x, eye.z) + ((i % 2) ? 2.6f : 1.7f);
        Vec3 target{0, 2.2f, 0};
        // i % 4 picks the target. Case 0 keeps the plaza point. Cases 1 and 3 aim at the tower or
        // the wall only when it lies within 30 or 24, and otherwise keep the plaza point. Case 2
        // aims at the colonnade.
        switch (i % 4) {
        case 1:
            if (length(eye - tower) < 30.f)
                target = tower + Vec3{0, 6.f, 0};
            break;
        case 2: {
            // The nearer half of the colonnade, seen across the plaza.
            const Vec3 side = normalize(cross(Vec3{eye.x, 0, eye.z}, Vec3{0, 1, 0}));
            target = side * 5.f + Vec3{0, 2.5f, 0};
            break;
        }
        case 3:
            if (length(eye - wall) < 24.f)
                target = wall + Vec3{0, 1.f, 0};
            break;
        default:
            break;
        }
        Shot s;
        s.file = QStringLiteral("ground_%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
        s.camera = lookAt(eye, target, 26.f, o.photoW, o.photoH);
        // Splits the shots into four groups by order. With 16 shots, 0–3 get sem 0 and 12–15 get
        // sem 3.
        s.sem = i * 4 / o.ground;
        shots.push_back(s);
    }
    return shots;
}

// Photographs from the air: a ring of oblique views over the tile's edge.
std::vector<Shot> aerialShots(const Options& o)
{
    std::vector<Shot> shots;
    for (int j = 0; j < o.aerial; ++j) {
        const float a = 2 * pi * float(j) / float(o.aerial) + 0.5f;
        // The ring has radius 44, at heights alternating between 28 and 33.
        const Vec3 eye{44.f * std::cos(a), 28.f + 5.f * float(j % 2), 44.f * std::sin(a)};
        // Each view aims 5 units off the centre, in a direction turned 1.3 rad ahead of the eye's
        // own angle.
        const Vec3 target = Vec3{0, 1.f, 0} + Vec3{std::cos(a + 1.3f), 0, std::sin(a + 1.3f)} * 5.f;
        Shot s;
        s.file = QStringLiteral("aerial_%1.jpg").arg(j, 2, 10, QLatin1Char('0'));
        s.camera = lookAt(eye, target, 32.f, o.photoW, o.photoH);
        // Two groups, the first and second half. With 8 shots, 0–3 get 0 and 4–7 get 1.
        s.sem = j * 2 / o.aerial;
        shots.push_back(s);
    }
    return shots;
}

// The shortest decimal that reads back to the same float, whether the
// reader parses it as a float or as a double rounded to float.
QString num(float v)
{
    for (int digits = 1; digits < 9; ++digits) {
        const QString s = QString::number(double(v), 'g', digits);
        // Both ways of reading must return v before a shorter text is accepted.
        if (s.toFloat() == v && float(s.toDouble()) == v)
            return s;
    }
    return QString::number(double(v), 'g', 9);
}

QString cameraAttributes(const TarnelCamera& c)
{
    QStringList rot;
    for (float v : c.rotation)
        rot << num(v);
    // The five-string arg() fills %1 to %5. The single arg() calls then fill %6 to %9 in order,
    // and the last two-string arg() fills %10 and %11. Lens distortion is always written as zero.
    return QStringLiteral("TranslationVector=\"%1 %2 %3 1\" RotationMatrix=\"%4\" FocalMm=\"%5\" "
                          "ViewportPx=\"%6 %7\" CenterPx=\"%8 %9\" PixelSizeMm=\"%10 %11\" "
                          "LensDistortion=\"0 0\"")
        .arg(num(-c.viewpoint[0]), num(-c.viewpoint[1]), num(-c.viewpoint[2]),
             rot.join(QLatin1Char(' ')), num(c.FocalMm))
        .arg(c.ViewportPx[0])
        .arg(c.ViewportPx[1])
        .arg(int(c.CenterPx[0]))
        .arg(int(c.CenterPx[1]))
        .arg(num(c.PixelSizeMm[0]), num(c.PixelSizeMm[1]));
}

bool writePly(const QString& path, const Mesh& m)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // Binary little-endian PLY. Each vertex is three floats and three colour bytes, and each face
    // is a one-byte count followed by three 32-bit indices.
    const QByteArray header =
        QStringLiteral("ply\nformat binary_little_endian 1.0\n"
                       "comment Vistrel demo scene, made by vistrel-dev make-demo\n"
                       "element vertex %1\nproperty float x\nproperty float y\nproperty float z\n"
                       "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                       "element face %2\nproperty list uchar int vertex_indices\nend_header\n")
            .arg(m.positions.size())
            .arg(m.triangles.size())
            .toLatin1();
    QByteArray body;
    // 15 bytes per vertex (12 + 3) and 13 per face (1 + 12) match the body exactly.
    body.reserve(int(m.positions.size() * 15 + m.triangles.size() * 13));
    // Writes the lowest byte first on any host, as the little-endian header requires.
    auto putU32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            body.append(char((v >> (8 * i)) & 0xFF));
    };
    auto putFloat = [&](float v) {
        // memcpy copies the float's bit pattern without a type-punning cast.
        uint32_t u;
        std::memcpy(&u, &v, 4);
        putU32(u);
    };
    for (size_t i = 0; i < m.positions.size(); ++i) {
        putFloat(m.positions[i].x);
        putFloat(m.positions[i].y);
        putFloat(m.positions[i].z);
        for (int k = 0; k < 3; ++k)
            body.append(char(m.colours[i][k]));
    }
    for (const auto& t : m.triangles) {
        // The list count byte for a triangle is always 3.
        body.append(char(3));
        for (int k = 0; k < 3; ++k)
            putU32(uint32_t(t[k]));
    }
    // A short write of either part counts as a failure.
    return f.write(header) == header.size() && f.write(body) == body.size();
}

bool writeJpeg(const QImage& image, const QString& path, int quality)
{
    // Writes in JPEG format whatever the file name's suffix.
    QImageWriter w(path, "jpeg");
    w.setQuality(quality);
    w.setOptimizedWrite(true);
    return w.write(image);
}

QString collectionXml(const QString& name, const char* bar, const char* colour,
                      const std::vector<Shot>& shots)
{
    QString x = QStringLiteral("  <collection name=\"%1\" thumbnailBar=\"%2\" shotColor=\"%3\" "
                               "frameletsScale=\"1\" projectionReliability=\"1\">\n")
                    .arg(name, QLatin1String(bar), QLatin1String(colour));
    // The id is the index in shots, so element order and ids agree. The same file name is used
    // under photos/ and thumbs/.
    for (size_t i = 0; i < shots.size(); ++i) {
        const Shot& s = shots[i];
        // QString::arg replaces every occurrence of the lowest marker, so both "%3"s receive the
        // file name.
        x += QStringLiteral("    <shot id=\"%1\" sem=\"%2\" colormap=\"./photos/%3\" "
                            "thumbnail=\"./thumbs/%3\" projectable=\"true\" depth=\"%4\">\n"
                            "      <TarnelCamera %5/>\n    </shot>\n")
                 .arg(i)
                 .arg(s.sem)
                 .arg(s.file, num(s.depth), cameraAttributes(s.camera));
    }
    return x + QStringLiteral("  </collection>\n");
}

QString indexXml(const Options& o, const std::vector<Shot>& ground, const std::vector<Shot>& aerial)
{
    // The viewer's starting pose looks down at the scene from above and to one side.
    const TarnelCamera start =
        lookAt(Vec3{8.f, 17.f, 46.f}, Vec3{-2.f, 1.5f, -2.f}, 24.f, o.photoW, o.photoH);
    QString sphere;
    for (const SkyStop& s : skyStops())
        sphere += QStringLiteral("      <vertex rgb=\"%1 %2 %3\" height=\"%4\"/>\n")
                      .arg(num(s.red), num(s.green), num(s.blue), num(s.height));
    // The background rgb is the sky colour seen toward the +x horizon.
    const Vec3 horizon = skyColour(Vec3{1, 0, 0});
    QString x = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
        "<!-- Made by vistrel-dev make-demo: a hillside with a paved plaza, a ring of\n"
        "     columns, a stone tower and a ruined wall, photographed on foot (bottom\n"
        "     bar) and from the air (top bar). -->\n"
        "<scene name=\"Vistrel demo: the colonnade\" updirection=\"0 1 0\">\n"
        "  <model filename=\"./demo.ply\"/>\n");
    x += QStringLiteral("  <camera>\n    <StartCam %1/>\n    <physic speed=\"0.5\"/>\n"
                        "  </camera>\n")
             .arg(cameraAttributes(start));
    x += QStringLiteral("  <background rgb=\"%1 %2 %3\">\n    <sphere>\n%4    </sphere>\n"
                        "  </background>\n  <lighting enabled=\"true\"/>\n")
             .arg(num(horizon.x), num(horizon.y), num(horizon.z), sphere);
    x += collectionXml(QStringLiteral("On foot"), "bottom", "1 0.78 0.25", ground);
    x += collectionXml(QStringLiteral("From the air"), "top", "0.35 0.75 1", aerial);
    return x + QStringLiteral("</scene>\n");
}

bool parseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        // Moves i past the value it consumes. It fails when the value is missing, is not an
        // integer, or falls outside [lo, hi].
        auto value = [&](int& out, int lo, int hi) {
            if (i + 1 >= argc)
                return false;
            bool ok = false;
            out = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            return ok && out >= lo && out <= hi;
        };
        bool ok = true;
        if (a == QLatin1String("--photo-size")) {
            if (i + 1 >= argc)
                return false;
            // The size is given as "WxH", for example "640x480". Anything that does not split into
            // exactly two parts is refused.
            const QStringList wh = QString::fromLocal8Bit(argv[++i]).split(QLatin1Char('x'));
            bool okW = false, okH = false;
            if (wh.size() != 2)
                return false;
            o.photoW = wh[0].toInt(&okW);
            o.photoH = wh[1].toInt(&okH);
            // Even sizes keep the principal point, an integer, at the centre.
            ok = okW && okH && o.photoW >= 16 && o.photoH >= 16 && o.photoW <= 8192 &&
                 o.photoH <= 8192 && o.photoW % 2 == 0 && o.photoH % 2 == 0;
        } else if (a == QLatin1String("--thumb-width")) {
            ok = value(o.thumbW, 8, 4096);
        } else if (a == QLatin1String("--terrain")) {
            ok = value(o.terrain, 4, 4096);
        } else if (a == QLatin1String("--detail")) {
            int percent = 0;
            ok = value(percent, 5, 400);
            // A percentage becomes a factor, so 50 gives 0.5.
            o.detail = float(percent) / 100.f;
        } else if (a == QLatin1String("--ground")) {
            ok = value(o.ground, 1, 99);
        } else if (a == QLatin1String("--aerial")) {
            ok = value(o.aerial, 1, 99);
        } else if (a == QLatin1String("--supersample")) {
            ok = value(o.supersample, 1, 4);
        } else if (a == QLatin1String("--shadow-size")) {
            ok = value(o.shadowSize, 64, 16384);
        } else if (a == QLatin1String("--quality")) {
            ok = value(o.quality, 1, 100);
        } else if (o.dir.isNull() && !a.startsWith(QLatin1String("--"))) {
            o.dir = a;
        } else {
            ok = false;
        }
        if (!ok)
            return false;
    }
    // The dataset folder is the one argument that cannot be left out.
    return !o.dir.isEmpty();
}

int runMakeDemo(int argc, char** argv)
{
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: vistrel-dev make-demo <dir> [--photo-size WxH] [--thumb-width N]\n"
                     "         [--terrain N] [--detail PERCENT] [--ground N] [--aerial N]\n"
                     "         [--supersample N] [--shadow-size N] [--quality Q]\n");
        return toolUsageError;
    }
    QDir dir(o.dir);
    // mkpath() also creates o.dir itself when it is missing.
    if (!dir.mkpath(QStringLiteral("photos")) || !dir.mkpath(QStringLiteral("thumbs"))) {
        std::fprintf(stderr, "make-demo: cannot create %s\n", qPrintable(o.dir));
        return 1;
    }

    const Mesh mesh = buildScene(o.terrain, o.detail);
    std::printf("model: %zu vertices, %zu triangles\n", mesh.positions.size(),
                mesh.triangles.size());
    if (!writePly(dir.filePath(QStringLiteral("demo.ply")), mesh)) {
        std::fprintf(stderr, "make-demo: cannot write demo.ply\n");
        return 1;
    }

    // Built once from the mesh and the sun direction, then reused for every photograph.
    const ShadowMap shadow(mesh, sunDirection(), o.shadowSize);
    std::vector<Shot> ground = groundShots(o), aerial = aerialShots(o);
    // Keeps the photo's aspect ratio: 256 × 768 / 1024 = 192. It never goes below 1.
    const int thumbH = std::max(1, o.thumbW * o.photoH / o.photoW);
    int done = 0;
    const int total = int(ground.size() + aerial.size());
    for (std::vector<Shot>* set : {&ground, &aerial})
        for (Shot& s : *set) {
            const Photo p = renderPhoto(mesh, shadow, s.camera, o.supersample);
            // The shot frame is drawn this far in front of the camera, short
            // of the nearest surface in the middle of the picture; it is also
            // the distance within which the photo fades in over the model.
            s.depth = p.nearestCentral > 0 ? std::clamp(0.6f * p.nearestCentral, 1.f, 25.f) : 8.f;
            const QImage thumb =
                p.image.scaled(o.thumbW, thumbH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            if (!writeJpeg(p.image, dir.filePath(QStringLiteral("photos/") + s.file), o.quality) ||
                !writeJpeg(thumb, dir.filePath(QStringLiteral("thumbs/") + s.file), o.quality)) {
                std::fprintf(stderr, "make-demo: cannot write %s\n", qPrintable(s.file));
                return 1;
            }
            std::printf("photo %d/%d: %s\n", ++done, total, qPrintable(s.file));
            // Flushing shows each progress line at once, even when stdout is a pipe.
            std::fflush(stdout);
        }

    // The index is written last, because collectionXml() needs every shot's depth, which is only
    // known after rendering.
    QFile index(dir.filePath(QStringLiteral("demo.vsx")));
    const QByteArray xml = indexXml(o, ground, aerial).toLatin1();
    if (!index.open(QIODevice::WriteOnly) || index.write(xml) != xml.size()) {
        std::fprintf(stderr, "make-demo: cannot write demo.vsx\n");
        return 1;
    }
    std::printf("wrote %s\n", qPrintable(dir.filePath(QStringLiteral("demo.vsx"))));
    return 0;
}

// Constructed during static initialization with the command's name, its usage text and
// runMakeDemo().
const ToolCommand makeDemo("make-demo",
                           "make-demo <dir> [--photo-size WxH] [--thumb-width N] [--terrain N] "
                           "[--detail PERCENT] [--ground N] [--aerial N] [--supersample N] "
                           "[--shadow-size N] [--quality Q]",
                           runMakeDemo);

} // namespace
