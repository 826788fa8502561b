// Bundler v0.3 reader.
#include "bundlerreader.h"

#include "textscan.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

namespace vistrel::sfm {

// The list is read first because cameras are matched to it by position. Only the first token of
// each non-empty line is used, and a leading "./" is removed. On any failure *error is set and
// *result is left unchanged.
bool readBundler(const QByteArray& out, const QString& outName, const QByteArray& list,
                 const QString& listName, Reconstruction* result, QString* error)
{
    // The image list first: the cameras are matched to it by position.
    QStringList names;
    {
        TextScan s(list, listName);
        std::string_view line;
        while (s.line(&line)) {
            if (line.empty())
                continue;
            // line views into list; a copy is made for a second TextScan that splits off the first
            // token.
            const QByteArray copy(line.data(), qsizetype(line.size()));
            TextScan f(copy, listName);
            const std::string_view first = f.token();
            QString name = QString::fromUtf8(first.data(), qsizetype(first.size()));
            if (name.startsWith(QLatin1String("./")))
                name = name.mid(2);
            if (!isSafeImageName(name)) {
                *error = QStringLiteral("%1 line %2: image name \"%3\" is not a relative path "
                                        "inside the images folder")
                             .arg(listName)
                             .arg(s.lineNumber())
                             .arg(name.left(60));
                return false;
            }
            names << name;
        }
    }

    TextScan s(out, outName);
    std::string_view header;
    // The header must match exactly.
    if (!s.line(&header) || header != "# Bundle file v0.3") {
        *error = QStringLiteral("%1 line 1: not a Bundler v0.3 file").arg(outName);
        return false;
    }
    int64_t cameras = 0, points = 0;
    if (!s.integer(&cameras, "number of cameras") || !s.integer(&points, "number of points")) {
        *error = s.error();
        return false;
    }
    if (cameras < 0 || points < 0) {
        s.fail(QStringLiteral("negative count"));
        *error = s.error();
        return false;
    }
    // Every camera needs a list entry, so the two counts must be equal.
    if (cameras != names.size()) {
        *error = QStringLiteral("%1 line %2: %3 cameras, but %4 lists %5 images")
                     .arg(outName)
                     .arg(s.lineNumber())
                     .arg(cameras)
                     .arg(listName)
                     .arg(names.size());
        return false;
    }

    Reconstruction r;
    r.format = QStringLiteral("Bundler");
    r.centredObservations = true;
    // Image index in r.images of each camera, -1 for an unregistered one.
    std::vector<int> imageOf(size_t(cameras), -1);
    for (int64_t c = 0; c < cameras; ++c) {
        double v[15];
        // Each camera has 15 numbers: focal length, k1, k2, nine rotation entries and three
        // translation entries.
        static const char* const what[15] = {
            "focal length", "k1",       "k2",          "rotation",    "rotation",
            "rotation",     "rotation", "rotation",    "rotation",    "rotation",
            "rotation",     "rotation", "translation", "translation", "translation"};
        for (int i = 0; i < 15; ++i)
            if (!s.number(&v[i], what[i])) {
                *error = s.error();
                return false;
            }
        // A zero focal length marks an unregistered camera. It gets no image or lens, and imageOf
        // stays -1.
        if (v[0] == 0) {
            r.unregistered << names.at(int(c));
            continue;
        }
        if (v[0] < 0) {
            s.fail(QStringLiteral("camera %1 has a negative focal length").arg(c));
            *error = s.error();
            return false;
        }
        Lens l;
        // k2 nonzero gives Radial. Otherwise k1 nonzero gives SimpleRadial, and otherwise
        // SimplePinhole. For example, k1 = 0.1 with k2 = 0 gives SimpleRadial. Each registered
        // camera gets its own lens.
        l.model = v[2] != 0 ? LensModel::Radial
                            : (v[1] != 0 ? LensModel::SimpleRadial : LensModel::SimplePinhole);
        l.fx = l.fy = v[0];
        l.k1 = v[1];
        l.k2 = v[2];
        Image im;
        im.name = names.at(int(c));
        im.lens = int(r.lenses.size());
        // Bundler's camera axes are ours with y and z negated.
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                im.R[size_t(3 * row + col)] = (row == 0 ? 1 : -1) * v[3 + 3 * row + col];
        // As with rotation rows 1 and 2, translation y and z are negated. For example, v[13] = 2
        // gives t.y = -2.
        im.t = {v[12], -v[13], -v[14]};
        imageOf[size_t(c)] = int(r.images.size());
        r.lenses.push_back(l);
        r.images.push_back(std::move(im));
    }
    if (r.images.empty()) {
        *error =
            QStringLiteral("%1: no camera is registered (every focal length is 0)").arg(outName);
        return false;
    }

    // Each point is three coordinates, three colour integers in 0 .. 255 and a view count. Then
    // come that many entries of camera, key, x and y.
    for (int64_t p = 0; p < points; ++p) {
        Point pt;
        int64_t rgb[3], views = 0;
        bool ok = s.number(&pt.xyz[0], "coordinate") && s.number(&pt.xyz[1], "coordinate") &&
                  s.number(&pt.xyz[2], "coordinate");
        for (int64_t& c : rgb)
            ok = ok && s.integer(&c, "colour");
        ok = ok && s.integer(&views, "number of views");
        if (!ok) {
            *error = s.error();
            return false;
        }
        for (int64_t c : rgb)
            if (c < 0 || c > 255) {
                s.fail(QStringLiteral("colour %1 is outside 0 .. 255").arg(c));
                *error = s.error();
                return false;
            }
        if (views < 0) {
            s.fail(QStringLiteral("negative number of views"));
            *error = s.error();
            return false;
        }
        pt.rgb = {uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2])};
        const int index = int(r.points.size());
        for (int64_t k = 0; k < views; ++k) {
            int64_t camera = 0, key = 0;
            double x = 0, y = 0;
            if (!s.integer(&camera, "camera index") || !s.integer(&key, "key") ||
                !s.number(&x, "x") || !s.number(&y, "y")) {
                *error = s.error();
                return false;
            }
            if (camera < 0 || camera >= cameras) {
                s.fail(QStringLiteral("camera index %1 points nowhere").arg(camera));
                *error = s.error();
                return false;
            }
            // A view on an unregistered camera is an error, not skipped.
            const int image = imageOf[size_t(camera)];
            if (image < 0) {
                s.fail(QStringLiteral("camera %1 sees a point but is not registered").arg(camera));
                *error = s.error();
                return false;
            }
            // Measured from the centre with +y up.
            r.images[size_t(image)].observations.push_back({x, -y, index});
        }
        r.points.push_back(pt);
    }
    // Images are sorted by name, with list order kept among equal names. Lens indices stay valid
    // because lenses are not reordered. Observations refer to points, which are not reordered
    // either.
    std::stable_sort(r.images.begin(), r.images.end(),
                     [](const Image& a, const Image& b) { return a.name < b.name; });
    *result = std::move(r);
    return true;
}

// For "scene.bundle.out" the stem is "scene". For "bundle.out" it is "bundle", since no dot
// precedes "bundle".
QString bundlerListFor(const QString& bundlePath)
{
    const QFileInfo info(bundlePath);
    const QDir dir = info.dir();
    QString stem = info.fileName();
    if (stem.endsWith(QLatin1String(".bundle.out")))
        stem.chop(11);
    else if (stem.endsWith(QLatin1String(".out")))
        stem.chop(4);
    // The first candidate that exists as a file wins; otherwise an empty string is returned. For
    // /a/b/scene.out the candidates are /a/b/scene.list.txt, /a/b/list.txt and /a/list.txt.
    const QStringList candidates{dir.filePath(stem + QStringLiteral(".list.txt")),
                                 dir.filePath(QStringLiteral("list.txt")),
                                 dir.filePath(QStringLiteral("../list.txt"))};
    for (const QString& c : candidates)
        if (QFileInfo(c).isFile())
            return QDir::cleanPath(c);
    return QString();
}

} // namespace vistrel::sfm
