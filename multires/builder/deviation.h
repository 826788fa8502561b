// How far one triangulation of a piece of surface lies from a finer one: the
// distance of sample points of the finer one to the coarser, and how much the
// normals drawn across the coarser triangles differ from the finer ones'.
#pragma once

#include <cstdint>
#include <vector>

namespace vtnbuild {

// The nearest point of a triangle set to a query point, found through a
// uniform grid of the triangles' bounding boxes.
class TriangleGrid
{
public:
    // positions: 3 floats per vertex (indexed by the triangles' global
    // vertex numbers); triangles: 3 vertex numbers each. Both must outlive
    // the grid.
    TriangleGrid(const float* positions, const std::vector<uint32_t>& triangles);

    struct Hit
    {
        bool found = false;
        float distance = 0;
        uint32_t triangle = 0;        // index into the triangle list
        float weights[3] = {0, 0, 0}; // barycentric weights of the nearest point
    };
    Hit nearest(const float p[3]) const;

private:
    void cellOf(const float p[3], int c[3]) const;

    // A triangle in a cell's list: its bounding box beside its number, so
    // that most candidates are turned down without reading their corners.
    struct Entry
    {
        float lo[3], hi[3];
        uint32_t triangle;
    };

    const float* _pos;
    const std::vector<uint32_t>& _tris;
    float _lo[3] = {0, 0, 0};
    float _step = 1;
    int _dims[3] = {1, 1, 1};
    std::vector<uint32_t> _start; // per cell, into _items (one past the end last)
    std::vector<Entry> _items;
    std::vector<float> _corners; // 9 per triangle
    struct Candidate
    {
        double box2; // squared distance to the triangle's box
        uint32_t triangle;
    };
    mutable std::vector<Candidate> _candidates;
    mutable std::vector<uint32_t> _seen;
    mutable uint32_t _stamp = 0;
    mutable uint32_t _last = ~0u; // the triangle nearest to the last query
};

struct Deviation
{
    float distance = 0; // largest distance of a sample to the coarse surface
    float shading = 0;  // largest normal change times the coarse triangle's size
};

// The deviation of `fine` (triangles of global vertex numbers) from `coarse`:
// samples are the fine vertices and triangle centres; the shading term
// compares each fine vertex's normal (normals: 3 int16 per vertex scaled to
// 32767, or null) with the normal interpolated at its nearest coarse point,
// as the length of their difference (0..2) times half the longest edge of
// that coarse triangle.
Deviation measureDeviation(const float* positions, const int16_t* normals,
                           const std::vector<uint32_t>& fine, const std::vector<uint32_t>& coarse);
// The same with the fine vertices to sample given (each once): a caller that
// knows which of them the coarse triangles keep leaves those out, as they
// lie on the coarse surface with their own normal.
Deviation measureDeviation(const float* positions, const int16_t* normals,
                           const std::vector<uint32_t>& vertices, const std::vector<uint32_t>& fine,
                           const std::vector<uint32_t>& coarse);

} // namespace vtnbuild
