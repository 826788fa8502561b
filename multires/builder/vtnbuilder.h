// The vtn builder: turns a mesh or point cloud into a multiresolution file
// (a multi-triangulation built level by level with meshoptimizer), raw or
// with compressed patches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CMesh;

namespace vtnbuild {

// Geometry handed to the builder. Triangles empty = a point cloud.
struct Input
{
    std::vector<float> positions;    // 3 per vertex
    std::vector<int16_t> normals;    // empty, or 3 per vertex scaled to 32767
    std::vector<uint8_t> colours;    // empty, or RGBA per vertex
    std::vector<uint32_t> triangles; // 3 per face, indices below the vertex count
};

struct Options
{
    uint32_t patchFaces = 8192; // triangles (or points) per cell, 1..65535
    bool compress = false;
};

struct Report
{
    uint32_t nodes = 0, links = 0, patches = 0;
    uint32_t levels = 0; // resolutions in the file, full detail included
    bool points = false;
    bool compressed = false;
    uint64_t fileSize = 0;
    uint64_t trianglesFull = 0, pointsFull = 0, trianglesRoot = 0;
    float minError = 0, maxError = 0; // over the nodes other than root and sink
    int quantExponent = 0;            // compressed files: positions snap to 2^this
    std::string error;                // set when buildVtn fails
};

// Converts an imported mesh: live vertices and faces only; vertices equal in
// position, normal and colour are welded; normals are taken from the file
// when withNormals, computed from the faces otherwise (none for a point cloud
// without normals); colours kept when withColours. Returns false with
// `error` set when nothing is left to build.
bool fromMesh(const CMesh& mesh, bool withNormals, bool withColours, Input& out,
              std::string& error);

// Builds `path` from `input` (which it may consume to save memory). Returns
// false with report.error set on invalid input (an index out of range, no
// vertex, patchFaces 0 or over 65,535) or a write failure; a partly written
// file is then removed. Every patch stays within 65,535 vertices and faces.
bool buildVtn(Input& input, const Options& options, const std::string& path, Report& report);

} // namespace vtnbuild
