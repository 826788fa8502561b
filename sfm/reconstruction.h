// A sparse photogrammetry reconstruction as the readers deliver it, in one
// convention for every input format, and its conversion to the viewer's
// cameras.
//
// Convention: world-to-camera rotation R and translation t (a world point X is
// at R X + t in camera coordinates), the camera looking down +z with +y down
// the image; pixel coordinates with (0, 0) at the top-left corner of the
// top-left pixel, so that its centre is (0.5, 0.5).
#pragma once

#include "core/tarnelcamera.h"

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <vector>

namespace vistrel::sfm {

enum class LensModel
{
    SimplePinhole, // f, cx, cy
    Pinhole,       // fx, fy, cx, cy
    SimpleRadial,  // f, cx, cy, k1: distorted = n (1 + k1 r^2)
    Radial,        // f, cx, cy, k1, k2: distorted = n (1 + k1 r^2 + k2 r^4)
    OpenCV,        // fx, fy, cx, cy, k1, k2, p1, p2 (radial and tangential)
    // VisualSFM's model: the *undistorted* normalised point is the measured
    // (distorted) one times (1 + k1 r_d^2).
    InverseRadial,
};

// Name of the model as COLMAP writes it ("SIMPLE_RADIAL"), or "NVM_RADIAL".
const char* lensModelName(LensModel m);

struct Lens
{
    LensModel model = LensModel::SimplePinhole;
    int width = 0, height = 0; // pixels; 0 until known (Bundler, NVM)
    double fx = 0, fy = 0, cx = 0, cy = 0;
    double k1 = 0, k2 = 0, p1 = 0, p2 = 0;

    bool hasDistortion() const { return k1 != 0 || k2 != 0 || p1 != 0 || p2 != 0; }
    // Normalised image coordinates (x / z, y / z) of a ray, to where the lens
    // puts it, and back. The inverse that has no closed form is found by
    // Newton iteration; false (out unchanged) where it does not converge,
    // which happens only far outside any real image.
    bool distort(double x, double y, double* dx, double* dy) const;
    bool undistort(double dx, double dy, double* x, double* y) const;
};

struct Observation
{
    double x = 0, y = 0; // pixel, see the convention above
    int point = -1;      // index into Reconstruction::points, -1 for none
};

struct Image
{
    QString name; // relative to the images folder, '/' separated
    int lens = 0; // index into Reconstruction::lenses
    std::array<double, 9> R{1, 0, 0, 0, 1, 0, 0, 0, 1}; // row-major
    std::array<double, 3> t{0, 0, 0};
    std::vector<Observation> observations;

    std::array<double, 3> centre() const; // -R^T t
};

struct Point
{
    std::array<double, 3> xyz{0, 0, 0};
    std::array<uint8_t, 3> rgb{0, 0, 0};
    double error = -1; // mean reprojection error in pixels, -1 when unknown
};

struct Reconstruction
{
    QString format; // "COLMAP text", "COLMAP binary", "Bundler", "NVM"
    std::vector<Lens> lenses;
    std::vector<Image> images; // registered images only
    std::vector<Point> points;
    // Bundler and NVM leave image sizes open and measure observations from
    // the image centre; setImageSize() settles both per image.
    bool centredObservations = false;
    // Names of images the input lists but did not register.
    QStringList unregistered;

    // Sets the size of image i (its own lens; Bundler and NVM give each image
    // one) with the principal point in the centre, and moves its observations
    // to pixel coordinates. Only for centredObservations inputs.
    void setImageSize(int i, int width, int height);
};

// Image names become paths below the images folder and the dataset folder:
// a relative path with '/' separators and no empty, "." or ".." part.
bool isSafeImageName(const QString& name);

// Rotation matrix (row-major) of a unit quaternion (w, x, y, z); the
// quaternion is normalised first. Identity for a zero quaternion.
std::array<double, 9> rotationFromQuaternion(double w, double x, double y, double z);

// The viewer's camera of an image whose photo is a pinhole with principal
// point (cx, cy) (the lens's, or the one the undistorted photo was resampled
// to): "RotationMatrix" = diag(1, -1, -1) R, viewpoint = -R^T t, "FocalMm" = fx
// with "PixelSizeMm" (1, fx / fy), "CenterPx" = (W - cx, H - cy) rounded to
// whole pixels, "LensDistortion" 0 0.
TarnelCamera viewerCamera(const Image& image, const Lens& lens, double cx, double cy);

// The principal point an undistorted photo is resampled to: the lens's,
// moved by less than half a pixel so that "CenterPx" needs no rounding.
void wholePixelCentre(const Lens& lens, double* cx, double* cy);

// Camera-space depth (along the optical axis) of a world point.
double depthOf(const Image& image, const std::array<double, 3>& p);

} // namespace vistrel::sfm
