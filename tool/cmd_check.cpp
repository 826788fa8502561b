// vistrel-tool check: fetch a dataset index through the viewer's own sources,
// parse it with the viewer's reader, and report what it holds; with --files,
// also everything it refers to (model, photos, thumbnails) and whether its
// cameras, background and start view make sense.
#include "camerajson.h"
#include "command.h"
#include "dataset/vistrelindexread.h"
#include "io/mdatasource.h"
#include "io/weburl.h"
#include "mesh/meshimport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// One finding of the file check; text() gives the line for plain output and json() the object in
// the "problems" array, with -1 in collection or image marking a wider scope.
struct Problem
{
    bool error = true;   // else a warning
    int collection = -1; // -1: the dataset as a whole
    QString collectionName;
    int image = -1; // -1: the collection as a whole
    QString message;

    // For example, an error in collection 0 "Ring", image 3 reads `error: collection 0 "Ring",
    // image 3: message`; when collection is -1, the place is "dataset" and image is ignored.
    QString text() const
    {
        QString where;
        if (collection >= 0) {
            where = QStringLiteral("collection %1 \"%2\"").arg(collection).arg(collectionName);
            if (image >= 0)
                where += QStringLiteral(", image %1").arg(image);
        } else {
            where = QStringLiteral("dataset");
        }
        return QStringLiteral("%1: %2: %3")
            .arg(error ? QStringLiteral("error") : QStringLiteral("warning"), where, message);
    }
    QJsonObject json() const
    {
        // The -1 markers are kept as they are in the JSON rather than dropped.
        return {{QStringLiteral("severity"),
                 error ? QStringLiteral("error") : QStringLiteral("warning")},
                {QStringLiteral("collection"), collection},
                {QStringLiteral("collectionName"), collectionName},
                {QStringLiteral("image"), image},
                {QStringLiteral("message"), message}};
    }
};

// Collects one run's outcome: reader errors and camera warnings from parsing, then file-check
// problems. ok says only whether the index was parsed, and problemErrors decides whether the file
// check fails.
struct Report
{
    bool fetched = false; // loaded() arrived
    bool ok = false;      // parse() result
    QJsonArray errors;
    QStringList warnings;
    bool filesChecked = false;
    int filesRead = 0;
    std::vector<Problem> problems;

    int problemErrors() const
    {
        // Only problems flagged as errors are counted; warnings never make a run fail.
        return int(std::count_if(problems.begin(), problems.end(),
                                 [](const Problem& p) { return p.error; }));
    }
};

// The bytes of a file the index refers to, local or on the web; empty with
// *why set when it cannot be read.
QByteArray fetch(const QString& ref, QString* why)
{
    // A reference that holds exactly this text is reported as unusable, instead of being looked up
    // as a file name.
    if (ref == QLatin1String("unrecognized source")) {
        *why = QStringLiteral("the reference is not \"./...\", absolute or a web address");
        return QByteArray();
    }
    std::unique_ptr<MDataSource> source;
    if (isHttpUrl(ref))
        source = std::make_unique<MHttpSource>(ref);
    else {
        // A missing local file is caught here so its message names the path as absent, rather than
        // as unreadable.
        if (!QFileInfo(ref).isFile()) {
            *why = QStringLiteral("%1 does not exist").arg(ref);
            return QByteArray();
        }
        source = std::make_unique<MFileSource>(ref);
    }
    int size = 0;
    // The returned buffer is taken over here and freed with delete[] when data goes out of scope;
    // the size comes back through the out parameter.
    std::unique_ptr<char[]> data(source->loadBlocking(&size));
    // A zero-length file also counts as unreadable, so callers can treat an empty result as
    // failure and rely on *why being set.
    if (!data || size <= 0) {
        *why = QStringLiteral("%1 cannot be read").arg(ref);
        return QByteArray();
    }
    // The bytes are copied out so the loaded buffer can be freed on return.
    return QByteArray(data.get(), size);
}

