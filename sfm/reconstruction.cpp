// Lens models and the conversion to the viewer's camera convention.
#include "reconstruction.h"

#include <QStringList>
#include <cmath>

namespace vistrel::sfm {

const char* lensModelName(LensModel m)
{
    switch (m) {
    case LensModel::SimplePinhole:
        return "SIMPLE_PINHOLE";
    case LensModel::Pinhole:
        return "PINHOLE";
    case LensModel::SimpleRadial:
        return "SIMPLE_RADIAL";
    case LensModel::Radial:
        return "RADIAL";
    case LensModel::OpenCV:
        return "OPENCV";
    case LensModel::InverseRadial:
        return "NVM_RADIAL";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

namespace {

// The explicit direction of a model: undistorted -> distorted for the COLMAP
// models, distorted -> undistorted for the inverse radial one.
void forward(const Lens& l, double x, double y, double* ox, double* oy)
{
    // For the COLMAP models, r² is that of the undistorted point; for the inverse radial model, it
    // is that of the measured one. Example: for `SimpleRadial` with k1 = 0.1 and (x, y) = (1, 0),
    // r² = 1 and radial = 1.1, giving (1.1, 0).
    const double r2 = x * x + y * y;
    double radial = 1;
    double tx = 0, ty = 0;
    switch (l.model) {
    case LensModel::SimplePinhole:
    case LensModel::Pinhole:
        break;
    case LensModel::SimpleRadial:
    case LensModel::InverseRadial:
        radial = 1 + l.k1 * r2;
        break;
    case LensModel::Radial:
        radial = 1 + l.k1 * r2 + l.k2 * r2 * r2;
        break;
    case LensModel::OpenCV:
        radial = 1 + l.k1 * r2 + l.k2 * r2 * r2;
        tx = 2 * l.p1 * x * y + l.p2 * (r2 + 2 * x * x);
        ty = l.p1 * (r2 + 2 * y * y) + 2 * l.p2 * x * y;
        break;
    }
    *ox = x * radial + tx;
    *oy = y * radial + ty;
}

// Solves forward(l, x, y) = (tx, ty) for (x, y) by Newton's method with a
// numerical Jacobian, starting from the target itself.
bool invert(const Lens& l, double tx, double ty, double* ox, double* oy)
{
    double x = tx, y = ty;
    for (int it = 0; it < 100; ++it) {
        double fx, fy;
        forward(l, x, y, &fx, &fy);
        const double ex = fx - tx, ey = fy - ty;
        if (!std::isfinite(ex) || !std::isfinite(ey))
            return false;
        if (std::abs(ex) < 1e-14 && std::abs(ey) < 1e-14)
            break;
        // The step grows with the coordinates, so the perturbation is not lost to rounding far
        // from the centre.
        const double h = 1e-7 * std::max(1.0, std::abs(x) + std::abs(y));
        double ax, ay, bx, by;
        forward(l, x + h, y, &ax, &ay);
        forward(l, x, y + h, &bx, &by);
        const double j00 = (ax - fx) / h, j10 = (ay - fy) / h;
        const double j01 = (bx - fx) / h, j11 = (by - fy) / h;
        // Cramer's rule on the 2×2 Jacobian; a near-singular one gives no step, and the inversion
        // fails.
        const double det = j00 * j11 - j01 * j10;
        if (!(std::abs(det) > 1e-12))
            return false;
        // Newton update: (x, y) -= J⁻¹ (ex, ey).
        x -= (j11 * ex - j01 * ey) / det;
        y -= (-j10 * ex + j00 * ey) / det;
    }
    // After the loop, whether it exited early or used all 100 steps, the residual must be under
    // 1e-9. The outputs are written only when it is.
    double fx, fy;
    forward(l, x, y, &fx, &fy);
    if (!(std::abs(fx - tx) < 1e-9 && std::abs(fy - ty) < 1e-9))
        return false;
    *ox = x;
    *oy = y;
    return true;
}

} // namespace

// The COLMAP models distort in closed form; the inverse radial model gives only the other
// direction, so here it is inverted numerically. `undistort` mirrors this.
bool Lens::distort(double x, double y, double* dx, double* dy) const
{
    if (model == LensModel::InverseRadial)
        return invert(*this, x, y, dx, dy);
    forward(*this, x, y, dx, dy);
    return std::isfinite(*dx) && std::isfinite(*dy);
}

bool Lens::undistort(double dx, double dy, double* x, double* y) const
{
    if (model == LensModel::InverseRadial) {
        forward(*this, dx, dy, x, y);
        return std::isfinite(*x) && std::isfinite(*y);
    }
    return invert(*this, dx, dy, x, y);
}

std::array<double, 3> Image::centre() const
{
    // -Rᵀ t, read from R's columns (R[0], R[3], R[6] is the first).
    return {-(R[0] * t[0] + R[3] * t[1] + R[6] * t[2]), -(R[1] * t[0] + R[4] * t[1] + R[7] * t[2]),
            -(R[2] * t[0] + R[5] * t[1] + R[8] * t[2])};
}

// Example: a 1000×750 photo gets cx = 500 and cy = 375, and an observation at (-10, 20) moves to
// (490, 395). Because each call shifts the observations again, it belongs once per image.
void Reconstruction::setImageSize(int i, int width, int height)
{
    Image& im = images[size_t(i)];
    Lens& l = lenses[size_t(im.lens)];
    l.width = width;
    l.height = height;
    l.cx = width / 2.0;
    l.cy = height / 2.0;
    for (Observation& o : im.observations) {
        o.x += l.cx;
        o.y += l.cy;
    }
}

bool isSafeImageName(const QString& name)
{
    // Refuses absolute paths, backslashes, drive-style colons and NUL characters.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.contains(QLatin1Char(':')) || name.contains(QChar(0)))
        return false;
    // Splitting on '/' turns "a//b", "a/" and similar into an empty part, which is refused.
    for (const QString& part : name.split(QLatin1Char('/')))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    return true;
}

std::array<double, 9> rotationFromQuaternion(double w, double x, double y, double z)
{
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    // A zero, NaN or infinite norm cannot normalise, so identity is returned.
    if (!(n > 0) || !std::isfinite(n))
        return {1, 0, 0, 0, 1, 0, 0, 0, 1};
    w /= n;
    x /= n;
    y /= n;
    z /= n;
    return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
            2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
            2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

TarnelCamera viewerCamera(const Image& image, const Lens& lens, double cx, double cy)
{
    TarnelCamera c;
    // The viewer's camera looks down -z with +y up: flip the second and third
    // camera axes.
    const double flip[3] = {1, -1, -1};
    // Row r is scaled by `flip[r]` and written with stride 4, into the top-left 3×3 of a row-major
    // 4×4 layout.
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col)
            c.rotation[size_t(4 * r + col)] = float(flip[r] * image.R[size_t(3 * r + col)]);
    const std::array<double, 3> centre = image.centre();
    c.viewpoint = {float(centre[0]), float(centre[1]), float(centre[2])};
    c.FocalMm = float(lens.fx);
    // Focal length is in pixel units with x pixels of size 1; fx = 1000 and fy = 800 give a y
    // pixel size of 1.25.
    c.PixelSizeMm = {1.f, float(lens.fx / lens.fy)};
    c.ViewportPx = {lens.width, lens.height};
    // The frustum measures the principal point from the right and the bottom
    // image edges.
    c.CenterPx = {float(std::round(lens.width - cx)), float(std::round(lens.height - cy))};
    return c;
}

void wholePixelCentre(const Lens& lens, double* cx, double* cy)
{
    *cx = lens.width - std::round(lens.width - lens.cx);
    *cy = lens.height - std::round(lens.height - lens.cy);
}

double depthOf(const Image& image, const std::array<double, 3>& p)
{
    const auto& R = image.R;
    // The third row of R X + t, i.e. camera-space z, which is positive in front of the camera
    // since it looks down +z.
    return R[6] * p[0] + R[7] * p[1] + R[8] * p[2] + image.t[2];
}

} // namespace vistrel::sfm
