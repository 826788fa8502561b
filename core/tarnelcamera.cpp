// Camera attributes and camera maths.
#include "tarnelcamera.h"

using namespace vistrel;

const std::array<const char*, 7>& TarnelCamera::attributeNames()
{
    static const std::array<const char*, 7> names{
        "TranslationVector", "RotationMatrix", "FocalMm",       "ViewportPx",
        "CenterPx",          "PixelSizeMm",    "LensDistortion"};
    return names;
}

bool TarnelCamera::isValid() const
{
    return FocalMm > 0 && ViewportPx[0] > 0 && ViewportPx[1] > 0 && PixelSizeMm[0] > 0 &&
           PixelSizeMm[1] > 0;
}

Mat4 TarnelCamera::viewMatrix() const
{
    return multiply(rotation, translationMatrix(-viewpoint[0], -viewpoint[1], -viewpoint[2]));
}

Mat4 TarnelCamera::poseMatrix() const
{
    return multiply(translationMatrix(viewpoint[0], viewpoint[1], viewpoint[2]),
                    transpose(rotation));
}

std::optional<TarnelCamera::Frustum> TarnelCamera::frustum(double n, double f) const
{
    if (!isValid())
        return std::nullopt;
    const double sx = double(PixelSizeMm[0]) * n / double(FocalMm);
    const double sy = double(PixelSizeMm[1]) * n / double(FocalMm);
    // The left bound comes from the principal point's distance to the right
    // edge and the right bound from its distance to the left edge: the stored
    // rotations are written for this convention.
    Frustum fr;
    fr.left = -(double(ViewportPx[0]) - double(CenterPx[0])) * sx;
    fr.right = double(CenterPx[0]) * sx;
    fr.bottom = -double(CenterPx[1]) * sy;
    fr.top = (double(ViewportPx[1]) - double(CenterPx[1])) * sy;
    fr.nearPlane = n;
    fr.farPlane = f;
    return fr;
}

std::optional<Mat4> TarnelCamera::projectionTextureMatrix(double n, double f) const
{
    const std::optional<Frustum> fr = frustum(n, f);
    // A valid camera has a frustum of positive width and height; an empty
    // depth range still has no matrix.
    if (!fr || n == f)
        return std::nullopt;
    const Mat4 bias = multiply(translationMatrix(0.5f, 0.5f, 0.f), scaleMatrix(0.5f, -0.5f, 1.f));
    const Mat4 proj = frustumMatrix(fr->left, fr->right, fr->bottom, fr->top, n, f);
    return multiply(multiply(bias, proj), viewMatrix());
}