// Decodes a whole image; its size, or an invalid size with *why set.
QSize decodeImage(const QString& ref, QString* why)
{
    QByteArray bytes = fetch(ref, why);
    // fetch has already set *why when it returns nothing.
    if (bytes.isEmpty())
        return QSize();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // QImageReader needs a device, so the bytes are wrapped in a read-only buffer. read() decodes
    // the whole picture, so truncated or corrupt data fails here and not only a bad header.
    QImageReader reader(&buffer);
    const QImage image = reader.read();
    if (image.isNull()) {
        *why = QStringLiteral("%1 does not decode as an image: %2").arg(ref, reader.errorString());
        return QSize();
    }
    // The caller compares this pixel size with the camera's ViewportPx.
    return image.size();
}

using V3 = std::array<double, 3>;

// The bounding box of the model's live vertices, plus a thinned sample for the sight tests. known
// stays false when no mesh was read or it has no live vertices, and the checks that need the model
// are then skipped.
struct ModelExtent
{
    bool known = false;
    V3 low{0, 0, 0}, high{0, 0, 0};
    std::vector<V3> sample; // up to a few thousand vertices
    V3 centre() const
    {
        return {(low[0] + high[0]) / 2, (low[1] + high[1]) / 2, (low[2] + high[2]) / 2};
    }
    // Half the box diagonal; for the cube [-1, 1]^3 the diagonal is sqrt(12) ≈ 3.46, so the radius
    // is about 1.73.
    double radius() const
    {
        return std::sqrt((high[0] - low[0]) * (high[0] - low[0]) +
                         (high[1] - low[1]) * (high[1] - low[1]) +
                         (high[2] - low[2]) * (high[2] - low[2])) /
               2;
    }
};

// Where a world point lands in a camera's photo: texture coordinates (s, t)
// in [0, 1] when it is in front of the camera and inside the frame.
bool sees(const TarnelCamera& c, const V3& p)
{
    // A near plane of 0.001 and a far plane of 1e6 keep depth clipping from rejecting points, so
    // only the frame and the side of the camera matter.
    const auto m = c.projectionTextureMatrix(0.001, 1e6);
    if (!m)
        return false;
    const float in[4] = {float(p[0]), float(p[1]), float(p[2]), 1.f};
    float out[4];
    vistrel::transformPoint(*m, in, out);
    // A w that is not positive is taken as a point behind the camera; the negated comparison also
    // rejects NaN.
    if (!(out[3] > 0))
        return false;
    const float s = out[0] / out[3], t = out[1] / out[3];
    // The bounds are inclusive, so a point exactly on the frame's edge counts as seen.
    return s >= 0 && s <= 1 && t >= 0 && t <= 1;
}

// What is wrong with a camera by itself, as messages (empty: nothing).
QStringList cameraFaults(const TarnelCamera& c)
{
    QStringList out;
    auto finite = [](const float* v, int n) {
        return std::all_of(v, v + n, [](float x) { return std::isfinite(x); });
    };
    // ViewportPx is left out of the finiteness test because its values are integers.
    if (!finite(c.rotation.data(), 16) || !finite(c.viewpoint.data(), 3) ||
        !std::isfinite(c.FocalMm) || !finite(c.PixelSizeMm.data(), 2) ||
        !finite(c.CenterPx.data(), 2))
        out << QStringLiteral("the camera holds a value that is not a finite number");
    // The negated test catches NaN as well as zero and negatives, so a NaN focal length gives both
    // this message and the non-finite one.
    if (!(c.FocalMm > 0))
        out << QStringLiteral("the focal length %1 is not positive").arg(double(c.FocalMm));
    if (!(c.PixelSizeMm[0] > 0) || !(c.PixelSizeMm[1] > 0))
        out << QStringLiteral("the pixel size %1 x %2 is not positive")
                   .arg(double(c.PixelSizeMm[0]))
                   .arg(double(c.PixelSizeMm[1]));
    if (c.ViewportPx[0] <= 0 || c.ViewportPx[1] <= 0)
        out << QStringLiteral("the viewport %1 x %2 is empty")
                   .arg(c.ViewportPx[0])
                   .arg(c.ViewportPx[1]);
    // worst is the largest deviation of the dot products of rows i and j of the upper-left 3x3
    // (read as rows of four floats) from the identity. Rows (1,0,0), (0,1,0), (0,0,1) give 0;
    // scaling one row by 1.01 gives 1.0201 - 1 = 0.0201.
    double worst = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double d = 0;
            for (int k = 0; k < 3; ++k)
                d += double(c.rotation[size_t(4 * i + k)]) * c.rotation[size_t(4 * j + k)];
            worst = std::max(worst, std::abs(d - (i == j ? 1 : 0)));
        }
    const auto& r = c.rotation;
    // Cofactor expansion of the 3x3 along its first row; for an orthonormal matrix this is +1 for
    // a rotation and -1 for a mirrored frame.
    const double det = double(r[0]) * (double(r[5]) * r[10] - double(r[6]) * r[9]) -
                       double(r[1]) * (double(r[4]) * r[10] - double(r[6]) * r[8]) +
                       double(r[2]) * (double(r[4]) * r[9] - double(r[5]) * r[8]);
    // The reflection test runs only once the matrix passes as orthonormal, so a camera gets at
    // most one of these two messages; the negated form also flags a NaN deviation.
    if (!(worst <= 1e-3))
        out << QStringLiteral("the rotation is not orthonormal (off by %1)").arg(worst);
    else if (det < 0)
        out << QStringLiteral("the rotation is a reflection (determinant %1)").arg(det);
    return out;
}

