// The mesh record every importer fills: vertices, triangles, textures named by
// the file, an optional camera, and the bits that say what the file provided.
#pragma once

#include "core/tarnelcamera.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct CVertex
{
    std::array<float, 3> p{0, 0, 0}; // position
    std::array<float, 3> n{0, 0, 0}; // normal
    uint32_t flags = 0;
    std::array<uint8_t, 4> c{255, 255, 255, 255}; // R, G, B, A

    bool isDeleted() const;
};

struct CWedgeTex
{
    float u = 0, v = 0;
    int16_t n = 0; // texture index
};

struct CFace
{
    std::array<int, 3> v{0, 0, 0};   // indices into CMesh::vert
    std::array<float, 3> n{0, 0, 0}; // normal
    uint32_t flags = 0;
    std::array<CWedgeTex, 3> wt{}; // per-corner texture coordinates

    bool isDeleted() const;
};

// Face and vertex flag bits.
namespace MeshFlags {
constexpr uint32_t Deleted = 0x1;
// On faces made by splitting a polygon: the edge is inside that polygon.
constexpr uint32_t FauxEdge0 = 0x40000;  // corner 0 -> corner 1
constexpr uint32_t FauxEdge2 = 0x100000; // corner 2 -> corner 0
} // namespace MeshFlags

inline bool CVertex::isDeleted() const
{
    return flags & MeshFlags::Deleted;
}
inline bool CFace::isDeleted() const
{
    return flags & MeshFlags::Deleted;
}

// Load mask bits: which attributes the file provided.
namespace Mask {
constexpr int IOM_VERTEXCOORD = 0x1;
constexpr int IOM_VERTEXFLAGS = 0x2;
constexpr int IOM_VERTEXCOLOR = 0x4;
constexpr int IOM_VERTEXNORMAL = 0x10;
constexpr int IOM_FACEINDEX = 0x40;
constexpr int IOM_FACEFLAGS = 0x80;
constexpr int IOM_WEDGECOLOR = 0x800;
constexpr int IOM_WEDGETEXCOORD = 0x1000;
constexpr int IOM_WEDGETEXMULTI = 0x2000;
constexpr int IOM_CAMERA = 0x8000;
constexpr int IOM_POLYGONAL = 0x20000;
constexpr int IOM_EDGEINDEX = 0x80000;
} // namespace Mask

struct CMesh
{
    std::vector<CVertex> vert;         // in file order
    std::vector<CFace> face;           // triangles only
    int vn = 0;                        // live (not deleted) vertices
    int fn = 0;                        // live faces
    std::vector<std::string> textures; // as the file names them
    // Where each of textures lies: relative to the mesh's folder (a texture
    // named by a material library in another folder is relative to that
    // library), or absolute. Resolve with the import's MeshResolver.
    std::vector<std::string> texturePaths;
    TarnelCamera camera; // meaningful when the load mask has IOM_CAMERA
    std::array<uint8_t, 4> color{128, 128, 128, 255};

    // What every import does first: no elements, counts 0, grey colour.
    void clear();
    // Recounts vn and fn from the deleted flags.
    void updateCounts();
};
