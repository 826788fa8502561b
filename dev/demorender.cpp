// The demo's photo renderer: z-buffer rasteriser, deferred shading.
#include "demorender.h"

#include <algorithm>
#include <cstdint>

namespace demo {

namespace {

constexpr Vec3 sunColour{3.1f, 2.95f, 2.65f};
constexpr Vec3 skyLight{0.42f, 0.52f, 0.70f};
constexpr Vec3 bounceLight{0.10f, 0.09f, 0.06f};
constexpr float exposure = 1.35f;
constexpr float hazeDistance = 700.f;

// Calls f(px, py, l0, l1, l2) for every pixel centre of the w x h raster
// inside the triangle (x[i], y[i]); l are its barycentric weights. With
// frontOnly, only triangles that are counter-clockwise when y points up
// (clockwise in raster rows counted downwards) are drawn.
template <class F>
void rasterise(const float* x, const float* y, int w, int h, bool frontOnly, F&& f)
{
    const float area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    if (area == 0 || (frontOnly && area > 0))
        return;
    const float minX = std::min({x[0], x[1], x[2]}), maxX = std::max({x[0], x[1], x[2]});
    const float minY = std::min({y[0], y[1], y[2]}), maxY = std::max({y[0], y[1], y[2]});
    if (maxX < 0 || maxY < 0 || minX > float(w) || minY > float(h))
        return;
    const int x0 = std::max(0, int(std::ceil(minX - 0.5f)));
    const int x1 = std::min(w - 1, int(std::floor(maxX - 0.5f)));
    const int y0 = std::max(0, int(std::ceil(minY - 0.5f)));
    const int y1 = std::min(h - 1, int(std::floor(maxY - 0.5f)));
    const float inv = 1.f / area;
    // A small tolerance: a pixel centre exactly on a shared edge belongs to
    // both triangles rather than to neither (the z-buffer settles it).
    const float tol = -1e-5f;
    for (int py = y0; py <= y1; ++py) {
        const float sy = float(py) + 0.5f;
        for (int px = x0; px <= x1; ++px) {
            const float sx = float(px) + 0.5f;
            const float l0 = ((x[2] - x[1]) * (sy - y[1]) - (y[2] - y[1]) * (sx - x[1])) * inv;
            const float l1 = ((x[0] - x[2]) * (sy - y[2]) - (y[0] - y[2]) * (sx - x[2])) * inv;
            const float l2 = 1.f - l0 - l1;
            if (l0 >= tol && l1 >= tol && l2 >= tol)
                f(px, py, l0, l1, l2);
        }
    }
}

float toneMap(float linear)
{
    const float v = 1.f - std::exp(-std::max(0.f, linear) * exposure);
    return std::pow(v, 1 / 2.2f);
}

Vec3 fromDisplay(Vec3 c)
{
    return {std::pow(c.x, 2.2f), std::pow(c.y, 2.2f), std::pow(c.z, 2.2f)};
}

// A vertex of a triangle clipped against the near plane: clip-space
// position (s, t, w of the projective texture matrix) and its weights on the
// original triangle's corners.
struct ClipVertex
{
    float s, t, w;
    float b[3];
};

struct GSample
{
    float invW = 0; // 0: nothing drawn (sky)
    int32_t triangle = -1;
    float b1 = 0, b2 = 0;
};

} // namespace

ShadowMap::ShadowMap(const Mesh& mesh, Vec3 sunDir, int size) : _size(size), _dir(sunDir)
{
    _a = normalize(cross(Vec3{0, 1, 0}, _dir));
    _b = cross(_dir, _a);
    float maxA = -1e30f, maxB = -1e30f;
    _minA = _minB = 1e30f;
    for (const Vec3& p : mesh.positions) {
        _minA = std::min(_minA, dot(p, _a));
        _minB = std::min(_minB, dot(p, _b));
        maxA = std::max(maxA, dot(p, _a));
        maxB = std::max(maxB, dot(p, _b));
    }
    _minA -= 1;
    _minB -= 1;
    _scale = float(size - 1) / (std::max(maxA - _minA, maxB - _minB) + 1);
    _depth.assign(size_t(size) * size_t(size), -1e30f);
    for (const auto& t : mesh.triangles) {
        float x[3], y[3], d[3];
        for (int i = 0; i < 3; ++i) {
            const Vec3 p = mesh.positions[size_t(t[i])];
            x[i] = (dot(p, _a) - _minA) * _scale;
            y[i] = (dot(p, _b) - _minB) * _scale;
            d[i] = dot(p, _dir);
        }
        rasterise(x, y, size, size, false, [&](int px, int py, float l0, float l1, float l2) {
            float& z = _depth[size_t(py) * size_t(_size) + size_t(px)];
            z = std::max(z, l0 * d[0] + l1 * d[1] + l2 * d[2]);
        });
    }
}

float ShadowMap::depthAt(int x, int y) const
{
    x = std::clamp(x, 0, _size - 1);
    y = std::clamp(y, 0, _size - 1);
    return _depth[size_t(y) * size_t(_size) + size_t(x)];
}

float ShadowMap::light(Vec3 p) const
{
    const float fx = (dot(p, _a) - _minA) * _scale - 0.5f;
    const float fy = (dot(p, _b) - _minB) * _scale - 0.5f;
    const int ix = int(std::floor(fx)), iy = int(std::floor(fy));
    const float d = dot(p, _dir) + 3.f / _scale + 0.02f;
    float lit = 0;
    for (int j = -1; j <= 2; ++j)
        for (int i = -1; i <= 2; ++i) {
            // Tent weights over a 4 x 4 neighbourhood: soft, and without the
            // texel staircase of a plain comparison.
            const float wx = std::max(0.f, 1.5f - std::fabs(float(ix + i) - fx)) / 1.5f;
            const float wy = std::max(0.f, 1.5f - std::fabs(float(iy + j) - fy)) / 1.5f;
            if (d >= depthAt(ix + i, iy + j))
                lit += wx * wy;
        }
    // The tent weights of a 4 x 4 block sum to 2.25 at any sub-texel offset.
    return clamp01(lit / 2.25f);
}

Photo renderPhoto(const Mesh& mesh, const ShadowMap& shadow, const TarnelCamera& camera,
                  int supersample)
{
    const int ss = std::max(1, supersample);
    const int outW = camera.ViewportPx[0], outH = camera.ViewportPx[1];
    const int w = outW * ss, h = outH * ss;
    const float nearPlane = 0.05f, farPlane = 2000.f;
    const vistrel::Mat4 m = *camera.projectionTextureMatrix(nearPlane, farPlane);

    // Rows 0, 1 and 3 of the projective texture matrix: s, t and w (= the
    // depth in front of the camera).
    std::vector<ClipVertex> clip(mesh.positions.size());
    for (size_t i = 0; i < mesh.positions.size(); ++i) {
        const Vec3 p = mesh.positions[i];
        const float in[4] = {p.x, p.y, p.z, 1};
        float out[4];
        vistrel::transformPoint(m, in, out);
        clip[i] = {out[0], out[1], out[3], {0, 0, 0}};
    }

    std::vector<GSample> g(size_t(w) * size_t(h));
    for (size_t ti = 0; ti < mesh.triangles.size(); ++ti) {
        const auto& tri = mesh.triangles[ti];
        ClipVertex in[3];
        int front = 0;
        for (int k = 0; k < 3; ++k) {
            in[k] = clip[size_t(tri[k])];
            in[k].b[0] = in[k].b[1] = in[k].b[2] = 0;
            in[k].b[k] = 1;
            front += in[k].w >= nearPlane ? 1 : 0;
        }
        if (front == 0)
            continue;
        // Clip against the near plane (one plane, Sutherland-Hodgman).
        ClipVertex poly[4];
        int n = 0;
        for (int k = 0; k < 3; ++k) {
            const ClipVertex& a = in[k];
            const ClipVertex& b = in[(k + 1) % 3];
            const bool ina = a.w >= nearPlane, inb = b.w >= nearPlane;
            if (ina)
                poly[n++] = a;
            if (ina != inb) {
                const float t = (nearPlane - a.w) / (b.w - a.w);
                ClipVertex c;
                c.s = mix(a.s, b.s, t);
                c.t = mix(a.t, b.t, t);
                c.w = nearPlane;
                for (int j = 0; j < 3; ++j)
                    c.b[j] = mix(a.b[j], b.b[j], t);
                poly[n++] = c;
            }
        }
        for (int f = 1; f + 1 < n; ++f) {
            const ClipVertex* v[3] = {&poly[0], &poly[f], &poly[f + 1]};
            float x[3], y[3], iw[3];
            for (int k = 0; k < 3; ++k) {
                iw[k] = 1.f / v[k]->w;
                x[k] = v[k]->s * iw[k] * float(w);
                y[k] = v[k]->t * iw[k] * float(h);
            }
            // The viewer culls back faces; so does the photo, so that a
            // wrongly wound surface shows up here first.
            rasterise(x, y, w, h, true, [&](int px, int py, float l0, float l1, float l2) {
                const float invW = l0 * iw[0] + l1 * iw[1] + l2 * iw[2];
                GSample& s = g[size_t(py) * size_t(w) + size_t(px)];
                if (invW <= s.invW)
                    return;
                // Perspective-correct weights on the original corners.
                const float k = 1.f / invW;
                s.invW = invW;
                s.triangle = int32_t(ti);
                s.b1 =
                    (l0 * v[0]->b[1] * iw[0] + l1 * v[1]->b[1] * iw[1] + l2 * v[2]->b[1] * iw[2]) *
                    k;
                s.b2 =
                    (l0 * v[0]->b[2] * iw[0] + l1 * v[1]->b[2] * iw[1] + l2 * v[2]->b[2] * iw[2]) *
                    k;
            });
        }
    }

    const Vec3 eye{camera.viewpoint[0], camera.viewpoint[1], camera.viewpoint[2]};
    const vistrel::Mat4& r = camera.rotation;
    const Vec3 axisX{r[0], r[1], r[2]}, axisY{r[4], r[5], r[6]}, axisZ{r[8], r[9], r[10]};
    const float tanX = 0.5f * float(outW) * camera.PixelSizeMm[0] / camera.FocalMm;
    const float tanY = 0.5f * float(outH) * camera.PixelSizeMm[1] / camera.FocalMm;
    const Vec3 sun = sunDirection();
    const Vec3 horizon = fromDisplay(skyColour(Vec3{1, 0, 0}));

    std::vector<Vec3> colour(g.size());
    for (int py = 0; py < h; ++py)
        for (int px = 0; px < w; ++px) {
            const GSample& s = g[size_t(py) * size_t(w) + size_t(px)];
            Vec3& out = colour[size_t(py) * size_t(w) + size_t(px)];
            if (s.triangle < 0) {
                // Through the pixel centre: s = (px + 0.5) / w from the left,
                // t from the top, on a symmetric frustum.
                const float cx = (2 * (float(px) + 0.5f) / float(w) - 1) * tanX;
                const float cy = (1 - 2 * (float(py) + 0.5f) / float(h)) * tanY;
                out = skyColour(axisX * cx + axisY * cy - axisZ);
                continue;
            }
            const auto& tri = mesh.triangles[size_t(s.triangle)];
            const float b0 = 1 - s.b1 - s.b2;
            const Vec3 p = mesh.positions[size_t(tri[0])] * b0 +
                           mesh.positions[size_t(tri[1])] * s.b1 +
                           mesh.positions[size_t(tri[2])] * s.b2;
            const Vec3 n =
                normalize(mesh.normals[size_t(tri[0])] * b0 + mesh.normals[size_t(tri[1])] * s.b1 +
                          mesh.normals[size_t(tri[2])] * s.b2);
            const Material mat = Material(mesh.triangleMaterials[size_t(s.triangle)]);
            // Relief: the height's slope in two tangent directions tilts the
            // normal.
            const Vec3 t1 =
                normalize(cross(n, std::fabs(n.y) < 0.9f ? Vec3{0, 1, 0} : Vec3{1, 0, 0}));
            const Vec3 t2 = cross(n, t1);
            const float eps = 0.006f;
            float h1 = 0, h2 = 0;
            const Surface surf = surfaceWithRelief(mat, p, n, t1, t2, eps, h1, h2);
            float g1 = (h1 - surf.height) / eps, g2 = (h2 - surf.height) / eps;
            const float gl = std::sqrt(g1 * g1 + g2 * g2);
            if (gl > 1.5f) {
                g1 *= 1.5f / gl;
                g2 *= 1.5f / gl;
            }
            const Vec3 nb = normalize(n - t1 * g1 - t2 * g2);

            const float lit = shadow.light(p + n * 0.03f);
            const float ndl = std::max(0.f, dot(nb, sun)) * smoothstep(-0.05f, 0.1f, dot(n, sun));
            const float skyAmount = 0.55f + 0.45f * nb.y;
            const Vec3 light =
                sunColour * (ndl * lit) + skyLight * skyAmount + bounceLight * (1 - skyAmount);
            Vec3 c = surf.albedo * light;
            const float haze = 1 - std::exp(-length(p - eye) / hazeDistance);
            c = mix(c, horizon, haze);
            out = {toneMap(c.x), toneMap(c.y), toneMap(c.z)};
        }

    Photo photo;
    photo.image = QImage(outW, outH, QImage::Format_RGB888);
    const float norm = 1.f / float(ss * ss);
    for (int y = 0; y < outH; ++y) {
        uchar* line = photo.image.scanLine(y);
        for (int x = 0; x < outW; ++x) {
            Vec3 sum;
            for (int j = 0; j < ss; ++j)
                for (int i = 0; i < ss; ++i)
                    sum = sum + colour[size_t(y * ss + j) * size_t(w) + size_t(x * ss + i)];
            sum = sum * norm;
            line[3 * x] = uchar(std::lround(clamp01(sum.x) * 255.f));
            line[3 * x + 1] = uchar(std::lround(clamp01(sum.y) * 255.f));
            line[3 * x + 2] = uchar(std::lround(clamp01(sum.z) * 255.f));
        }
    }

    float farthestInv = 0; // largest 1 / depth: the nearest surface
    for (int y = h / 3; y < 2 * h / 3; ++y)
        for (int x = w / 3; x < 2 * w / 3; ++x)
            farthestInv = std::max(farthestInv, g[size_t(y) * size_t(w) + size_t(x)].invW);
    photo.nearestCentral = farthestInv > 0 ? 1.f / farthestInv : 0.f;
    return photo;
}

} // namespace demo