// Runs only after a successful parse and fills r.problems and r.filesRead. The model pass must
// come first, because the start-view and camera sight checks use the extent it builds. A streamed
// model never gets an extent, so those sight checks are skipped for it.
void checkFiles(const VistrelIndex& index, Report& r)
{
    r.filesChecked = true;
    // The collection's name is looked up only for a real collection index; dataset-wide problems
    // carry an empty name.
    auto problem = [&](bool error, int collection, int image, const QString& message) {
        r.problems.push_back({error, collection,
                              collection >= 0 ? index.collection(collection).name() : QString(),
                              image, message});
    };

    // The model: present, decodable, and where it is.
    ModelExtent extent;
    QString why;
    // With no model, extent stays unknown, so no sight or distance check can report against it.
    if (index.modelFile().isEmpty()) {
        problem(true, -1, -1, QStringLiteral("the index names no model"));
    } else if (index.isMultiresolution()) {
        // Streamed models are read patch by patch; here only their presence.
        if (fetch(index.modelFile(), &why).isEmpty())
            problem(true, -1, -1, QStringLiteral("model: %1").arg(why));
        else
            ++r.filesRead;
    } else {
        QString local = index.modelFile();
        // tmp lives for this whole branch, so a downloaded copy survives through importMesh below
        // and is deleted when the branch ends.
        QTemporaryDir tmp;
        bool present = true;
        if (isHttpUrl(local)) {
            const QByteArray bytes = fetch(local, &why);
            // The temporary name keeps the reference's suffix, so the copy has the same extension
            // as the original.
            local = tmp.filePath(QStringLiteral("model.") + QFileInfo(local).suffix());
            QFile f(local);
            // The model counts as present only if the download was non-empty and written in full.
            present =
                !bytes.isEmpty() && f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
        } else if (!QFileInfo(local).isFile()) {
            present = false;
            // Called only to set why, with either the unresolvable-reference or the does-not-exist
            // message.
            fetch(local, &why);
        }
        if (!present) {
            problem(true, -1, -1, QStringLiteral("model: %1").arg(why));
        } else {
            CMesh mesh;
            const MeshImportResult m = importMesh(mesh, local.toStdString());
            if (!importSucceeded(m.kind, m.code)) {
                problem(true, -1, -1,
                        QStringLiteral("model: %1 does not decode: %2")
                            .arg(index.modelFile(),
                                 QString::fromStdString(importerMessage(m.kind, m.code))));
            } else {
                ++r.filesRead;
                // Thins the sample to about 4000 points. For example, 10,000 vertices give step 2
                // and up to 5,000 samples, and 3,000 vertices give step 1 and all of them. Deleted
                // vertices at a multiple of step are skipped, so the sample can be smaller.
                const size_t step = std::max<size_t>(1, mesh.vert.size() / 4000);
                for (size_t i = 0; i < mesh.vert.size(); ++i) {
                    const CVertex& v = mesh.vert[i];
                    if (v.isDeleted())
                        continue;
                    const V3 p{v.p[0], v.p[1], v.p[2]};
                    // The first live vertex seeds the box, so the box never includes an origin
                    // that no vertex reaches.
                    if (!extent.known) {
                        extent.low = extent.high = p;
                        extent.known = true;
                    }
                    for (size_t k = 0; k < 3; ++k) {
                        extent.low[k] = std::min(extent.low[k], p[k]);
                        extent.high[k] = std::max(extent.high[k], p[k]);
                    }
                    if (i % step == 0)
                        extent.sample.push_back(p);
                }
                // Reached for an empty mesh or one whose vertices are all deleted.
                if (!extent.known)
                    problem(true, -1, -1,
                            QStringLiteral("model: %1 has no vertices").arg(index.modelFile()));
            }
        }
    }

    // Start view: a sane camera that has the model in sight.
    const TarnelCamera& start = index.startCamera();
    for (const QString& f : cameraFaults(start))
        problem(true, -1, -1, QStringLiteral("start camera: %1").arg(f));
    // Some of the model in sight is enough: a few stray points of a sparse
    // cloud can move the centre of its box out of a sensible view.
    if (extent.known && cameraFaults(start).isEmpty() &&
        std::none_of(extent.sample.begin(), extent.sample.end(),
                     [&](const V3& p) { return sees(start, p); }))
        problem(true, -1, -1, QStringLiteral("start camera: it sees none of the model"));
    const std::array<float, 3> up = index.upDirection();
    // A NaN component and a zero-length vector both get this same message; any other length is
    // accepted, since no unit length is required.
    if (!(std::isfinite(up[0]) && std::isfinite(up[1]) && std::isfinite(up[2])) ||
        up[0] * up[0] + up[1] * up[1] + up[2] * up[2] == 0)
        problem(true, -1, -1, QStringLiteral("the up direction is zero"));

    // Background: colours are fractions; the gradient sphere's stops span
    // heights -1 (straight down) to 1 (straight up).
    auto fraction = [](float v) { return v >= 0 && v <= 1; };
    const std::array<float, 4> bg = index.backgroundColor();
    // Only the first three components are range-checked, and background problems are warnings, not
    // errors.
    if (!fraction(bg[0]) || !fraction(bg[1]) || !fraction(bg[2]))
        problem(false, -1, -1,
                QStringLiteral("the background colour has a component outside 0 .. 1"));
    const QVector<SphereVertex> stops = index.sphereVertices();
    for (int i = 0; i < stops.size(); ++i) {
        const SphereVertex& v = stops.at(i);
        if (!fraction(v.red) || !fraction(v.green) || !fraction(v.blue))
            problem(false, -1, -1,
                    QStringLiteral("background sphere vertex %1: a colour component outside 0 .. 1")
                        .arg(i));
        // The negated comparison also flags a NaN height.
        if (!(v.height >= -1 && v.height <= 1))
            problem(false, -1, -1,
                    QStringLiteral("background sphere vertex %1: height %2 outside -1 .. 1")
                        .arg(i)
                        .arg(double(v.height)));
    }

    // Each decoded photo and thumbnail adds one to filesRead, so a readable index with a model and
    // two shots reports 5 files read.
    for (int ci = 0; ci < index.collectionCount(); ++ci) {
        const IndexCollection& c = index.collection(ci);
        for (int k = 0; k < c.imageCount(); ++k) {
            // why is overwritten only on failure, and each message is used right after the call
            // that set it.
            const QSize photo = decodeImage(c.colormap(k), &why);
            if (!photo.isValid())
                problem(true, ci, k, QStringLiteral("photo: %1").arg(why));
            else
                ++r.filesRead;
            if (!decodeImage(c.thumbnail(k), &why).isValid())
                problem(true, ci, k, QStringLiteral("thumbnail: %1").arg(why));
            else
                ++r.filesRead;
            // A shot that is not projectable has only its two files checked.
            if (!c.isProjectable(k))
                continue;
            const TarnelCamera& cam = c.camera(k);
            const QStringList faults = cameraFaults(cam);
            for (const QString& f : faults)
                problem(true, ci, k, QStringLiteral("camera: %1").arg(f));
            // Compared only when the photo decoded and the viewport is non-empty, since an empty
            // viewport is already reported. The shapes are compared by cross-multiplying, with a
            // slack of the viewport's larger side.
            if (photo.isValid() && cam.ViewportPx[0] > 0 && cam.ViewportPx[1] > 0 &&
                (photo.width() != cam.ViewportPx[0] || photo.height() != cam.ViewportPx[1])) {
                // A scaled copy projects correctly; another shape stretches
                // the projection.
                const bool sameShape = std::abs(double(photo.width()) * cam.ViewportPx[1] -
                                                double(photo.height()) * cam.ViewportPx[0]) <=
                                       double(std::max(cam.ViewportPx[0], cam.ViewportPx[1]));
                // Same shape gives a warning, another shape an error. A 32x24 photo for 64x48:
                // 32*48 - 24*64 = 0, a warning. A 64x64 photo: |64*48 - 64*64| = 1024 > 64, an
                // error.
                problem(
                    !sameShape, ci, k,
                    QStringLiteral("the photo is %1 x %2 pixels, but its camera's ViewportPx is "
                                   "%3 x %4%5")
                        .arg(photo.width())
                        .arg(photo.height())
                        .arg(cam.ViewportPx[0])
                        .arg(cam.ViewportPx[1])
                        .arg(sameShape ? QStringLiteral(" (same shape, so it still fits)")
                                       : QStringLiteral(": the projection is stretched")));
            }
            const float depth = c.depth(k);
            // The depth is checked even for a faulty camera, because it does not depend on the
            // projection.
            if (!(depth > 0) || !std::isfinite(depth))
                problem(true, ci, k,
                        QStringLiteral("the depth %1 is not positive").arg(double(depth)));
            // The checks below project through the camera, which means nothing once the camera has
            // faults.
            if (!faults.isEmpty())
                continue;
            // The borders themselves are allowed, and an off-image principal point is only a
            // warning.
            if (cam.CenterPx[0] < 0 || cam.CenterPx[0] > cam.ViewportPx[0] || cam.CenterPx[1] < 0 ||
                cam.CenterPx[1] > cam.ViewportPx[1])
                problem(false, ci, k, QStringLiteral("the principal point lies outside the image"));
            if (extent.known) {
                // A camera that sees none of the model is misplaced (a wrong
                // sign or axis convention, or a different model's frame).
                const bool any = std::any_of(extent.sample.begin(), extent.sample.end(),
                                             [&](const V3& p) { return sees(cam, p); });
                if (!any)
                    problem(true, ci, k, QStringLiteral("the camera sees none of the model"));
                const V3 v{cam.viewpoint[0], cam.viewpoint[1], cam.viewpoint[2]};
                const V3 m = extent.centre();
                // Distance from the viewpoint to the box centre. For the cube (radius about 1.73),
                // a viewpoint 5 units away is fine, and only one beyond about 173 is flagged.
                const double d =
                    std::sqrt((v[0] - m[0]) * (v[0] - m[0]) + (v[1] - m[1]) * (v[1] - m[1]) +
                              (v[2] - m[2]) * (v[2] - m[2]));
                // A zero radius, where all vertices coincide, skips the test and avoids dividing
                // by zero in the message.
                if (extent.radius() > 0 && d > 100 * extent.radius())
                    problem(false, ci, k,
                            QStringLiteral("the viewpoint is %1 model radii from the model")
                                .arg(d / extent.radius(), 0, 'f', 0));
            }
        }
    }
}

