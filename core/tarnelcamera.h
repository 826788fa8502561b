// One photograph's pinhole camera (or the start view of a dataset): intrinsics,
// orientation and viewpoint, and the view, pose and projection maths built on
// them. Plain C++; no GL context is needed.
#pragma once

#include "mat4.h"

#include <QString>
#include <array>
#include <optional>

struct TarnelCamera
{
    float FocalMm = 0;
    std::array<int, 2> ViewportPx{0, 0};
    std::array<float, 2> PixelSizeMm{0, 0};
    std::array<float, 2> CenterPx{0, 0};
    std::array<float, 2> distortionCenterPx{0, 0};
    std::array<float, 4> k{0, 0, 0, 0};
    int cameraType = 0;
    // Row i is the camera's i-th axis in world coordinates: maps world
    // directions to camera directions.
    vistrel::Mat4 rotation = vistrel::identityMatrix();
    std::array<float, 3> viewpoint{0, 0, 0};

    // The seven XML attributes, in the order in which readers check them.
    static const std::array<const char*, 7>& attributeNames();

    // Focal length, both viewport sides and both pixel sides are positive.
    // Only a valid camera has a frustum; everything that divides by these
    // values asks first.
    bool isValid() const;

    // rotation * T(-viewpoint): world point p goes to rotation * (p - viewpoint).
    vistrel::Mat4 viewMatrix() const;
    // T(viewpoint) * rotation^T: camera to world.
    vistrel::Mat4 poseMatrix() const;

    struct Frustum
    {
        double left, right, bottom, top, nearPlane, farPlane;
    };
    // The glFrustum arguments of the photograph (camera looking down -z).
    // Empty for an invalid camera.
    std::optional<Frustum> frustum(double nearPlane, double farPlane) const;
    // B * F * viewMatrix(), B = translate(0.5, 0.5, 0) * scale(0.5, -0.5, 1):
    // a world point, after division by w, lands on its photo texture
    // coordinates (s from left to right, t from top to bottom). Empty for an
    // invalid camera or nearPlane == farPlane.
    std::optional<vistrel::Mat4> projectionTextureMatrix(double nearPlane, double farPlane) const;
};
