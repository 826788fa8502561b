// The vtn builder: turns a mesh or point cloud into a multiresolution file
// (a multi-triangulation built level by level with meshoptimizer), raw or
// with compressed patches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CMesh;
struct TexturePicture;
class MeshResolver;

namespace vtnbuild {

// Geometry handed to the builder. Triangles empty = a point cloud.
struct Input
{
    std::vector<float> positions;    // 3 per vertex
    std::vector<int16_t> normals;    // empty, or 3 per vertex scaled to 32767
    std::vector<uint8_t> colours;    // empty, or RGBA per vertex
    std::vector<uint32_t> triangles; // 3 per face, indices below the vertex count
};

// Where a build is: its phase and the fraction of it done (0..1).
enum class BuildPhase
{
    Simplifying, // making the levels, patches staged as they are made
    Writing      // the index and the staged patches into the file
};
using BuildProgress = std::function<void(BuildPhase phase, double fraction)>;

struct Options
{
    uint32_t patchFaces = 8192; // triangles (or points) per cell, 1..65535
    bool compress = false;
    // Called on the building thread, now and then (about every per cent and
    // at each phase's start); empty: not called.
    BuildProgress progress;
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
// The same for a textured mesh: with pictures (one per mesh texture, unusable
// ones empty) every vertex gets colours, the average of its corners' colours
// (cornerColour: the texture times the vertex colour), so a vertex on a seam,
// whose corners name different places of the texture, takes the mean of both
// sides. Null or no usable picture: as above.
bool fromMesh(const CMesh& mesh, bool withNormals, bool withColours,
              const std::vector<TexturePicture>* pictures, Input& out, std::string& error);

// Decodes the textures mesh names (texturePaths, read through resolver) as
// cornerColour samples them. A texture that cannot be read or decoded gets
// an empty picture and its name in unreadable.
std::vector<TexturePicture> loadTexturePictures(const CMesh& mesh, MeshResolver& resolver,
                                                std::vector<std::string>& unreadable);

// Builds `path` from `input` (which it may consume to save memory). Returns
// false with report.error set on invalid input (an index out of range, no
// vertex, patchFaces 0 or over 65,535) or a write failure; a partly written
// file is then removed. Every patch stays within 65,535 vertices and faces.
bool buildVtn(Input& input, const Options& options, const std::string& path, Report& report);

} // namespace vtnbuild