// Writes every parsed field, so the JSON mirrors the index. When files were checked, ok is set to
// false on any error problem, so a JSON ok means the index both parsed and passed the file check.
QJsonObject indexJson(const VistrelIndex& index, const Report& r)
{
    QJsonObject o;
    o.insert(QStringLiteral("ok"), r.ok);
    o.insert(QStringLiteral("errors"), r.errors);
    o.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(r.warnings));
    o.insert(QStringLiteral("name"), index.name());
    o.insert(QStringLiteral("modelFile"), index.modelFile());
    o.insert(QStringLiteral("multiresolution"), index.isMultiresolution());
    o.insert(QStringLiteral("speed"), jsonFloat(index.speed()));
    // The background kind goes out as its integer enum value.
    o.insert(QStringLiteral("backgroundKind"), int(index.backgroundKind()));
    o.insert(QStringLiteral("backgroundColor"), jsonFloats(index.backgroundColor().data(), 4));
    QJsonArray sphere;
    for (const SphereVertex& v : index.sphereVertices()) {
        const float f[4] = {v.red, v.green, v.blue, v.height};
        sphere.append(jsonFloats(f, 4));
    }
    o.insert(QStringLiteral("sphereVertices"), sphere);
    o.insert(QStringLiteral("lighting"), index.lighting());
    o.insert(QStringLiteral("upDirection"), jsonFloats(index.upDirection().data(), 3));
    o.insert(QStringLiteral("startCamera"), cameraJson(index.startCamera()));

    QJsonArray collections;
    for (int i = 0; i < index.collectionCount(); ++i) {
        const IndexCollection& c = index.collection(i);
        QJsonObject co;
        co.insert(QStringLiteral("name"), c.name());
        co.insert(QStringLiteral("thumbnailBar"), c.thumbnailBar());
        co.insert(QStringLiteral("shotColor"), jsonFloats(c.shotColor().data(), 4));
        co.insert(QStringLiteral("frameletsScale"), jsonFloat(c.frameletsScale()));
        co.insert(QStringLiteral("projectionReliability"), jsonFloat(c.projectionReliability()));
        QJsonArray positions, sems;
        for (int p : c.positionOfId())
            positions.append(p);
        for (int s : c.sems())
            sems.append(s);
        co.insert(QStringLiteral("positionOfId"), positions);
        co.insert(QStringLiteral("sems"), sems);
        QJsonArray images;
        for (int k = 0; k < c.imageCount(); ++k) {
            QJsonObject im;
            im.insert(QStringLiteral("colormap"), c.colormap(k));
            im.insert(QStringLiteral("thumbnail"), c.thumbnail(k));
            im.insert(QStringLiteral("projectable"), c.isProjectable(k));
            im.insert(QStringLiteral("depth"), jsonFloat(c.depth(k)));
            // A non-projectable shot gets a null camera, so its camera fields are never read.
            im.insert(QStringLiteral("camera"), c.isProjectable(k)
                                                    ? QJsonValue(cameraJson(c.camera(k)))
                                                    : QJsonValue(QJsonValue::Null));
            images.append(im);
        }
        co.insert(QStringLiteral("images"), images);
        collections.append(co);
    }
    o.insert(QStringLiteral("collections"), collections);
    if (r.filesChecked) {
        QJsonArray problems;
        for (const Problem& p : r.problems)
            problems.append(p.json());
        o.insert(QStringLiteral("files"), QJsonObject{{QStringLiteral("read"), r.filesRead},
                                                      {QStringLiteral("errors"), r.problemErrors()},
                                                      {QStringLiteral("problems"), problems}});
        // insert replaces the earlier "ok" entry rather than adding a second one.
        if (r.problemErrors())
            o.insert(QStringLiteral("ok"), false);
    }
    return o;
}

