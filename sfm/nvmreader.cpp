// NVM v3 reader.
#include "nvmreader.h"

#include "textscan.h"

#include <algorithm>

namespace vistrel::sfm {

bool readNvm(const QByteArray& bytes, const QString& name, Reconstruction* result, QString* error)
{
    TextScan s(bytes, name);
    // Records the message at the scanner's current position and copies its text out, so a check
    // can end with `return failed(...)`. Where `s.integer` or `s.number` fail, the scanner already
    // holds its own error, and only the copy is made.
    auto failed = [&](const QString& message) {
        s.fail(message);
        *error = s.error();
        return false;
    };
    const std::string_view magic = s.token();
    if (magic != "NVM_V3")
        return failed(QStringLiteral("not an NVM v3 file"));
    // A calibration on the header line ("FixedK fx cx fy cy") moves the
    // principal point away from the centre, which this reader does not
    // follow; refuse rather than misplace every photo.
    if (!s.atLineEnd())
        return failed(
            QStringLiteral("the header \"%1\" is not supported (plain NVM_V3 is)").arg([&] {
                const std::string_view h = s.restOfLine();
                return QString::fromUtf8(h.data(), qsizetype(std::min<size_t>(h.size(), 60)));
            }()));

    Reconstruction r;
    r.format = QStringLiteral("NVM");
    // The measurements below stay relative to the image centre until `setImageSize` adds the
    // principal point, once each photo's size is known.
    r.centredObservations = true;
    int64_t cameras = 0;
    if (!s.integer(&cameras, "number of cameras")) {
        *error = s.error();
        return false;
    }
    if (cameras <= 0)
        return failed(QStringLiteral("the first model has no camera"));
    // Each camera entry is a name, then ten numbers: the focal length, the quaternion w x y z, the
    // camera centre x y z, the distortion coefficient, and a trailing 0.
    for (int64_t c = 0; c < cameras; ++c) {
        const std::string_view file = s.token();
        if (file.empty())
            return failed(QStringLiteral("missing image name of camera %1").arg(c));
        QString imageName = QString::fromUtf8(file.data(), qsizetype(file.size()));
        // The leading "./" is dropped because `isSafeImageName` rejects a "." part: "./a.jpg"
        // becomes "a.jpg".
        if (imageName.startsWith(QLatin1String("./")))
            imageName = imageName.mid(2);
        if (!isSafeImageName(imageName))
            return failed(QStringLiteral("image name \"%1\" is not a relative path inside the "
                                         "images folder")
                              .arg(imageName.left(60)));
        double v[10];
        static const char* const what[10] = {
            "focal length",  "quaternion",    "quaternion",    "quaternion", "quaternion",
            "camera centre", "camera centre", "camera centre", "distortion", "trailing 0"};
        for (int i = 0; i < 10; ++i)
            if (!s.number(&v[i], what[i])) {
                *error = s.error();
                return false;
            }
        // Written as `!(v > 0)` so that a NaN focal length is refused as well as zero or negative
        // ones.
        if (!(v[0] > 0))
            return failed(QStringLiteral("camera %1 has a focal length of %2").arg(c).arg(v[0]));
        Lens l;
        // Each camera gets a lens of its own, with `fy` equal to `fx`. The lens's `cx` and `cy`
        // stay 0 until `setImageSize`. A zero coefficient means no distortion.
        l.model = v[8] != 0 ? LensModel::InverseRadial : LensModel::SimplePinhole;
        l.fx = l.fy = v[0];
        l.k1 = v[8];
        Image im;
        im.name = imageName;
        // This is the index the lens pushed below will take.
        im.lens = int(r.lenses.size());
        im.R = rotationFromQuaternion(v[1], v[2], v[3], v[4]);
        const auto& R = im.R;
        // The file gives the centre C, and R C + t = 0, so t = -R C. With R the identity and C =
        // (1, 2, 3), t is (-1, -2, -3).
        for (int row = 0; row < 3; ++row)
            im.t[size_t(row)] = -(R[size_t(3 * row)] * v[5] + R[size_t(3 * row + 1)] * v[6] +
                                  R[size_t(3 * row + 2)] * v[7]);
        r.lenses.push_back(l);
        r.images.push_back(std::move(im));
    }

    int64_t points = 0;
    if (!s.integer(&points, "number of points")) {
        *error = s.error();
        return false;
    }
    if (points < 0)
        return failed(QStringLiteral("negative number of points"));
    // Each point is x y z, then r g b, then a measurement count, and for each measurement an image
    // index, a feature index (read and then dropped), and x y.
    for (int64_t p = 0; p < points; ++p) {
        Point pt;
        int64_t rgb[3], views = 0;
        bool ok = s.number(&pt.xyz[0], "coordinate") && s.number(&pt.xyz[1], "coordinate") &&
                  s.number(&pt.xyz[2], "coordinate");
        // The `&&` chain stops reading at the first failure, so the scanner's error names that
        // token.
        for (int64_t& c : rgb)
            ok = ok && s.integer(&c, "colour");
        ok = ok && s.integer(&views, "number of measurements");
        if (!ok) {
            *error = s.error();
            return false;
        }
        for (int64_t c : rgb)
            if (c < 0 || c > 255)
                return failed(QStringLiteral("colour %1 is outside 0 .. 255").arg(c));
        if (views < 0)
            return failed(QStringLiteral("negative number of measurements"));
        // The narrowing cast to `uint8_t` comes only after the 0..255 check above.
        pt.rgb = {uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2])};
        // The position this point takes when it is pushed below; its observations refer to it
        // before that push.
        const int index = int(r.points.size());
        for (int64_t k = 0; k < views; ++k) {
            int64_t image = 0, feature = 0;
            double x = 0, y = 0;
            if (!s.integer(&image, "image index") || !s.integer(&feature, "feature index") ||
                !s.number(&x, "x") || !s.number(&y, "y")) {
                *error = s.error();
                return false;
            }
            // Image indexes count cameras in file order. The images are sorted by name only after
            // every point has been read, so indexing `r.images` here still matches the file.
            if (image < 0 || image >= cameras)
                return failed(QStringLiteral("image index %1 points nowhere").arg(image));
            r.images[size_t(image)].observations.push_back({x, y, index});
        }
        r.points.push_back(pt);
    }
    // Later models, if any, are not read.
    std::stable_sort(r.images.begin(), r.images.end(),
                     [](const Image& a, const Image& b) { return a.name < b.name; });
    *result = std::move(r);
    // `*result` is replaced only on this path, with the images sorted by name; every failure
    // leaves it as it was.
    return true;
}

} // namespace vistrel::sfm
