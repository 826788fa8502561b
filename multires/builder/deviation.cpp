// Point to triangle-set distances for the builder's node errors.
#include "deviation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vtnbuild {

namespace {

struct V3
{
    double x, y, z;
};
V3 operator-(V3 a, V3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 operator+(V3 a, V3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 operator*(V3 a, double s)
{
    return {a.x * s, a.y * s, a.z * s};
}
double dot(V3 a, V3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
V3 at(const float* pos, uint32_t v)
{
    return {pos[3 * size_t(v)], pos[3 * size_t(v) + 1], pos[3 * size_t(v) + 2]};
}

// The point of triangle abc nearest to p, as barycentric weights (the
// region tests of the classic closest-point construction).
void closestWeights(V3 p, V3 a, V3 b, V3 c, double w[3])
{
    const V3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) {
        w[0] = 1, w[1] = 0, w[2] = 0;
        return;
    }
    const V3 bp = p - b;
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) {
        w[0] = 0, w[1] = 1, w[2] = 0;
        return;
    }
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        const double v = d1 / (d1 - d3);
        w[0] = 1 - v, w[1] = v, w[2] = 0;
        return;
    }
    const V3 cp = p - c;
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) {
        w[0] = 0, w[1] = 0, w[2] = 1;
        return;
    }
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        const double t = d2 / (d2 - d6);
        w[0] = 1 - t, w[1] = 0, w[2] = t;
        return;
    }
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        const double t = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        w[0] = 0, w[1] = 1 - t, w[2] = t;
        return;
    }
    const double denom = va + vb + vc;
    if (!(denom > 0)) { // degenerate: the nearest corner
        const double da = dot(p - a, p - a), db = dot(p - b, p - b), dc = dot(p - c, p - c);
        w[0] = da <= db && da <= dc, w[1] = !w[0] && db <= dc, w[2] = !w[0] && !w[1];
        return;
    }
    const double v = vb / denom, t = vc / denom;
    w[0] = 1 - v - t, w[1] = v, w[2] = t;
}

} // namespace

TriangleGrid::TriangleGrid(const float* positions, const std::vector<uint32_t>& triangles)
    : _pos(positions), _tris(triangles)
{
    const size_t n = triangles.size() / 3;
    if (n == 0)
        return;
    float hi[3];
    for (int a = 0; a < 3; ++a)
        _lo[a] = hi[a] = positions[3 * size_t(triangles[0]) + size_t(a)];
    for (uint32_t v : triangles)
        for (int a = 0; a < 3; ++a) {
            _lo[a] = std::min(_lo[a], positions[3 * size_t(v) + size_t(a)]);
            hi[a] = std::max(hi[a], positions[3 * size_t(v) + size_t(a)]);
        }
    const float extent = std::max({hi[0] - _lo[0], hi[1] - _lo[1], hi[2] - _lo[2]});
    // About two triangles per cell of a surface: cells across the largest
    // extent grow with the square root of the count.
    const int across = std::max(1, std::min(256, int(std::sqrt(double(n) / 2))));
    _step = extent > 0 ? extent / float(across) : 1.0f;
    for (int a = 0; a < 3; ++a)
        _dims[a] = std::max(1, std::min(256, int((hi[a] - _lo[a]) / _step) + 1));
    const size_t cells = size_t(_dims[0]) * size_t(_dims[1]) * size_t(_dims[2]);
    std::vector<uint32_t> counts(cells + 1, 0);
    auto forCells = [&](size_t t, auto&& f) {
        int c0[3] = {_dims[0], _dims[1], _dims[2]}, c1[3] = {-1, -1, -1};
        for (int k = 0; k < 3; ++k) {
            int c[3];
            cellOf(&positions[3 * size_t(triangles[3 * t + size_t(k)])], c);
            for (int a = 0; a < 3; ++a) {
                c0[a] = std::min(c0[a], c[a]);
                c1[a] = std::max(c1[a], c[a]);
            }
        }
        for (int z = c0[2]; z <= c1[2]; ++z)
            for (int y = c0[1]; y <= c1[1]; ++y)
                for (int x = c0[0]; x <= c1[0]; ++x)
                    f((size_t(z) * size_t(_dims[1]) + size_t(y)) * size_t(_dims[0]) + size_t(x));
    };
    for (size_t t = 0; t < n; ++t)
        forCells(t, [&](size_t cell) { ++counts[cell + 1]; });
    for (size_t i = 1; i <= cells; ++i)
        counts[i] += counts[i - 1];
    _start = counts;
    _items.resize(counts[cells]);
    for (size_t t = 0; t < n; ++t)
        forCells(t, [&](size_t cell) { _items[counts[cell]++] = uint32_t(t); });
    _seen.assign(n, 0);
}

void TriangleGrid::cellOf(const float p[3], int c[3]) const
{
    for (int a = 0; a < 3; ++a)
        c[a] = std::max(0, std::min(_dims[a] - 1, int(std::floor((p[a] - _lo[a]) / _step))));
}

