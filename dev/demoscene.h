// The procedural scene of the demo dataset: a terrain tile with a paved
// plaza, a ring of marble columns (some broken), a round stone tower with a
// tiled roof and a ruined rubble wall. The same functions give the mesh (with
// coarse vertex colours) and, evaluated per photo pixel, the fine surface
// detail that only the photographs carry.
#pragma once

#include "demomath.h"

#include <array>
#include <cstdint>
#include <vector>

namespace demo {

enum Material : uint8_t
{
    Ground,    // grass, rock, dirt path, plaza paving
    Skirt,     // the cut sides of the terrain tile
    TowerWall, // ashlar blocks
    Roof,      // clay tiles
    Eaves,     // wooden underside of the roof overhang
    Marble,    // columns and lintels
    Rubble,    // the ruined wall
};

struct Mesh
{
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;                     // area-weighted, unit length
    std::vector<std::array<uint8_t, 3>> colours;   // sRGB vertex colours
    std::vector<uint8_t> vertexMaterials;          // one per vertex
    std::vector<std::array<int32_t, 3>> triangles; // counter-clockwise seen from outside
    std::vector<uint8_t> triangleMaterials;        // one per triangle
};

// Mesh resolution: terrainSegments grid cells along each side of the tile;
// objectDetail scales the segment counts of the buildings (1 = full).
Mesh buildScene(int terrainSegments, float objectDetail);

// Height of the terrain surface (y, metres) at (x, z).
float terrainHeight(float x, float z);

// Half the side of the square terrain tile, in metres.
constexpr float tileHalfSize = 40.f;

// Points of interest for camera placement.
Vec3 plazaCentre();
Vec3 towerCentre(); // on the ground at the tower's axis
Vec3 wallCentre();

struct Surface
{
    Vec3 albedo;  // linear RGB
    float height; // relative relief for shading, metres
};
// The surface at p with smooth normal n. fine = false gives the colour the
// mesh can hold at its vertices (the local average of the fine pattern);
// fine = true adds the detail a photograph resolves: blocks, joints, tiles,
// pebbles, grass, veins.
Surface surface(Material m, Vec3 p, Vec3 n, bool fine);

// The fine surface at p, and the relief heights h1, h2 at p + eps * t1 and
// p + eps * t2 (t1, t2 tangent to n): what shading needs to tilt the normal.
// Like three calls of surface(), except that the slowly changing blend of the
// ground layers is taken at p for all three points.
Surface surfaceWithRelief(Material m, Vec3 p, Vec3 n, Vec3 t1, Vec3 t2, float eps, float& h1,
                          float& h2);

// Linear value to an 8-bit sRGB-like (gamma 2.2) value.
uint8_t toDisplay(float linear);

// Gradient of the sky and ground behind the model: stops of increasing
// height (the sine-free elevation, -1 straight down, 1 straight up), colours
// in display values. The index's background sphere uses the same stops.
struct SkyStop
{
    float red, green, blue, height;
};
const std::vector<SkyStop>& skyStops();
// Display colour of the background seen along world direction dir.
Vec3 skyColour(Vec3 dir);

// Direction towards the sun, unit length.
Vec3 sunDirection();

} // namespace demo