// Projectable shots whose camera would divide by zero are read, but nothing
// can be projected through them: say so, by collection and image number.
QStringList cameraWarnings(const VistrelIndex& index)
{
    // Used only without --files; with it, checkFiles reports the same cameras as errors through
    // cameraFaults.
    QStringList out;
    for (int i = 0; i < index.collectionCount(); ++i) {
        const IndexCollection& c = index.collection(i);
        for (int k = 0; k < c.imageCount(); ++k)
            if (c.isProjectable(k) && !c.camera(k).isValid())
                out.append(QStringLiteral("collection %1 \"%2\", image %3: the camera has a zero "
                                          "focal length, viewport or pixel size and cannot be "
                                          "projected")
                               .arg(i)
                               .arg(c.name())
                               .arg(k));
    }
    return out;
}

// Reader and source errors share this title-and-message form, in the order they arrive.
void addError(Report& r, const QString& title, const QString& message)
{
    r.errors.append(
        QJsonObject{{QStringLiteral("title"), title}, {QStringLiteral("message"), message}});
}

// JSON mode prints only the document. Plain mode prints reader errors and warnings, then stops at
// a FAILED line if parsing failed. Otherwise it prints each problem, then either a FAILED line
// when any problem is an error or the OK summary.
void print(const VistrelIndex& index, const Report& r, bool json)
{
    if (json) {
        std::fputs(QJsonDocument(indexJson(index, r)).toJson(QJsonDocument::Indented).constData(),
                   stdout);
        return;
    }
    for (const QJsonValue& e : r.errors)
        std::printf("%s: %s\n", qPrintable(e[QStringLiteral("title")].toString()),
                    qPrintable(e[QStringLiteral("message")].toString()));
    for (const QString& w : r.warnings)
        std::printf("warning: %s\n", qPrintable(w));
    // The problem list is always empty here, since checkFiles runs only after a successful parse.
    if (!r.ok) {
        std::printf("FAILED: the index could not be read (%d error(s))\n", int(r.errors.size()));
        return;
    }
    for (const Problem& p : r.problems)
        std::printf("%s\n", qPrintable(p.text()));
    // Problems that are all warnings still end in the OK line, counted among its problems.
    if (r.filesChecked && r.problemErrors()) {
        std::printf("FAILED: %d problem(s) with the dataset's files and cameras, %d of them "
                    "error(s)\n",
                    int(r.problems.size()), r.problemErrors());
        return;
    }
    int images = 0;
    for (int i = 0; i < index.collectionCount(); ++i)
        images += index.collection(i).imageCount();
    std::printf("OK: scene \"%s\", model \"%s\", %d collection(s), %d image(s), %d error(s), %d "
                "warning(s)",
                qPrintable(index.name()), qPrintable(index.modelFile()), index.collectionCount(),
                images, int(r.errors.size()), int(r.warnings.size()));
    if (r.filesChecked)
        std::printf(", %d file(s) read, %d problem(s)", r.filesRead, int(r.problems.size()));
    std::printf("\n");
}

