// COLMAP text and binary model readers.
#include "colmapreader.h"

#include "textscan.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cstring>

namespace vistrel::sfm {

namespace {

// One supported COLMAP camera model: its name in text files, its numeric id in binary files, how
// many parameters follow it, and the lens model it becomes. Both lookups below search only this
// table, so an entry added here is accepted by name and by id at once.
struct ModelInfo
{
    const char* name;
    int id;
    // Used to size the parameter vector that is read before addLens, and therefore also bounds
    // which p[i] addLens may index; for example, OPENCV's 8 covers p[0] to p[7].
    int params;
    LensModel model;
};
const ModelInfo models[] = {
    {"SIMPLE_PINHOLE", 0, 3, LensModel::SimplePinhole},
    {"PINHOLE", 1, 4, LensModel::Pinhole},
    {"SIMPLE_RADIAL", 2, 4, LensModel::SimpleRadial},
    {"RADIAL", 3, 5, LensModel::Radial},
    {"OPENCV", 4, 8, LensModel::OpenCV},
};

// Searches the table for an exact, case-sensitive name. An unknown name gives null, which the
// callers turn into a count of -1 and then an unsupported-model error.
const ModelInfo* modelByName(const QString& name)
{
    for (const ModelInfo& m : models)
        if (name == QLatin1String(m.name))
            return &m;
    return nullptr;
}
// The same search by id; a negative or unknown id gives null.
const ModelInfo* modelById(int64_t id)
{
    for (const ModelInfo& m : models)
        if (id == m.id)
            return &m;
    return nullptr;
}

QString text(std::string_view s)
{
    // Long garbage is cut so that a message stays one readable line.
    return QString::fromUtf8(s.data(), qsizetype(std::min<size_t>(s.size(), 60)));
}

// Little-endian fields of a binary file, each read checked against the end.
class Binary
{
public:
    // Keeps a cursor into the bytes of b without copying them, so b must outlive the reader and
    // must not change.
    Binary(const QByteArray& b) : _p(b.constData()), _end(b.constData() + b.size()) {}
    size_t left() const { return size_t(_end - _p); }
    // The number of bytes consumed so far; b must be the array the reader was built on.
    size_t offset(const QByteArray& b) const { return size_t(_p - b.constData()); }
    // Copies the next sizeof(T) bytes into *out and advances. With too few bytes left it returns
    // false and leaves the cursor and *out untouched, so a failed field never half-consumes the
    // input. memcpy also avoids unaligned reads.
    template <typename T> bool get(T* out)
    {
        if (left() < sizeof(T))
            return false;
        std::memcpy(out, _p,
                    sizeof(T)); // the files are little-endian, as is every host we build for
        _p += sizeof(T);
        return true;
    }
    // A zero-terminated string.
    bool string(QString* out)
    {
        // The search is bounded by the bytes left, so a name without a terminator fails instead of
        // running past the end.
        const void* z = std::memchr(_p, 0, left());
        if (!z)
            return false;
        const char* e = static_cast<const char*>(z);
        *out = QString::fromUtf8(_p, qsizetype(e - _p));
        // Also skips the terminator, leaving the cursor on the first byte after the name.
        _p = e + 1;
        return true;
    }

private:
    const char* _p;
    const char* _end;
};

} // namespace

int colmapParameterCount(const QString& modelName)
{
    const ModelInfo* m = modelByName(modelName);
    return m ? m->params : -1;
}

int colmapParameterCountOfId(int64_t modelId)
{
    const ModelInfo* m = modelById(modelId);
    return m ? m->params : -1;
}

// Keeps only the first message; later failures, including those of steps called after one already
// failed, do not overwrite it. It always returns false so that callers can write return fail(...).
bool ColmapReader::fail(const QString& message)
{
    if (_error.isEmpty())
        _error = message;
    return false;
}

// Validates one camera and appends it as a Lens, recording its index in _r.lenses under its COLMAP
// id. modelId >= 0 selects the model by id (binary files), otherwise by name (text files). p must
// hold at least the model's parameter count, which both readers ensure by sizing it from the same
// table.
bool ColmapReader::addLens(int64_t id, int64_t modelId, const QString& modelName, int64_t width,
                           int64_t height, const std::vector<double>& p, const QString& where)
{
    const ModelInfo* m = modelId >= 0 ? modelById(modelId) : modelByName(modelName);
    if (!m)
        return fail(QStringLiteral("%1: camera model %2 is not supported (SIMPLE_PINHOLE, PINHOLE, "
                                   "SIMPLE_RADIAL, RADIAL and OPENCV are)")
                        .arg(where, modelId >= 0 ? QString::number(modelId) : modelName));
    // The upper limit keeps the int conversions below in range.
    if (width <= 0 || height <= 0 || width > 1000000 || height > 1000000)
        return fail(QStringLiteral("%1: image size %2 x %3 is not sensible")
                        .arg(where)
                        .arg(width)
                        .arg(height));
    // Checked before anything is stored, so a duplicate leaves the earlier lens in place.
    if (_lensOfId.count(id))
        return fail(QStringLiteral("%1: camera id %2 is used twice").arg(where).arg(id));
    Lens l;
    l.model = m->model;
    l.width = int(width);
    l.height = int(height);
    // Models with a single focal length use p[0] for both fx and fy. For example, SIMPLE_RADIAL "f
    // cx cy k" gives fx = fy = f, then cx, cy and k1 = k.
    switch (m->model) {
    case LensModel::SimplePinhole:
    case LensModel::SimpleRadial:
    case LensModel::Radial:
        l.fx = l.fy = p[0];
        l.cx = p[1];
        l.cy = p[2];
        if (m->model != LensModel::SimplePinhole)
            l.k1 = p[3];
        if (m->model == LensModel::Radial)
            l.k2 = p[4];
        break;
    case LensModel::Pinhole:
    case LensModel::OpenCV:
        l.fx = p[0];
        l.fy = p[1];
        l.cx = p[2];
        l.cy = p[3];
        if (m->model == LensModel::OpenCV) {
            l.k1 = p[4];
            l.k2 = p[5];
            l.p1 = p[6];
            l.p2 = p[7];
        }
        break;
    case LensModel::InverseRadial:
        break;
    }
    // Written as !(x > 0) so that NaN focal lengths are rejected too, not only zero and negative
    // ones.
    if (!(l.fx > 0) || !(l.fy > 0))
        return fail(QStringLiteral("%1: focal length must be positive").arg(where));
    // The index is taken before push_back, so it is the position of the new lens.
    _lensOfId[id] = int(_r.lenses.size());
    _r.lenses.push_back(l);
    return true;
}

bool ColmapReader::readCameras(const QByteArray& bytes, bool binary, const QString& file)
{
    if (!_error.isEmpty())
        return false;
    _r.format = binary ? QStringLiteral("COLMAP binary") : QStringLiteral("COLMAP text");
    if (binary) {
        Binary b(bytes);
        uint64_t n = 0;
        if (!b.get(&n))
            return fail(QStringLiteral("%1: truncated before the number of cameras").arg(file));
        // The smallest record: id, model, width, height and three parameters.
        if (n > b.left() / (4 + 4 + 8 + 8 + 3 * 8))
            return fail(QStringLiteral("%1: %2 cameras cannot fit in the file").arg(file).arg(n));
        // Here n is at most left / 48, the size of the smallest record. For example, 100 bytes
        // left allow at most 2 cameras, so a huge count fails before the loop instead of making it
        // run.
        for (uint64_t i = 0; i < n; ++i) {
            const QString where = QStringLiteral("%1 record %2").arg(file).arg(i);
            uint32_t id = 0;
            int32_t model = 0;
            uint64_t w = 0, h = 0;
            if (!b.get(&id) || !b.get(&model) || !b.get(&w) || !b.get(&h))
                return fail(QStringLiteral("%1: truncated").arg(where));
            // An unknown model id has no known record length, so reading cannot go on. addLens is
            // called only to produce the unsupported-model message, with a dummy 1 x 1 size so
            // that the size check does not fire first.
            const int count = colmapParameterCountOfId(model);
            if (count < 0)
                return addLens(id, model, QString(), 1, 1, {}, where);
            std::vector<double> p(static_cast<size_t>(count));
            for (double& v : p)
                if (!b.get(&v))
                    return fail(QStringLiteral("%1: truncated").arg(where));
            if (!std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); }))
                return fail(QStringLiteral("%1: a parameter is not finite").arg(where));
            // Sizes are clamped to 2^30 before the signed conversion so that a huge uint64 cannot
            // turn negative; addLens then rejects anything above 1000000.
            if (!addLens(id, model, QString(), int64_t(std::min<uint64_t>(w, 1u << 30)),
                         int64_t(std::min<uint64_t>(h, 1u << 30)), p, where))
                return false;
        }
        // Leftover bytes mean the count and the records disagree, so the whole file is rejected
        // rather than partly used.
        if (b.left())
            return fail(
                QStringLiteral("%1: %2 bytes after the last camera").arg(file).arg(b.left()));
        return true;
    }
    // In text form each non-comment line is "id MODEL width height params...". Each line is copied
    // into its own TextScan so that parsing cannot run on into the next line.
    TextScan s(bytes, file);
    std::string_view line;
    while (s.line(&line)) {
        if (line.empty() || line.front() == '#')
            continue;
        const QByteArray copy(line.data(), qsizetype(line.size()));
        TextScan f(copy, file);
        const int lineNo = s.lineNumber();
        auto lineFail = [&](const QString& m) {
            return fail(QStringLiteral("%1 line %2: %3").arg(file).arg(lineNo).arg(m));
        };
        int64_t id = 0, w = 0, h = 0;
        // TextScan's message carries its own prefix. section(": ", -1) keeps only the text after
        // the last ": " so that lineFail adds the file and line number once.
        if (!f.integer(&id, "camera id"))
            return lineFail(f.error().section(QLatin1String(": "), -1));
        const QString model = text(f.token());
        if (!f.integer(&w, "width") || !f.integer(&h, "height"))
            return lineFail(f.error().section(QLatin1String(": "), -1));
        // As in the binary branch, an unknown name only produces the unsupported-model error.
        const int count = colmapParameterCount(model);
        if (count < 0)
            return addLens(id, -1, model, 1, 1, {},
                           QStringLiteral("%1 line %2").arg(file).arg(lineNo));
        std::vector<double> p(static_cast<size_t>(count));
        for (double& v : p)
            if (!f.number(&v, "camera parameter"))
                return lineFail(f.error().section(QLatin1String(": "), -1));
        // Too few parameters already fail inside the loop above; this catches extra ones, such as
        // a PINHOLE line with five values.
        if (!f.atLineEnd())
            return lineFail(
                QStringLiteral("more than %1 parameters for a %2 camera").arg(count).arg(model));
        if (!addLens(id, -1, model, w, h, p, QStringLiteral("%1 line %2").arg(file).arg(lineNo)))
            return false;
    }
    return true;
}

