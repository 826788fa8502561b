// From reconstruction to dataset: cameras, depths, start view, photos,
// thumbnails, model and index.
#include "datasetimport.h"

#include "bundlerreader.h"
#include "colmapreader.h"
#include "dataset/vistrelindexwrite.h"
#include "nvmreader.h"
#include "undistort.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QMutex>
#include <QRegularExpression>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cmath>

namespace vistrel::sfm {

namespace {

using V3 = std::array<double, 3>;

V3 sub(const V3& a, const V3& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
double dot(const V3& a, const V3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double norm(const V3& a)
{
    return std::sqrt(dot(a, a));
}
V3 scaled(const V3& a, double s)
{
    return {a[0] * s, a[1] * s, a[2] * s};
}
// A zero-length vector comes back unchanged, not as NaN, so callers test norm() == 0 afterwards.
V3 unit(const V3& a)
{
    const double n = norm(a);
    return n > 0 ? scaled(a, 1 / n) : a;
}
V3 crossV(const V3& a, const V3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Takes v by copy because nth_element reorders it. It returns the element at index size / 2, which
// is the upper middle for an even count: {1, 2, 3, 4} gives 3. An empty vector gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    const size_t m = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + long(m), v.end());
    return v[m];
}

// On failure it returns empty bytes with *error set. Callers test *error rather than the bytes,
// since an empty file also reads as empty, so *error must be empty on entry.
QByteArray readAll(const QString& path, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot open: %2").arg(path, f.errorString());
        return QByteArray();
    }
    return f.readAll();
}

// Writes binary little-endian PLY: a header with the vertex count, then 15 bytes per point (three
// 32-bit floats and three colour bytes) in the order the header declares. The whole file is built
// in memory and written at once.
bool writePointCloud(const QString& path, const std::vector<Point>& points, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("%1: cannot write: %2").arg(path, f.errorString());
        return false;
    }
    QByteArray data = QStringLiteral("ply\nformat binary_little_endian 1.0\n"
                                     "comment sparse points of a photogrammetry reconstruction\n"
                                     "element vertex %1\nproperty float x\nproperty float y\n"
                                     "property float z\nproperty uchar red\nproperty uchar green\n"
                                     "property uchar blue\nend_header\n")
                          .arg(points.size())
                          .toLatin1();
    for (const Point& p : points) {
        for (double c : p.xyz) {
            const float v = float(c);
            data.append(reinterpret_cast<const char*>(&v), 4);
        }
        data.append(reinterpret_cast<const char*>(p.rgb.data()), 3);
    }
    // A short write counts as a failure too.
    if (f.write(data) != data.size()) {
        *error = QStringLiteral("%1: cannot write: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

// A camera at eye looking at target, without roll about up (the viewer's
// navigation pitches and yaws about the scene's up direction).
TarnelCamera lookAt(const V3& eye, const V3& target, const V3& up, const TarnelCamera& intrinsics)
{
    // All other fields of intrinsics are kept; only rotation and viewpoint are replaced.
    TarnelCamera c = intrinsics;
    const V3 f = unit(sub(target, eye));
    // right = f x up. When the view is parallel to up, this product is zero, so the world x axis
    // stands in to give some right vector.
    V3 right = unit(crossV(f, up));
    if (norm(right) == 0)
        right = unit(crossV(f, V3{1, 0, 0}));
    // This is already unit length, since right and f are orthogonal unit vectors.
    const V3 u = crossV(right, f);
    // The rows are the camera's right, up and backward axes in world coordinates, so the camera
    // looks along its own -z. The fourth row and column carry no translation; the position goes
    // into viewpoint.
    c.rotation = {float(right[0]),
                  float(right[1]),
                  float(right[2]),
                  0,
                  float(u[0]),
                  float(u[1]),
                  float(u[2]),
                  0,
                  float(-f[0]),
                  float(-f[1]),
                  float(-f[2]),
                  0,
                  0,
                  0,
                  0,
                  1};
    c.viewpoint = {float(eye[0]), float(eye[1]), float(eye[2])};
    return c;
}

// Copies from to to, replacing an older file there; copying a file onto
// itself leaves it alone. False with *error set.
bool copyFile(const QString& from, const QString& to, QString* error)
{
    if (QFileInfo(to) == QFileInfo(from))
        return true;
    QDir().mkpath(QFileInfo(to).path());
    // QFile::copy does not overwrite an existing file, so the old one is removed first.
    QFile::remove(to);
    if (!QFile::copy(from, to)) {
        *error = QStringLiteral("%1: cannot copy to %2").arg(from, to);
        return false;
    }
    return true;
}

// The file names after `key` on the lines of a text file that start with
// one of keys (options such as "-s 1 1 1" before a texture name skipped:
// the name is then the last word).
QStringList namesAfter(const QString& path, const QStringList& keys)
{
    QStringList names;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return names;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        // The key is the text before the first space or tab; lines without one are skipped.
        const int blank = line.indexOf(QRegularExpression(QStringLiteral("[ \t]")));
        if (blank < 0 || !keys.contains(line.left(blank)))
            continue;
        const QString rest = line.mid(blank).trimmed();
        // For example, "map_Kd -s 1 1 1 tex.png" gives "tex.png".
        if (rest.startsWith(QLatin1Char('-')))
            names << rest.split(QRegularExpression(QStringLiteral("[ \t]+"))).last();
        else if (line.startsWith(QLatin1String("mtllib")))
            names << rest.split(QRegularExpression(QStringLiteral("[ \t]+")));
        else
            names << rest;
    }
    return names;
}

// The material libraries an OBJ file names and the textures they name,
// copied beside the copy of the OBJ at the same relative places. Names that
// lead outside the model's folder (absolute, or through "..") could not be
// placed beside the copy the same way: they are left out with a warning, as
// are files that are not there.
void copyObjCompanions(const QString& obj, const QString& outDir, QStringList* warnings)
{
    const QDir from = QFileInfo(obj).dir();
    const auto copyNamed = [&](const QString& name, const QDir& base) {
        // A name is resolved against base (the OBJ's folder for libraries, the library's folder
        // for textures) and then made relative to the OBJ's folder. For example, library
        // "mat/a.mtl" naming "t.png" gives "mat/t.png", copied to outDir/mat/t.png.
        const QString relative = QDir::cleanPath(from.relativeFilePath(base.filePath(name)));
        const QString source = from.filePath(relative);
        if (QDir::isAbsolutePath(name) || relative.startsWith(QLatin1String(".."))) {
            *warnings << QStringLiteral("%1: outside the model's folder, not copied").arg(name);
            return QString();
        }
        if (!QFileInfo(source).isFile()) {
            *warnings << QStringLiteral("%1: not found, not copied").arg(source);
            return QString();
        }
        QString error;
        if (!copyFile(source, QDir(outDir).filePath(relative), &error)) {
            *warnings << error;
            return QString();
        }
        // Returns the source path so that a library's own folder can resolve its textures; an
        // empty result means the file was skipped.
        return source;
    };
    for (const QString& library : namesAfter(obj, {QStringLiteral("mtllib")})) {
        const QString copied = copyNamed(library, from);
        if (copied.isEmpty())
            continue;
        const QDir libraryDir = QFileInfo(copied).dir();
        QStringList textures =
            namesAfter(copied, {QStringLiteral("map_Kd"), QStringLiteral("map_Ka")});
        // A texture named by both map_Kd and map_Ka is copied once.
        textures.removeDuplicates();
        for (const QString& texture : textures)
            copyNamed(texture, libraryDir);
    }
}

// Thumbnails are always written as JPEG. Names already ending in .jpg or .jpeg are kept, others
// get ".jpg" appended: "a.png" gives "a.png.jpg", which cannot clash with the thumbnail of
// "a.jpg".
QString thumbName(const QString& name)
{
    const QString lower = name.toLower();
    if (lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg")))
        return name;
    return name + QStringLiteral(".jpg");
}

} // namespace

// Chooses the reader. A folder, or one of the six COLMAP file names, is read as a COLMAP model;
// any other file is recognised by its first bytes as NVM or Bundler. listFile overrides the search
// for the Bundler image list.
bool readReconstruction(const QString& input, const QString& listFile, Reconstruction* out,
                        QString* error)
{
    QFileInfo info(input);
    if (!info.exists()) {
        *error = QStringLiteral("%1: no such file or folder").arg(input);
        return false;
    }
    QString folder;
    if (info.isDir())
        folder = input;
    else {
        static const QStringList colmapFiles{
            QStringLiteral("cameras.txt"),  QStringLiteral("images.txt"),
            QStringLiteral("points3D.txt"), QStringLiteral("cameras.bin"),
            QStringLiteral("images.bin"),   QStringLiteral("points3D.bin")};
        if (colmapFiles.contains(info.fileName()))
            folder = info.absolutePath();
    }
    if (!folder.isEmpty()) {
        const QDir dir(folder);
        if (!dir.exists(QStringLiteral("cameras.bin")) &&
            !dir.exists(QStringLiteral("cameras.txt"))) {
            *error = QStringLiteral("%1: not a COLMAP model folder (no cameras.bin or cameras.txt)")
                         .arg(folder);
            return false;
        }
        return readColmapFolder(folder, out, error);
    }
    // readAll reports failure only through *error, so the emptiness of the error decides, not that
    // of the bytes.
    const QByteArray bytes = readAll(input, error);
    if (!error->isEmpty())
        return false;
    if (bytes.startsWith("NVM_V3"))
        return readNvm(bytes, input, out, error);
    if (bytes.startsWith("# Bundle file")) {
        const QString list = listFile.isEmpty() ? bundlerListFor(input) : listFile;
        if (list.isEmpty()) {
            *error = QStringLiteral("%1: no image list found beside it (give one with --list)")
                         .arg(input);
            return false;
        }
        const QByteArray listBytes = readAll(list, error);
        if (!error->isEmpty())
            return false;
        return readBundler(bytes, input, listBytes, list, out, error);
    }
    *error = QStringLiteral("%1: not a COLMAP model folder, Bundler v0.3 file or NVM v3 file")
                 .arg(input);
    return false;
}

ImportReport importReconstruction(const ImportOptions& o)
{
    ImportReport rep;
    Reconstruction r;
    if (!readReconstruction(o.input, o.listFile, &r, &rep.error))
        return rep;
    rep.format = r.format;
    rep.points = int(r.points.size());
    rep.unregistered = r.unregistered;
    if (r.images.empty()) {
        rep.error = QStringLiteral("%1: the reconstruction has no registered photo").arg(o.input);
        return rep;
    }

    // Photos are beside a Bundler or NVM file; a COLMAP model usually sits in
    // <project>/sparse/<n> with the photos in <project>/images.
    QString images = o.imagesDir;
    // For COLMAP, the first existing candidate wins: a model in project/sparse/0 finds
    // project/images through "../../images". Other formats look only in the input's own folder.
    if (images.isEmpty()) {
        const QFileInfo info(o.input);
        const QString base = info.isDir() ? QDir(o.input).absolutePath() : info.absolutePath();
        const QStringList candidates =
            r.format.startsWith(QLatin1String("COLMAP"))
                ? QStringList{base + QStringLiteral("/../../images"),
                              base + QStringLiteral("/../images"), base + QStringLiteral("/images")}
                : QStringList{base};
        for (const QString& c : candidates)
            if (QFileInfo(c).isDir()) {
                images = QDir::cleanPath(c);
                break;
            }
        if (images.isEmpty()) {
            rep.error =
                QStringLiteral("no images folder beside %1: give one with --images").arg(o.input);
            return rep;
        }
    }
    rep.imagesDir = images;
    const QDir imageDir(images);

    // Registered photos that are there, in name order.
    std::vector<int> used;
    for (int i = 0; i < int(r.images.size()); ++i) {
        const Image& im = r.images[size_t(i)];
        const QString path = imageDir.filePath(im.name);
        QImageReader reader(path);
        // size() reads only the header, so photos are not decoded here; an invalid size covers
        // unreadable or non-image files.
        const QSize size = reader.size();
        if (!QFileInfo(path).isFile() || !size.isValid()) {
            rep.missing << im.name;
            continue;
        }
        // When the reader marks observations as centred, the image size is taken from the photo
        // itself and set before the lens size is compared below.
        if (r.centredObservations)
            r.setImageSize(i, size.width(), size.height());
        const Lens& l = r.lenses[size_t(im.lens)];
        // A photo whose size differs from its camera's is left out with a warning, not an error.
        if (size.width() != l.width || size.height() != l.height) {
            rep.warnings << QStringLiteral(
                                "%1 is %2 x %3 pixels, but its camera is %4 x %5: left out")
                                .arg(im.name)
                                .arg(size.width())
                                .arg(size.height())
                                .arg(l.width)
                                .arg(l.height);
            continue;
        }
        used.push_back(i);
    }
    if (!rep.missing.isEmpty())
        rep.warnings << QStringLiteral("%1 registered photo(s) not found in %2, left out: %3")
                            .arg(rep.missing.size())
                            .arg(images, rep.missing.join(QStringLiteral(", ")));
    if (used.empty()) {
        rep.error = QStringLiteral("none of the %1 registered photo(s) can be used from %2")
                        .arg(r.images.size())
                        .arg(images);
        return rep;
    }

    QDir out(o.outDir);
    if (!out.mkpath(QStringLiteral(".")) || !out.mkpath(QStringLiteral("photos")) ||
        !out.mkpath(QStringLiteral("thumbs"))) {
        rep.error = QStringLiteral("%1: cannot create the dataset folder").arg(o.outDir);
        return rep;
    }
    const QString outPath = QDir(o.outDir).absolutePath();
    out = QDir(outPath);
    // Writing the dataset's photos into the folder they are read from would
    // replace the originals (undistorted ones with resampled copies).
    const QString source = QFileInfo(images).canonicalFilePath();
    for (const char* sub : {"photos", "thumbs"})
        if (QFileInfo(out.filePath(QLatin1String(sub))).canonicalFilePath() == source) {
            rep.error = QStringLiteral("%1 is the images folder itself; choose another dataset "
                                       "folder so that the photos are not overwritten")
                            .arg(out.filePath(QLatin1String(sub)));
            return rep;
        }

    // Cameras and depths.
    IndexCollection collection;
    collection.setName(QStringLiteral("Photos"));
    collection.setShotColor({1.f, 0.78f, 0.25f, 1.f});
    std::vector<double> centres[3];
    V3 upSum{0, 0, 0}, viewSum{0, 0, 0};
    QVector<int> order;
    for (size_t s = 0; s < used.size(); ++s) {
        const Image& im = r.images[size_t(used[s])];
        const Lens& l = r.lenses[size_t(im.lens)];
        double cx = l.cx, cy = l.cy;
        // For a distorted lens the principal point is moved as the undistorted photo's will be.
        // The jobs below use the same cx and cy, so the stored camera matches the written photo.
        if (l.hasDistortion())
            wholePixelCentre(l, &cx, &cy);
        const TarnelCamera cam = viewerCamera(im, l, cx, cy);
        std::vector<double> depths;
        for (const Observation& ob : im.observations) {
            // Only points in front of the camera (positive depth) count.
            const double d = depthOf(im, r.points[size_t(ob.point)].xyz);
            if (d > 0)
                depths.push_back(d);
        }
        const V3 c = im.centre();
        for (int k = 0; k < 3; ++k)
            centres[k].push_back(c[size_t(k)]);
        // Up is the camera's -y axis, the view direction its +z axis.
        upSum = sub(upSum, V3{im.R[3], im.R[4], im.R[5]});
        viewSum = {viewSum[0] + im.R[6], viewSum[1] + im.R[7], viewSum[2] + im.R[8]};
        // The shot's depth is the median depth of its observed points, or 1.0 when none is in
        // front.
        const double depth = depths.empty() ? 1.0 : median(depths);
        const QString photo = out.filePath(QStringLiteral("photos/") + im.name);
        const QString thumb = out.filePath(QStringLiteral("thumbs/") + thumbName(im.name));
        collection.appendShot(photo, thumb, 0, true, cam, float(depth));
        // order is simply 0, 1, 2, ..., the shots' own order.
        order.append(int(s));
    }
    collection.setPositionOfId(order);

    // Model and its extent: a robust sphere, so that a few stray points do
    // not push the start view far away.
    std::vector<V3> cloud;
    for (const Point& p : r.points)
        cloud.push_back(p.xyz);
    // Without any 3D points the used cameras' centres stand in, so the cloud is never empty and
    // dist below has at least one element.
    if (cloud.empty())
        for (size_t s = 0; s < used.size(); ++s)
            cloud.push_back(r.images[size_t(used[s])].centre());
    V3 centre;
    // The centre is the per-axis median, not the mean, so outliers hardly move it.
    for (int k = 0; k < 3; ++k) {
        std::vector<double> v;
        for (const V3& p : cloud)
            v.push_back(p[size_t(k)]);
        centre[size_t(k)] = median(v);
    }
    std::vector<double> dist;
    for (const V3& p : cloud)
        dist.push_back(norm(sub(p, centre)));
    std::sort(dist.begin(), dist.end());
    // The radius is the distance at 95% of the sorted list: 100 points give index 95, skipping the
    // 4 farthest, while 20 points give index 19, the farthest. The min keeps the index in range.
    double radius = dist[std::min(dist.size() - 1, size_t(0.95 * double(dist.size())))];
    // A zero or NaN radius, for example when all points coincide, falls back to 1.
    if (!(radius > 0))
        radius = 1;

    QString modelPath;
    if (!o.modelFile.isEmpty()) {
        const QFileInfo m(o.modelFile);
        if (!m.isFile()) {
            rep.error = QStringLiteral("%1: no such model file").arg(o.modelFile);
            return rep;
        }
        // buildModel may return a path it produced in outDir; an empty path with no error falls
        // through to a plain copy.
        if (o.buildModel) {
            modelPath = o.buildModel(o.modelFile, out.path(), &rep.error);
            if (!rep.error.isEmpty())
                return rep;
        }
        if (modelPath.isEmpty()) {
            modelPath = out.filePath(m.fileName());
            if (!copyFile(o.modelFile, modelPath, &rep.error))
                return rep;
            if (m.suffix().compare(QLatin1String("obj"), Qt::CaseInsensitive) == 0)
                copyObjCompanions(o.modelFile, out.path(), &rep.warnings);
        }
    } else {
        modelPath = out.filePath(QStringLiteral("points.ply"));
        if (!writePointCloud(modelPath, r.points, &rep.error))
            return rep;
    }

    // Photos and thumbnails, on every core.
    struct Job
    {
        QString source, photo, thumb;
        // Points into r.lenses, which outlives every job because the function waits for the pool.
        const Lens* lens;
        double cx, cy;
        bool resample;
    };
    std::vector<Job> jobs;
    for (size_t s = 0; s < used.size(); ++s) {
        const Image& im = r.images[size_t(used[s])];
        const Lens& l = r.lenses[size_t(im.lens)];
        Job j{imageDir.filePath(im.name),
              collection.colormap(int(s)),
              collection.thumbnail(int(s)),
              &l,
              l.cx,
              l.cy,
              l.hasDistortion()};
        // Distorted photos are resampled with the same whole-pixel centre the camera used above;
        // the others are copied byte for byte.
        if (j.resample) {
            wholePixelCentre(l, &j.cx, &j.cy);
            ++rep.undistorted;
        }
        jobs.push_back(j);
    }
    QMutex errorLock;
    QStringList jobErrors;
    std::atomic<int> done{0};
    // The thumbnail width is at least 8 pixels.
    const int thumbW = std::max(8, o.thumbWidth);
    QThreadPool pool;
    pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
    for (const Job& j : jobs) {
        // Each task captures its Job by value, and the lock, error list, counter and thumbW by
        // reference. These stay valid because the loop below waits for the pool before the
        // function returns.
        pool.start([&, j] {
            QString err;
            QImage photo;
            if (!QDir().mkpath(QFileInfo(j.photo).absolutePath()) ||
                !QDir().mkpath(QFileInfo(j.thumb).absolutePath()))
                err = QStringLiteral("cannot create the folder of %1").arg(j.photo);
            else if (!photo.load(j.source))
                err = QStringLiteral("%1: cannot decode").arg(j.source);
            else if (j.resample) {
                photo = undistortImage(photo, *j.lens, j.cx, j.cy);
                QImageWriter w(j.photo);
                w.setQuality(95);
                if (photo.isNull() || !w.write(photo.convertToFormat(QImage::Format_RGB32)))
                    err = QStringLiteral("%1: cannot write: %2").arg(j.photo, w.errorString());
            } else {
                // The target is removed because QFile::copy refuses an existing file. The photo
                // was still decoded above, since the thumbnail is made from it.
                QFile::remove(j.photo);
                if (!QFile::copy(j.source, j.photo))
                    err = QStringLiteral("%1: cannot copy to %2").arg(j.source, j.photo);
            }
            if (err.isEmpty()) {
                // The height keeps the aspect ratio, and is at least 1: a 4000 x 3000 photo with
                // thumbW 256 gives 192.
                const int h = std::max(1, int(std::lround(double(thumbW) * photo.height() /
                                                          std::max(1, photo.width()))));
                const QImage t =
                    photo.scaled(thumbW, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                QImageWriter w(j.thumb, "jpeg");
                w.setQuality(90);
                if (!w.write(t.convertToFormat(QImage::Format_RGB32)))
                    err = QStringLiteral("%1: cannot write: %2").arg(j.thumb, w.errorString());
            }
            if (!err.isEmpty()) {
                QMutexLocker lock(&errorLock);
                jobErrors << err;
            }
            ++done;
        });
    }
    // Polls every 100 ms so that progress can be reported while the workers run; the call after
    // the loop reports completion.
    while (!pool.waitForDone(100))
        if (o.progress)
            o.progress(done.load(), int(jobs.size()));
    if (o.progress)
        o.progress(int(jobs.size()), int(jobs.size()));
    if (!jobErrors.isEmpty()) {
        // Sorted so that the reported error does not depend on which thread finished first.
        jobErrors.sort();
        rep.error = jobErrors.first();
        return rep;
    }
    rep.shots = int(jobs.size());

    // Up follows the cameras; the start view looks at the model from outside
    // its sphere, from the side the photos were taken from, a little above.
    V3 up = unit(upSum);
    if (norm(up) == 0)
        up = {0, 1, 0};
    // from points opposite the mean view direction, back towards where the cameras stand. Its up
    // component is then removed so that it lies in the plane perpendicular to up.
    V3 from = scaled(unit(viewSum), -1);
    from = sub(from, scaled(up, dot(from, up)));
    // When the cameras look along up, that horizontal part vanishes. A cross product with x, or
    // with z when up lies along x, gives some horizontal direction instead.
    if (norm(from) < 1e-6) {
        from = crossV(up, V3{1, 0, 0});
        if (norm(from) < 1e-6)
            from = crossV(up, V3{0, 0, 1});
    }
    // Adding half of up and normalising raises the view by atan(0.5), about 27 degrees.
    from = unit(
        V3{unit(from)[0] + 0.5 * up[0], unit(from)[1] + 0.5 * up[1], unit(from)[2] + 0.5 * up[2]});
    const TarnelCamera first = collection.camera(0);
    TarnelCamera intrinsics;
    intrinsics.FocalMm = first.FocalMm;
    intrinsics.PixelSizeMm = first.PixelSizeMm;
    intrinsics.ViewportPx = first.ViewportPx;
    // The start camera's principal point is the viewport centre, even if the first shot's was not.
    intrinsics.CenterPx = {float(first.ViewportPx[0] / 2), float(first.ViewportPx[1] / 2)};
    // Half the field of view across the narrower sensor side: atan of half the sensor size over
    // the focal length, all in millimetres.
    const double halfFov = std::atan(0.5 *
                                     std::min(double(first.ViewportPx[0]) * first.PixelSizeMm[0],
                                              double(first.ViewportPx[1]) * first.PixelSizeMm[1]) /
                                     double(first.FocalMm));
    // A sphere of radius r fits the view from a distance of r / sin(halfFov). The factor 1.1 adds
    // a margin, and 0.05 rad floors the angle. For example, radius 10 and halfFov 0.5 give about
    // 22.9.
    const double distance = radius / std::sin(std::max(0.05, halfFov)) * 1.1;
    const V3 eye = {centre[0] + from[0] * distance, centre[1] + from[1] * distance,
                    centre[2] + from[2] * distance};

    VistrelIndex index;
    index.setName(QFileInfo(o.input).fileName());
    index.setModelFile(modelPath);
    rep.modelPath = modelPath;
    index.setUpDirection({float(up[0]), float(up[1]), float(up[2])});
    index.setStartCamera(lookAt(eye, centre, up, intrinsics));
    index.setBackgroundColor({0.25f, 0.25f, 0.28f, 1.f});
    // Lighting is on only for a given model file and off for the generated point cloud.
    index.setLighting(!o.modelFile.isEmpty());
    index.appendCollection(collection);
    rep.indexPath = out.filePath(QStringLiteral("index.vsx"));
    if (!writeIndexFile(index, rep.indexPath, &rep.error))
        return rep;
    rep.ok = true;
    return rep;
}

} // namespace vistrel::sfm
