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
    _corners.resize(n * 9);
    for (size_t i = 0; i < n * 3; ++i)
        std::copy_n(&positions[3 * size_t(triangles[i])], 3, &_corners[3 * i]);
    float hi[3];
    for (int a = 0; a < 3; ++a)
        _lo[a] = hi[a] = _corners[size_t(a)];
    for (size_t i = 0; i < n * 3; ++i)
        for (int a = 0; a < 3; ++a) {
            _lo[a] = std::min(_lo[a], _corners[3 * i + size_t(a)]);
            hi[a] = std::max(hi[a], _corners[3 * i + size_t(a)]);
        }
    double extent = 0;
    for (int a = 0; a < 3; ++a)
        extent = std::max(extent, double(hi[a]) - double(_lo[a]));
    // About one triangle per cell of a surface: cells across the largest
    // extent grow with the square root of the count. A piece that fills a
    // volume gets fewer, so that the cells stay a few per triangle.
    int across = std::max(1, std::min(256, int(std::sqrt(double(n) * 2))));
    for (;;) {
        _step = extent > 0 ? float(extent / across) : 1.0f;
        size_t cells = 1;
        for (int a = 0; a < 3; ++a) {
            const double d = (double(hi[a]) - double(_lo[a])) / double(_step);
            _dims[a] = std::max(1, std::min(256, int(std::min(d, 256.0)) + 1));
            cells *= size_t(_dims[a]);
        }
        if (across == 1 || cells <= 4 * n + 64)
            break;
        across = std::max(1, across * 4 / 5);
    }
    const size_t cells = size_t(_dims[0]) * size_t(_dims[1]) * size_t(_dims[2]);
    std::vector<uint32_t> counts(cells + 1, 0);
    auto forCells = [&](size_t t, auto&& f) {
        int c0[3] = {_dims[0], _dims[1], _dims[2]}, c1[3] = {-1, -1, -1};
        for (int k = 0; k < 3; ++k) {
            int c[3];
            cellOf(&_corners[9 * t + 3 * size_t(k)], c);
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
    for (size_t t = 0; t < n; ++t) {
        Entry e;
        const float* c = &_corners[9 * t];
        for (int a = 0; a < 3; ++a) {
            e.lo[a] = std::min({c[a], c[3 + a], c[6 + a]});
            e.hi[a] = std::max({c[a], c[3 + a], c[6 + a]});
        }
        e.triangle = uint32_t(t);
        forCells(t, [&](size_t cell) { _items[counts[cell]++] = e; });
    }
    _seen.assign(n, 0);
}

void TriangleGrid::cellOf(const float p[3], int c[3]) const
{
    for (int a = 0; a < 3; ++a) {
        const double x = std::floor((double(p[a]) - double(_lo[a])) / double(_step));
        c[a] = int(std::max(0.0, std::min(double(_dims[a] - 1), x)));
    }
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
    const V3 q{p[0], p[1], p[2]};
    const double step = _step;
    // Lower bounds are shrunk by a hair, so that rounding never prunes the
    // nearest triangle.
    const double slack = 1.0 - 1e-6;
    // The squared distance from q to a box; the outer cells reach to
    // infinity (points past the grid's end are clamped into them).
    auto cellDistance2 = [&](const int x[3]) {
        double d2 = 0;
        for (int a = 0; a < 3; ++a) {
            const double lo = double(_lo[a]) + step * x[a], hi = lo + step;
            double d = 0;
            if (x[a] > 0 && p[a] < lo)
                d = lo - p[a];
            else if (x[a] < _dims[a] - 1 && p[a] > hi)
                d = p[a] - hi;
            d2 += d * d;
        }
        return d2 * slack;
    };
    double best = std::numeric_limits<double>::infinity(), best2 = best;
    // The candidates of the cells of one ring are tried nearest box first,
    // until a box lies beyond the best distance found: usually after one or
    // two triangles.
    std::vector<Candidate>& candidates = _candidates;
    auto visit = [&](int x, int y, int z) {
        if (x < 0 || y < 0 || z < 0 || x >= _dims[0] || y >= _dims[1] || z >= _dims[2])
            return;
        const int xyz[3] = {x, y, z};
        if (best2 <= cellDistance2(xyz))
            return;
        const size_t cell =
            (size_t(z) * size_t(_dims[1]) + size_t(y)) * size_t(_dims[0]) + size_t(x);
        for (uint32_t i = _start[cell]; i < _start[cell + 1]; ++i) {
            const Entry& e = _items[i];
            // In float: its rounding is far inside the slack.
            float box2f = 0;
            for (int k = 0; k < 3; ++k) {
                const float below = e.lo[k] - p[k], above = p[k] - e.hi[k];
                const float d = below > 0 ? below : above > 0 ? above : 0.0f;
                box2f += d * d;
            }
            double box2 = box2f;
            box2 *= slack;
            if (box2 < best2 && _seen[e.triangle] != _stamp) {
                _seen[e.triangle] = _stamp;
                candidates.push_back({box2, e.triangle});
            }
        }
    };
    // The triangle nearest to the last point asked about is tried first:
    // samples come in runs of neighbours, so it is usually near, and the
    // distance to it turns down most cells and boxes at once.
    auto tryTriangle = [&](uint32_t t) {
        const float* corner = &_corners[9 * size_t(t)];
        const V3 a{corner[0], corner[1], corner[2]}, b{corner[3], corner[4], corner[5]},
            cc{corner[6], corner[7], corner[8]};
        double w[3];
        closestWeights(q, a, b, cc, w);
        const V3 x0 = a * w[0] + b * w[1] + cc * w[2];
        const double d = std::sqrt(dot(q - x0, q - x0));
        if (d < best) {
            best = d;
            best2 = d * d;
            hit.found = true;
            hit.triangle = t;
            for (int k = 0; k < 3; ++k)
                hit.weights[k] = float(w[k]);
        }
    };
    if (_last < _seen.size()) {
        _seen[_last] = _stamp;
        tryTriangle(_last);
    }
    auto tryCandidates = [&]() {
        // Picked one by one: mostly only the first one or two are tried.
        while (!candidates.empty()) {
            size_t first = 0;
            for (size_t i = 1; i < candidates.size(); ++i)
                if (candidates[i].box2 < candidates[first].box2 ||
                    (candidates[i].box2 == candidates[first].box2 &&
                     candidates[i].triangle < candidates[first].triangle))
                    first = i;
            const Candidate cand = candidates[first];
            candidates[first] = candidates.back();
            candidates.pop_back();
            if (cand.box2 >= best2)
                break;
            tryTriangle(cand.triangle);
        }
        candidates.clear();
    };
    const int maxRing = std::max({_dims[0], _dims[1], _dims[2]});
    for (int ring = 0; ring <= maxRing; ++ring) {
        // Only the shell of cells at this ring: whole rows where z or y is at
        // the ring, the two ends in x elsewhere.
        for (int z = c[2] - ring; z <= c[2] + ring; ++z)
            for (int y = c[1] - ring; y <= c[1] + ring; ++y) {
                if (std::abs(z - c[2]) == ring || std::abs(y - c[1]) == ring) {
                    for (int x = c[0] - ring; x <= c[0] + ring; ++x)
                        visit(x, y, z);
                } else {
                    visit(c[0] - ring, y, z);
                    visit(c[0] + ring, y, z);
                }
            }
        tryCandidates();
        // Every cell not visited yet lies beyond a wall of the searched
        // block that is not one of the grid's ends.
        double bound = std::numeric_limits<double>::infinity();
        for (int a = 0; a < 3; ++a) {
            if (c[a] - ring > 0)
                bound = std::min(bound, double(p[a]) - (double(_lo[a]) + step * (c[a] - ring)));
            if (c[a] + ring < _dims[a] - 1)
                bound = std::min(bound, double(_lo[a]) + step * (c[a] + ring + 1) - double(p[a]));
        }
        if (best <= bound * slack)
            break;
    }
    hit.distance = float(best);
    if (hit.found)
        _last = hit.triangle;
    return hit;
}

Deviation measureDeviation(const float* positions, const int16_t* normals,
                           const std::vector<uint32_t>& fine, const std::vector<uint32_t>& coarse)
{
    std::vector<uint32_t> vertices(fine);
    std::sort(vertices.begin(), vertices.end());
    vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
    return measureDeviation(positions, normals, vertices, fine, coarse);
}

Deviation measureDeviation(const float* positions, const int16_t* normals,
                           const std::vector<uint32_t>& vertices, const std::vector<uint32_t>& fine,
                           const std::vector<uint32_t>& coarse)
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