TriangleGrid::Hit TriangleGrid::nearest(const float p[3]) const
{
    Hit hit;
    if (_tris.empty())
        return hit;
    if (++_stamp == 0) {
        std::fill(_seen.begin(), _seen.end(), 0);
        _stamp = 1;
    }
    int c[3];
    cellOf(p, c);
    // A point outside the grid is farther from the outer cells than the
    // rings count; the distance to the grid's box makes up for it.
    double outside = 0;
    for (int a = 0; a < 3; ++a) {
        const double lo = _lo[a], hi = _lo[a] + double(_step) * _dims[a];
        const double d = p[a] < lo ? lo - p[a] : p[a] > hi ? p[a] - hi : 0;
        outside = std::max(outside, d);
    }
    const V3 q{p[0], p[1], p[2]};
    double best = std::numeric_limits<double>::infinity();
    const int maxRing = std::max({_dims[0], _dims[1], _dims[2]});
    for (int ring = 0; ring <= maxRing; ++ring) {
        for (int z = c[2] - ring; z <= c[2] + ring; ++z)
            for (int y = c[1] - ring; y <= c[1] + ring; ++y)
                for (int x = c[0] - ring; x <= c[0] + ring; ++x) {
                    if (std::max({std::abs(x - c[0]), std::abs(y - c[1]), std::abs(z - c[2])}) !=
                        ring)
                        continue;
                    if (x < 0 || y < 0 || z < 0 || x >= _dims[0] || y >= _dims[1] || z >= _dims[2])
                        continue;
                    const size_t cell =
                        (size_t(z) * size_t(_dims[1]) + size_t(y)) * size_t(_dims[0]) + size_t(x);
                    for (uint32_t i = _start[cell]; i < _start[cell + 1]; ++i) {
                        const uint32_t t = _items[i];
                        if (_seen[t] == _stamp)
                            continue;
                        _seen[t] = _stamp;
                        const V3 a = at(_pos, _tris[3 * size_t(t)]),
                                 b = at(_pos, _tris[3 * size_t(t) + 1]),
                                 cc = at(_pos, _tris[3 * size_t(t) + 2]);
                        double w[3];
                        closestWeights(q, a, b, cc, w);
                        const V3 x0 = a * w[0] + b * w[1] + cc * w[2];
                        const double d = std::sqrt(dot(q - x0, q - x0));
                        if (d < best) {
                            best = d;
                            hit.found = true;
                            hit.triangle = t;
                            for (int k = 0; k < 3; ++k)
                                hit.weights[k] = float(w[k]);
                        }
                    }
                }
        // Every cell of the next ring lies at least ring steps away.
        if (best <= outside + double(ring) * double(_step))
            break;
    }
    hit.distance = float(best);
    return hit;
}

Deviation measureDeviation(const float* positions, const int16_t* normals,
                           const std::vector<uint32_t>& fine, const std::vector<uint32_t>& coarse)
{
    Deviation out;
    if (coarse.empty())
        return out;
    const TriangleGrid grid(positions, coarse);
    auto unit = [&](uint32_t v) {
        const V3 n{double(normals[3 * size_t(v)]), double(normals[3 * size_t(v) + 1]),
                   double(normals[3 * size_t(v) + 2])};
        const double l = std::sqrt(dot(n, n));
        return l > 0 ? n * (1 / l) : V3{0, 0, 0};
    };
    auto sample = [&](const float p[3], const uint32_t* vertex) {
        const TriangleGrid::Hit h = grid.nearest(p);
        if (!h.found)
            return;
        out.distance = std::max(out.distance, h.distance);
        if (!normals || !vertex)
            return;
        const uint32_t* t = &coarse[3 * size_t(h.triangle)];
        V3 n = unit(t[0]) * h.weights[0] + unit(t[1]) * h.weights[1] + unit(t[2]) * h.weights[2];
        const double l = std::sqrt(dot(n, n));
        if (!(l > 0))
            return;
        n = n * (1 / l);
        const V3 d = unit(*vertex) - n;
        double edge = 0;
        for (int k = 0; k < 3; ++k) {
            const V3 e = at(positions, t[k]) - at(positions, t[(k + 1) % 3]);
            edge = std::max(edge, std::sqrt(dot(e, e)));
        }
        out.shading = std::max(out.shading, float(std::sqrt(dot(d, d)) * edge * 0.5));
    };
    std::vector<uint32_t> vertices(fine);
    std::sort(vertices.begin(), vertices.end());
    vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
    for (const uint32_t& v : vertices)
        sample(&positions[3 * size_t(v)], &v);
    for (size_t f = 0; f + 2 < fine.size(); f += 3) {
        float centre[3];
        for (int a = 0; a < 3; ++a)
            centre[a] = (positions[3 * size_t(fine[f]) + size_t(a)] +
                         positions[3 * size_t(fine[f + 1]) + size_t(a)] +
                         positions[3 * size_t(fine[f + 2]) + size_t(a)]) /
                        3.0f;
        sample(centre, nullptr);
    }
    return out;
}

} // namespace vtnbuild