// Needs the cameras read first, because each image's camera id must already be in _lensOfId. For
// every image four parallel entries are pushed: the Image in _r.images, its location in
// _imageWhere, its observations' point ids in _pointIds and its total 2D point count in
// _pointCount. They stay index-aligned until finish().
bool ColmapReader::readImages(const QByteArray& bytes, bool binary, const QString& file)
{
    if (!_error.isEmpty())
        return false;
    _imagesFile = file;
    auto addImage = [&](int64_t id, const double q[4], const double t[3], int64_t cameraId,
                        const QString& name, const QString& where) {
        if (_imageOfId.count(id))
            return fail(QStringLiteral("%1: image id %2 is used twice").arg(where).arg(id));
        const auto lens = _lensOfId.find(cameraId);
        if (lens == _lensOfId.end())
            return fail(QStringLiteral("%1: camera id %2 points nowhere").arg(where).arg(cameraId));
        // Checked here because the name is later joined to the images folder and to the dataset's
        // photos folder.
        if (!isSafeImageName(name))
            return fail(QStringLiteral("%1: image name \"%2\" is not a relative path inside the "
                                       "images folder")
                            .arg(where, name));
        Image im;
        im.name = name;
        im.lens = lens->second;
        im.R = rotationFromQuaternion(q[0], q[1], q[2], q[3]);
        im.t = {t[0], t[1], t[2]};
        _imageOfId[id] = int(_r.images.size());
        _r.images.push_back(std::move(im));
        _imageWhere.push_back(where);
        _pointIds.emplace_back();
        _pointCount.push_back(0);
        return true;
    };
    auto finite = [](const double* v, int n) {
        return std::all_of(v, v + n, [](double x) { return std::isfinite(x); });
    };

    if (binary) {
        Binary b(bytes);
        uint64_t n = 0;
        if (!b.get(&n))
            return fail(QStringLiteral("%1: truncated before the number of images").arg(file));
        // The smallest image record is 73 bytes: the id, seven pose doubles, the camera id, the
        // terminator of an empty name and the point count. For example, 146 bytes left allow at
        // most 2 images.
        if (n > b.left() / (4 + 7 * 8 + 4 + 1 + 8))
            return fail(QStringLiteral("%1: %2 images cannot fit in the file").arg(file).arg(n));
        for (uint64_t i = 0; i < n; ++i) {
            const QString where = QStringLiteral("%1 record %2").arg(file).arg(i);
            uint32_t id = 0, cam = 0;
            double q[4], t[3];
            QString name;
            bool ok = b.get(&id);
            for (double& v : q)
                ok = ok && b.get(&v);
            for (double& v : t)
                ok = ok && b.get(&v);
            ok = ok && b.get(&cam) && b.string(&name);
            uint64_t count = 0;
            ok = ok && b.get(&count);
            if (!ok)
                return fail(QStringLiteral("%1: truncated").arg(where));
            if (!finite(q, 4) || !finite(t, 3))
                return fail(QStringLiteral("%1: a pose value is not finite").arg(where));
            // Each 2D point takes 24 bytes (x, y and the 3D id). After this check, the unchecked
            // get calls in the loop below cannot run out of data.
            if (count > b.left() / 24)
                return fail(
                    QStringLiteral("%1: %2 points cannot fit in the file").arg(where).arg(count));
            if (!addImage(id, q, t, cam, name, where))
                return false;
            Image& im = _r.images.back();
            // _pointCount counts every 2D point, including those with id -1 that are not kept,
            // because track indices in points3D refer to positions in the full list.
            _pointCount.back() = count;
            for (uint64_t k = 0; k < count; ++k) {
                double x = 0, y = 0;
                int64_t pid = 0;
                b.get(&x);
                b.get(&y);
                b.get(&pid);
                // Points with id -1 have no 3D point and are dropped, so observation k need not be
                // 2D point k of the file.
                if (pid == -1)
                    continue;
                if (!std::isfinite(x) || !std::isfinite(y))
                    return fail(QStringLiteral("%1: point %2 is not finite").arg(where).arg(k));
                // The point index stays -1 until finish() resolves the id. That id is pushed to
                // _pointIds in the same step, so both lists stay aligned.
                im.observations.push_back({x, y, -1});
                _pointIds.back().push_back(pid);
            }
        }
        if (b.left())
            return fail(
                QStringLiteral("%1: %2 bytes after the last image").arg(file).arg(b.left()));
        return true;
    }

    // In text form each image takes two lines: the header "id qw qx qy qz tx ty tz camera_id
    // name", then its points as repeated "x y point3D_id" triples.
    TextScan s(bytes, file);
    std::string_view line;
    while (s.line(&line)) {
        if (line.empty() || line.front() == '#')
            continue;
        const int lineNo = s.lineNumber();
        const QString where = QStringLiteral("%1 line %2").arg(file).arg(lineNo);
        const QByteArray copy(line.data(), qsizetype(line.size()));
        TextScan f(copy, file);
        int64_t id = 0, cam = 0;
        double q[4], t[3];
        bool ok = f.integer(&id, "image id");
        for (double& v : q)
            ok = ok && f.number(&v, "quaternion");
        for (double& v : t)
            ok = ok && f.number(&v, "translation");
        ok = ok && f.integer(&cam, "camera id");
        if (!ok)
            return fail(
                QStringLiteral("%1: %2").arg(where, f.error().section(QLatin1String(": "), -1)));
        // The name is the whole rest of the line, so names that contain spaces are kept.
        const std::string_view rest = f.restOfLine();
        if (!addImage(id, q, t, cam, QString::fromUtf8(rest.data(), qsizetype(rest.size())), where))
            return false;
        // The points line follows directly and may be empty.
        std::string_view pts;
        // The points line is read directly, without skipping empty or comment lines, so an empty
        // points line still belongs to this image.
        if (!s.line(&pts))
            return fail(QStringLiteral("%1 line %2: the image's line of points is missing")
                            .arg(file)
                            .arg(lineNo + 1));
        // lineNumber() now refers to the points line.
        const QString ptsWhere = QStringLiteral("%1 line %2").arg(file).arg(s.lineNumber());
        const QByteArray pcopy(pts.data(), qsizetype(pts.size()));
        TextScan p(pcopy, file);
        Image& im = _r.images.back();
        uint64_t count = 0;
        while (!p.atLineEnd()) {
            double x = 0, y = 0;
            int64_t pid = 0;
            if (!p.number(&x, "x") || !p.number(&y, "y") || !p.integer(&pid, "point 3D id"))
                return fail(QStringLiteral("%1: %2").arg(
                    ptsWhere, p.error().section(QLatin1String(": "), -1)));
            ++count;
            if (pid == -1)
                continue;
            im.observations.push_back({x, y, -1});
            _pointIds.back().push_back(pid);
        }
        _pointCount.back() = count;
    }
    return true;
}

