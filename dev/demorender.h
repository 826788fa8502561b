// CPU renderer of the demo's photographs: rasterises the scene mesh through a
// photo camera with the viewer's own camera maths, then shades every sample
// with the fine procedural surface, sun light with shadows and sky light.
// Single-threaded and deterministic.
#pragma once

#include "core/tarnelcamera.h"
#include "demoscene.h"

#include <QImage>

namespace demo {

// Depth of the scene as seen from the sun, for shadows. Orthographic along
// the sun direction, covering the whole mesh.
class ShadowMap
{
public:
    ShadowMap(const Mesh& mesh, Vec3 sunDir, int size);
    // Fraction of sunlight reaching p (0 in shadow, 1 lit), softened over a
    // few map texels.
    float light(Vec3 p) const;

private:
    float depthAt(int x, int y) const;

    int _size;
    Vec3 _a, _b, _dir; // map axes and the direction towards the sun
    float _minA = 0, _minB = 0, _scale = 1;
    std::vector<float> _depth; // largest sunward depth per texel
};

struct Photo
{
    QImage image; // ViewportPx, RGB888
    // Depth in front of the camera of the nearest surface seen in the middle
    // third of the picture (both ways); 0 when that part shows only sky.
    float nearestCentral;
};

// camera must be valid with an even viewport (principal point at the
// centre). supersample >= 1 samples per pixel side.
Photo renderPhoto(const Mesh& mesh, const ShadowMap& shadow, const TarnelCamera& camera,
                  int supersample);

} // namespace demo