// Returns 0 when the index parsed and the file check found no errors, 1 otherwise, and
// toolUsageError for bad arguments or a missing source.
int runCheck(int argc, char** argv)
{
    QString location;
    bool json = false;
    bool files = false;
    bool usage = false;
    // The first argument not starting with "--" is the location; a second one or an unknown option
    // is a usage error. An empty argument becomes a non-null location and then fails the isEmpty
    // test.
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--json"))
            json = true;
        else if (a == QLatin1String("--files"))
            files = true;
        else if (location.isNull() && !a.startsWith(QLatin1String("--")))
            location = a;
        else
            usage = true;
    }
    if (usage || location.isEmpty()) {
        std::fprintf(
            stderr,
            "usage: vistrel-tool check <index path or http(s):// URL> [--files] [--json]\n");
        return toolUsageError;
    }

    std::unique_ptr<MDataSource> source;
    if (isHttpUrl(location))
        source = std::make_unique<MHttpSource>(location);
    else
        source = std::make_unique<MFileSource>(location);

    VistrelIndexRead reader;
    Report report;
    // The reader is printed with nothing parsed, so JSON output shows ok false next to the
    // reader's default fields.
    if (!source->exists()) {
        addError(report, QCoreApplication::translate("Document", "Source not found"),
                 QCoreApplication::translate("Document", "The selected source does not exist!"));
        print(reader, report, json);
        return toolUsageError;
    }

    // finished guards against a source that signals inside load(): the quit would come before exec
    // and be lost, and exec would then wait forever.
    QEventLoop loop;
    bool finished = false;
    QObject::connect(source.get(), &MDataSource::error,
                     [&](const QString& title, const QString& body) {
                         addError(report, title, body);
                         finished = true;
                         loop.quit();
                     });
    QObject::connect(source.get(), &MDataSource::loaded, [&](char* mem, int size) {
        report.fetched = true;
        report.ok = reader.parse(mem, size, source->basePath());
        finished = true;
        loop.quit();
    });
    // Connected before load(), so every error the reader raises during parsing reaches the report.
    QObject::connect(
        &reader, &VistrelIndexRead::error,
        [&](const QString& title, const QString& message) { addError(report, title, message); });
    source->load();
    if (!finished)
        loop.exec();
    // The file check reports unusable cameras itself, as errors.
    if (report.ok && !files)
        report.warnings = cameraWarnings(reader);
    // reader is passed wherever a VistrelIndex is expected, so the checks read the parsed index
    // straight from it.
    if (report.ok && files)
        checkFiles(reader, report);
    print(reader, report, json);
    // Parse failures and file-check errors both give status 1.
    return report.ok && report.problemErrors() == 0 ? 0 : 1;
}

// Registers "check" with its usage line and runner, as a namespace-level constant built before
// main runs.
const ToolCommand check("check", "check <index path or http(s):// URL> [--files] [--json]",
                        runCheck);

} // namespace