// Needs the images read first, because each track entry must name a known image and an index below
// that image's _pointCount.
bool ColmapReader::readPoints(const QByteArray& bytes, bool binary, const QString& file)
{
    if (!_error.isEmpty())
        return false;
    auto addPoint = [&](int64_t id, const double xyz[3], const int64_t rgb[3], double error,
                        const std::vector<std::pair<int64_t, int64_t>>& track,
                        const QString& where) {
        if (_pointOfId.count(id))
            return fail(QStringLiteral("%1: point id %2 is used twice").arg(where).arg(id));
        for (int i = 0; i < 3; ++i)
            if (!std::isfinite(xyz[i]))
                return fail(QStringLiteral("%1: a coordinate is not finite").arg(where));
        for (int i = 0; i < 3; ++i)
            if (rgb[i] < 0 || rgb[i] > 255)
                return fail(
                    QStringLiteral("%1: colour %2 is outside 0 .. 255").arg(where).arg(rgb[i]));
        for (const auto& [image, index] : track) {
            const auto it = _imageOfId.find(image);
            if (it == _imageOfId.end())
                return fail(QStringLiteral("%1: image id %2 points nowhere").arg(where).arg(image));
            // For example, an image with 120 2D points accepts indices 0 to 119, and 120 fails.
            if (index < 0 || uint64_t(index) >= _pointCount[size_t(it->second)])
                return fail(QStringLiteral("%1: point index %2 is outside image %3's %4 points")
                                .arg(where)
                                .arg(index)
                                .arg(image)
                                .arg(_pointCount[size_t(it->second)]));
        }
        Point p;
        p.xyz = {xyz[0], xyz[1], xyz[2]};
        p.rgb = {uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2])};
        // A non-finite error is stored as -1 instead of being rejected.
        p.error = std::isfinite(error) ? error : -1;
        _pointOfId[id] = int(_r.points.size());
        _r.points.push_back(p);
        return true;
    };

    // Reused for every point and cleared before each track, so it is not reallocated each time.
    std::vector<std::pair<int64_t, int64_t>> track;
    if (binary) {
        Binary b(bytes);
        uint64_t n = 0;
        if (!b.get(&n))
            return fail(QStringLiteral("%1: truncated before the number of points").arg(file));
        // The smallest point record is 51 bytes: the id, three coordinates, three colour bytes,
        // the error and the track length.
        if (n > b.left() / (8 + 24 + 3 + 8 + 8))
            return fail(QStringLiteral("%1: %2 points cannot fit in the file").arg(file).arg(n));
        for (uint64_t i = 0; i < n; ++i) {
            const QString where = QStringLiteral("%1 record %2").arg(file).arg(i);
            uint64_t id = 0, len = 0;
            double xyz[3], error = 0;
            uint8_t c[3];
            bool ok = b.get(&id);
            for (double& v : xyz)
                ok = ok && b.get(&v);
            for (uint8_t& v : c)
                ok = ok && b.get(&v);
            ok = ok && b.get(&error) && b.get(&len);
            if (!ok)
                return fail(QStringLiteral("%1: truncated").arg(where));
            // Each track element is 8 bytes (image id and index, both uint32), so after this check
            // the unchecked reads below always succeed.
            if (len > b.left() / 8)
                return fail(
                    QStringLiteral("%1: a track of %2 cannot fit in the file").arg(where).arg(len));
            track.clear();
            for (uint64_t k = 0; k < len; ++k) {
                uint32_t image = 0, index = 0;
                b.get(&image);
                b.get(&index);
                track.emplace_back(image, index);
            }
            // Binary colours are uint8 and always pass addPoint's 0 .. 255 check. They are widened
            // so that the text and binary paths share addPoint.
            const int64_t rgb[3] = {c[0], c[1], c[2]};
            if (!addPoint(int64_t(id), xyz, rgb, error, track, where))
                return false;
        }
        if (b.left())
            return fail(
                QStringLiteral("%1: %2 bytes after the last point").arg(file).arg(b.left()));
        return true;
    }
    TextScan s(bytes, file);
    std::string_view line;
    while (s.line(&line)) {
        if (line.empty() || line.front() == '#')
            continue;
        const QString where = QStringLiteral("%1 line %2").arg(file).arg(s.lineNumber());
        const QByteArray copy(line.data(), qsizetype(line.size()));
        TextScan f(copy, file);
        int64_t id = 0, rgb[3];
        double xyz[3], error = 0;
        bool ok = f.integer(&id, "point id");
        for (double& v : xyz)
            ok = ok && f.number(&v, "coordinate");
        for (int64_t& v : rgb)
            ok = ok && f.integer(&v, "colour");
        ok = ok && f.number(&error, "error");
        track.clear();
        // The track is the rest of the line as pairs of image id and point index; an odd number of
        // values fails on the missing index.
        while (ok && !f.atLineEnd()) {
            int64_t image = 0, index = 0;
            ok = f.integer(&image, "image id") && f.integer(&index, "point index");
            track.emplace_back(image, index);
        }
        if (!ok)
            return fail(
                QStringLiteral("%1: %2").arg(where, f.error().section(QLatin1String(": "), -1)));
        if (!addPoint(id, xyz, rgb, error, track, where))
            return false;
    }
    return true;
}

bool ColmapReader::finish()
{
    if (!_error.isEmpty())
        return false;
    for (size_t i = 0; i < _r.images.size(); ++i) {
        Image& im = _r.images[i];
        for (size_t k = 0; k < im.observations.size(); ++k) {
            const auto it = _pointOfId.find(_pointIds[i][k]);
            if (it == _pointOfId.end())
                return fail(QStringLiteral("%1: point 3D id %2 points nowhere")
                                .arg(_imageWhere[i])
                                .arg(_pointIds[i][k]));
            im.observations[k].point = it->second;
        }
    }
    // stable_sort keeps images with equal names in read order.
    std::stable_sort(_r.images.begin(), _r.images.end(),
                     [](const Image& a, const Image& b) { return a.name < b.name; });
    return true;
}

bool readColmapFolder(const QString& folder, Reconstruction* out, QString* error)
{
    const QDir dir(folder);
    // The format is decided by cameras.bin alone, so a folder that has cameras.bin must also hold
    // images.bin and points3D.bin.
    const bool binary = dir.exists(QStringLiteral("cameras.bin"));
    const char* suffix = binary ? ".bin" : ".txt";
    ColmapReader reader;
    // This order is required: images refer to camera ids, and points refer to image ids and point
    // counts.
    for (const char* part : {"cameras", "images", "points3D"}) {
        const QString path = dir.filePath(QLatin1String(part) + QLatin1String(suffix));
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("%1: cannot open: %2").arg(path, f.errorString());
            return false;
        }
        const QByteArray bytes = f.readAll();
        bool ok = false;
        // Dispatches on the first letter, which differs for the three names.
        if (part[0] == 'c')
            ok = reader.readCameras(bytes, binary, path);
        else if (part[0] == 'i')
            ok = reader.readImages(bytes, binary, path);
        else
            ok = reader.readPoints(bytes, binary, path);
        if (!ok) {
            *error = reader.error();
            return false;
        }
    }
    if (!reader.finish()) {
        *error = reader.error();
        return false;
    }
    *out = std::move(reader.result());
    return true;
}

} // namespace vistrel::sfm
