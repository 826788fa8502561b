// Geometry and materials of the demo scene.
#include "demoscene.h"

#include <algorithm>
#include <functional>

namespace demo {

namespace {

constexpr Vec3 up{0, 1, 0};

// Tower: axis on the terrain mound north-west of the plaza.
constexpr float towerX = -14.f, towerZ = -10.f;
constexpr float towerRadius = 2.6f;
constexpr float towerHeight = 11.f;
constexpr float roofOverhang = 0.5f;
constexpr float roofHeight = 5.f;

// Columns: a ring around the plaza centre; zero-height entries never occur,
// broken columns are shorter and end in a jagged break.
constexpr float columnRing = 7.f;
// Both lintel placement and the capital test compare against columnFull, so a height equal to it
// means an intact column.
constexpr int columnCount = 8;
constexpr float columnFull = 5.3f;
constexpr float columnHeights[columnCount] = {5.3f, 5.3f, 2.2f, 5.3f, 3.6f, 5.3f, 5.3f, 1.1f};

// Ruined wall: a straight run south-east of the plaza.
constexpr float wallAx = 10.f, wallAz = 14.f, wallBx = 22.f, wallBz = 3.f;
constexpr float wallThickness = 0.65f;

// Fractional part in [0, 1) for negative values too: frac(-0.25) = 0.75.
float frac(float v)
{
    return v - std::floor(v);
}

Vec3 columnBase(int k)
{
    // The half step offsets the ring: k = 0 sits at pi / 8, about (6.47, 0, 2.68). y = 0 because
    // terrainHeight is flat within radius 11.
    const float a = 2 * pi * (float(k) + 0.5f) / float(columnCount);
    return {columnRing * std::cos(a), 0, columnRing * std::sin(a)};
}

float towerGround()
{
    return terrainHeight(towerX, towerZ);
}

// Lowest terrain height around a circle, so that walls standing on a slope
// reach into the ground everywhere.
float lowestAround(float cx, float cz, float r)
{
    // 64 samples around the circle; the minimum of them, not the exact one.
    float low = 1e9f;
    for (int i = 0; i < 64; ++i) {
        const float a = 2 * pi * float(i) / 64.f;
        low = std::min(low, terrainHeight(cx + r * std::cos(a), cz + r * std::sin(a)));
    }
    return low;
}

// Builder of grid patches. A patch of nu x nv cells spans u, v in [0, 1];
// triangles are wound so that dP/du x dP/dv is their front side. Rows of a
// patch that wraps in u share the seam vertices.
class Builder
{
public:
    explicit Builder(Mesh& m) : _m(m) {}

    // u runs over columns and v over rows. Counts below 1 are raised to 1, and the patch adds (nv
    // + 1) * columns vertices after those already present.
    void grid(int nu, int nv, bool wrapU, Material mat,
              const std::function<Vec3(float u, float v)>& at)
    {
        nu = std::max(nu, 1);
        nv = std::max(nv, 1);
        // With wrapU the column at u = 1 is not emitted; index() folds i = nu back onto column 0,
        // closing the seam.
        const int columns = wrapU ? nu : nu + 1;
        const int base = int(_m.positions.size());
        for (int j = 0; j <= nv; ++j)
            for (int i = 0; i < columns; ++i) {
                _m.positions.push_back(at(float(i) / float(nu), float(j) / float(nv)));
                _m.vertexMaterials.push_back(mat);
            }
        auto index = [&](int i, int j) { return base + j * columns + (i % columns); };
        for (int j = 0; j < nv; ++j)
            for (int i = 0; i < nu; ++i) {
                // Quad corners counter-clockwise in (u, v); both halves keep the same winding, so
                // dP/du x dP/dv stays the front.
                const int a = index(i, j), b = index(i + 1, j), c = index(i + 1, j + 1),
                          d = index(i, j + 1);
                triangle(a, b, c, mat);
                triangle(a, c, d, mat);
            }
    }

    // Box with centre c and half-axis vectors ex, ey, ez (right-handed).
    void box(Vec3 c, Vec3 ex, Vec3 ey, Vec3 ez, int n, Material mat)
    {
        // The two directions passed to each face are ordered so that du x dv points out of the
        // box, e.g. ey x ez along +ex for the face at c + ex.
        auto face = [&](Vec3 centre, Vec3 du, Vec3 dv) {
            grid(n, n, false, mat,
                 [=](float u, float v) { return centre + du * (2 * u - 1) + dv * (2 * v - 1); });
        };
        face(c + ex, ey, ez);
        face(c - ex, ez, ey);
        face(c + ey, ez, ex);
        face(c - ey, ex, ez);
        face(c + ez, ex, ey);
        face(c - ez, ey, ex);
    }

private:
    // Triangles and triangleMaterials grow together, so index t in one matches index t in the
    // other.
    void triangle(int a, int b, int c, Material mat)
    {
        const Vec3 pa = _m.positions[size_t(a)], pb = _m.positions[size_t(b)],
                   pc = _m.positions[size_t(c)];
        // Rows that collapse to a point (cone apex, column axis) give
        // triangles without area; the file does not need them.
        if (length(cross(pb - pa, pc - pa)) < 1e-9f)
            return;
        _m.triangles.push_back({a, b, c});
        _m.triangleMaterials.push_back(mat);
    }

    // A reference: the Mesh must outlive the Builder.
    Mesh& _m;
};

// Point on a surface of revolution around the vertical axis through
// (cx, cz): angle 2 pi u, turning so that an upward profile faces outwards.
Vec3 revolve(float cx, float cz, float u, float r, float y)
{
    // z takes minus sin so that increasing u turns clockwise seen from above. With v going upward
    // this makes dP/du x dP/dv point away from the axis: u = 0.25 gives (cx, y, cz - r).
    const float a = 2 * pi * u;
    return {cx + r * std::cos(a), y, cz - r * std::sin(a)};
}

int segments(float n, float detail)
{
    // At least 3 segments: segments(128, 0.5) = 64, and segments(3, 0.5) rounds 1.5 to 2, so it
    // gives 3.
    return std::max(3, int(std::lround(n * detail)));
}

void buildTerrain(Builder& b, int n)
{
    const float s = tileHalfSize;
    // u runs x from -s to s and v runs z from s to -s, which makes the top face upward.
    b.grid(n, n, false, Ground, [=](float u, float v) {
        const float x = -s + 2 * s * u, z = s - 2 * s * v;
        return Vec3{x, terrainHeight(x, z), z};
    });
    // The tile's cut sides, down to a flat bottom: the model reads as a
    // block of ground rather than a sheet.
    const float bottom = -6.f;
    // One row per 48 terrain cells, at least 2; the sides share the terrain's n columns so their
    // top edges follow the same heights.
    const int rows = std::max(2, n / 48);
    auto side = [&](Vec3 from, Vec3 to) {
        b.grid(n, rows, false, Skirt, [=](float u, float v) {
            const Vec3 p = mix(from, to, u);
            const float top = terrainHeight(p.x, p.z);
            return Vec3{p.x, mix(bottom, top, v), p.z};
        });
    };
    // Each side runs so that (along) x (up) points away from the tile.
    side({-s, 0, s}, {s, 0, s});
    side({s, 0, s}, {s, 0, -s});
    side({s, 0, -s}, {-s, 0, -s});
    side({-s, 0, -s}, {-s, 0, s});
}

void buildTower(Builder& b, float detail)
{
    const float ground = towerGround();
    // Starting below the lowest ground around the circle keeps the wall's foot buried on the
    // mound's slope.
    const float bottom = lowestAround(towerX, towerZ, towerRadius) - 0.6f;
    const float top = ground + towerHeight;
    const float r = towerRadius, ro = towerRadius + roofOverhang;
    const int around = segments(128, detail);
    b.grid(around, segments(72, detail), true, TowerWall,
           [=](float u, float v) { return revolve(towerX, towerZ, u, r, mix(bottom, top, v)); });
    // Underside of the overhang, facing down.
    b.grid(around, 2, true, Eaves,
           [=](float u, float v) { return revolve(towerX, towerZ, u, mix(r, ro, v), top); });
    // A cone from the overhang rim up to the apex. Its last row has radius 0, so the apex
    // triangles have no area and are dropped.
    b.grid(around, segments(24, detail), true, Roof, [=](float u, float v) {
        return revolve(towerX, towerZ, u, ro * (1 - v), top + roofHeight * v);
    });
}

void buildColumn(Builder& b, int k, float detail)
{
    const Vec3 c = columnBase(k);
    const float h = columnHeights[k];
    const bool broken = h < columnFull;
    const int around = segments(80, detail);
    const float plinthR = 0.62f, shaftR = 0.42f, neckR = 0.36f, capR = 0.56f;
    const float plinthTop = 0.3f;
    // A full column stops its shaft 0.38 below h to leave room for the capital; a broken one ends
    // at h.
    const float shaftTop = broken ? h : h - 0.38f;

    // Sixteen shallow flutes along the shaft.
    auto fluted = [](float r, float u) {
        // f peaks at 16 places around, cutting the radius by up to 0.022 there.
        const float f = 0.5f + 0.5f * std::cos(2 * pi * 16 * u);
        return r - 0.022f * f * f;
    };
    auto ring = [&](int nv, Material m, std::function<Vec3(float, float)> at) {
        b.grid(around, nv, true, m, std::move(at));
    };
    // The plinth starts at -0.4, below the level plaza at 0, so no gap shows at its foot.
    ring(segments(3, detail), Marble,
         [=](float u, float v) { return revolve(c.x, c.z, u, plinthR, mix(-0.4f, plinthTop, v)); });
    // A flat step at plinthTop from the plinth radius in to the shaft radius.
    ring(2, Marble, [=](float u, float v) {
        return revolve(c.x, c.z, u, mix(plinthR, shaftR, v), plinthTop);
    });
    ring(segments(30, detail), Marble, [=](float u, float v) {
        return revolve(c.x, c.z, u, fluted(mix(shaftR, neckR, v), u), mix(plinthTop, shaftTop, v));
    });
    if (broken) {
        // A jagged break: the rim's height wanders with the angle and the
        // surface dips towards the middle.
        ring(segments(6, detail), Marble, [=](float u, float v) {
            const float a = 2 * pi * u;
            // The noise is sampled around a circle of radius 1.5, so the rim closes smoothly at u
            // = 0 and 1. y = k gives each column its own break.
            const float rim =
                shaftTop +
                0.22f * fbm(Vec3{std::cos(a) * 1.5f, float(k), std::sin(a) * 1.5f}, 3, 71);
            // v * v keeps the outer part of the break near the rim and drops towards the centre,
            // shaftTop - 0.05, where the radius reaches 0.
            const float y = mix(rim, shaftTop - 0.05f, v * v);
            return revolve(c.x, c.z, u, fluted(neckR, u) * (1 - v), y);
        });
        return;
    }
    // Capital: a flaring echinus under a flat abacus.
    ring(segments(8, detail), Marble, [=](float u, float v) {
        // sqrt(v) flares fast at first: at v = 0.25 the radius is already halfway from neckR to
        // capR.
        const float r = mix(neckR, capR, std::sqrt(v));
        return revolve(c.x, c.z, u, r, mix(shaftTop, h - 0.12f, v));
    });
    ring(2, Marble,
         [=](float u, float v) { return revolve(c.x, c.z, u, capR, mix(h - 0.12f, h, v)); });
    // A disc closing the top at h, shrinking to the axis.
    ring(segments(4, detail), Marble,
         [=](float u, float v) { return revolve(c.x, c.z, u, capR * (1 - v), h); });
}

void buildLintel(Builder& b, int k, float detail)
{
    // Spans from column k to column k + 1, reaching 0.45 past each axis.
    const Vec3 a = columnBase(k), c = columnBase((k + 1) % columnCount);
    const Vec3 along = normalize(c - a);
    const float half = length(c - a) * 0.5f + 0.45f;
    // The centre is 0.27 above columnFull, and the half height is 0.27, so the underside rests on
    // the capitals' top at columnFull.
    const Vec3 centre = (a + c) * 0.5f + Vec3{0, columnFull + 0.27f, 0};
    const Vec3 ex = along * half, ey{0, 0.27f, 0};
    // Both bases sit at y = 0, so along is horizontal and ez is horizontal across the wall; along
    // x up gives the right-handed order that box() expects.
    const Vec3 ez = cross(along, up) * 0.36f;
    b.box(centre, ex, ey, ez, segments(10, detail), Marble);
}

// Top of the ruined wall above the ground at fraction u of its length.
float wallTop(float u)
{
    const float x = mix(wallAx, wallBx, u), z = mix(wallAz, wallBz, u);
    // ends rises from 0 at either end to 1 once u is 1/6 from it. With ruin = 0.5 in the middle
    // the top is 0.35 + 1.7 * 0.6 = 1.37 above the ground; at u = 0 it is 0.35.
    const float ruin = 0.5f + 0.5f * fbm(Vec3{u * 5.f, 0.5f, 0.3f}, 3, 81);
    const float ends = std::min(1.f, std::min(u, 1 - u) * 6.f);
    return terrainHeight(x, z) + 0.35f + 1.7f * ends * (1 - 0.8f * ruin);
}

void buildWall(Builder& b, float detail)
{
    const Vec3 A{wallAx, 0, wallAz}, B{wallBx, 0, wallBz};
    const Vec3 d = normalize(B - A);
    // Half the thickness, sideways: the two long faces sit at +n and -n.
    const Vec3 n = cross(d, up) * (wallThickness * 0.5f);
    const float len = length(B - A);
    const int along = segments(150, detail), rows = segments(14, detail);
    // The foot sinks 0.5 below the local ground so that slopes leave no gap.
    auto bottomAt = [=](Vec3 p) { return terrainHeight(p.x, p.z) - 0.5f; };
    // Long sides, top, and the two ends; see the winding rule of Builder.
    b.grid(along, rows, false, Rubble, [=](float u, float v) {
        const Vec3 p = A + d * (len * u) + n;
        return Vec3{p.x, mix(bottomAt(p), wallTop(u), v), p.z};
    });
    // The second side runs from B back to A on the -n face. u is reversed, so it reads wallTop(1 -
    // u) to match the top at the same place.
    b.grid(along, rows, false, Rubble, [=](float u, float v) {
        const Vec3 p = B - d * (len * u) - n;
        return Vec3{p.x, mix(bottomAt(p), wallTop(1 - u), v), p.z};
    });
    // The top goes from +n (v = 0) to -n (v = 1), sharing heights with both sides.
    b.grid(along, segments(4, detail), false, Rubble, [=](float u, float v) {
        const Vec3 p = A + d * (len * u) + n * (1 - 2 * v);
        return Vec3{p.x, wallTop(u), p.z};
    });
    // End caps at A and B use wallTop(0) and wallTop(1), the low ends.
    b.grid(segments(4, detail), rows, false, Rubble, [=](float u, float v) {
        const Vec3 p = A - n + n * (2 * u);
        return Vec3{p.x, mix(bottomAt(p), wallTop(0), v), p.z};
    });
    b.grid(segments(4, detail), rows, false, Rubble, [=](float u, float v) {
        const Vec3 p = B + n - n * (2 * u);
        return Vec3{p.x, mix(bottomAt(p), wallTop(1), v), p.z};
    });
}

void computeNormals(Mesh& m)
{
    // Sums unnormalised face normals, so larger triangles weigh more. A vertex touched by no
    // triangle, such as a collapsed apex, keeps zero length and gets up.
    m.normals.assign(m.positions.size(), Vec3{});
    for (const auto& t : m.triangles) {
        const Vec3 a = m.positions[size_t(t[0])], b = m.positions[size_t(t[1])],
                   c = m.positions[size_t(t[2])];
        const Vec3 n = cross(b - a, c - a); // length = twice the area
        for (int i = 0; i < 3; ++i)
            m.normals[size_t(t[i])] = m.normals[size_t(t[i])] + n;
    }
    for (Vec3& n : m.normals)
        n = length(n) > 0 ? normalize(n) : up;
}

Vec3 rgb(float r, float g, float b)
{
    return {r, g, b};
}

// ---- materials ----

// The ground blends four layers; their weights change slowly, so they are
// computed once per shaded point and shared by the relief samples around it.
struct GroundMix
{
    // grassBase and rockBase are colours. The w fields are blend amounts in [0, 1], turned into
    // layer weights by groundLayers.
    Vec3 grassBase, rockBase;
    float wPath, wRock, wPlaza;
};

const Vec3 dirtBase{0.25f, 0.165f, 0.085f};
const Vec3 paveBase{0.40f, 0.36f, 0.28f};
const Vec3 paveJoint{0.05f, 0.05f, 0.035f};

GroundMix groundMix(Vec3 p, Vec3 n)
{
    GroundMix g;
    const float r = std::sqrt(p.x * p.x + p.z * p.z);
    // lf brightens or darkens grass and rock together over large patches.
    const float lf = fbm(p * (1 / 7.f), 3, 21);
    const float dry = smoothstep(-0.1f, 0.5f, fbm(p * (1 / 11.f), 2, 22));
    g.grassBase =
        mix(rgb(0.055f, 0.105f, 0.022f), rgb(0.15f, 0.125f, 0.04f), dry) * (1 + 0.25f * lf);
    g.rockBase = rgb(0.17f, 0.16f, 0.14f) * (1 + 0.2f * lf);
    // slope is 1 - n.y. The 0.26 to 0.40 ramp covers tilts of about 42 to 53 degrees before noise.
    const float slope = 1 - n.y;
    g.wRock = smoothstep(0.26f, 0.40f, slope + 0.12f * fbm(p * 0.4f, 2, 23));
    // The path winds about x = 3.5 sin(z / 9) + 1. It is kept out of the plaza by the radius ramp,
    // 9.5 to 11, and fades in over z from 0 to 4.
    const float pathX = 3.5f * std::sin(p.z / 9.f) + 1.f;
    g.wPath = (1 - smoothstep(0.9f, 1.4f, std::fabs(p.x - pathX) + 0.3f * fbm(p * 0.8f, 2, 25))) *
              smoothstep(9.5f, 11.f, r) * smoothstep(0.f, 4.f, p.z);
    // Plaza is 1 inside a radius near 10.3, with a noisy edge.
    g.wPlaza = 1 - smoothstep(10.3f, 10.7f, r + 0.35f * fbm(p * 0.5f, 2, 24));
    return g;
}

Surface groundLayers(const GroundMix& g, Vec3 p, bool fine)
{
    // Plaza overrides rock, rock overrides path, path overrides grass. The four weights always sum
    // to 1: grass + dirt = (1 - wRock)(1 - wPlaza), adding rock gives 1 - wPlaza, adding plaza
    // gives 1.
    const float wGrass = (1 - g.wPath) * (1 - g.wRock) * (1 - g.wPlaza);
    const float wDirt = g.wPath * (1 - g.wRock) * (1 - g.wPlaza);
    const float wRock = g.wRock * (1 - g.wPlaza);
    const float wPlaza = g.wPlaza;
    // The coarse branch has flat colours and height 0; buildScene uses it for vertex colours.
    if (!fine) {
        const Vec3 a = g.grassBase * (0.93f * wGrass) + g.rockBase * (0.86f * wRock) +
                       mix(dirtBase, rgb(0.26f, 0.24f, 0.21f), 0.3f) * wDirt +
                       mix(paveBase, paveJoint, 0.12f) * wPlaza;
        return {a, 0};
    }
    Vec3 a;
    float h = 0;
    // Only the layers present here are evaluated: the fine patterns are the
    // expensive part of a photo.
    if (wGrass > 0) {
        const float blade = 0.5f + 0.5f * fbm(p * 38.f, 3, 31);
        const float clump = 0.5f + 0.5f * fbm(p * 6.f, 2, 32);
        Vec3 grass = g.grassBase * ((0.7f + 0.5f * blade) * (0.8f + 0.4f * clump) * 0.97f);
        // Flowers: cells whose id has low 10 bits below 60, within 0.13 of their point. Bit 11
        // picks the colour.
        const Cell fl = cellular(p.x * 7.f, p.z * 7.f, 33);
        if ((fl.id & 1023u) < 60u && fl.f1 < 0.13f)
            grass = (fl.id & 2048u) ? rgb(0.75f, 0.55f, 0.04f) : rgb(0.72f, 0.72f, 0.68f);
        a = a + grass * wGrass;
        h += (0.03f * blade + 0.02f * clump) * wGrass;
    }
    if (wRock > 0) {
        const float strata = 0.5f + 0.5f * std::sin(p.y * 9.f + 2.f * fbm(p * 0.7f, 2, 41));
        const float speck = 0.5f + 0.5f * fbm(p * 30.f, 2, 42);
        const Cell cr = cellular3(p * 1.6f, 43);
        // f2 - f1 is small near the border between two Voronoi cells, so crack is 1 along those
        // borders.
        const float crack = 1 - smoothstep(0.02f, 0.07f, cr.f2 - cr.f1);
        a = a +
            g.rockBase * ((0.8f + 0.2f * strata) * (0.85f + 0.3f * speck) * (1 - 0.65f * crack) *
                          (0.85f + 0.3f * hash01(int(cr.id & 255u), 0, 0, 44)) * wRock);
        h += (0.04f * strata + 0.02f * speck - 0.05f * crack) * wRock;
    }
    if (wDirt > 0) {
        const Cell pb = cellular(p.x * 9.f, p.z * 9.f, 35);
        const float pebble = 1 - smoothstep(0.26f, 0.34f, pb.f1);
        const float grain = 0.5f + 0.5f * fbm(p * 40.f, 2, 36);
        const Vec3 pebbleColour = mix(rgb(0.30f, 0.28f, 0.24f), rgb(0.22f, 0.18f, 0.14f),
                                      hash01(int(pb.id & 4095u), 1, 0, 37));
        a = a + mix(dirtBase * (0.8f + 0.4f * grain), pebbleColour, pebble) * wDirt;
        // Pebbles stand highest at their centre: 0.34 - f1 shrinks towards the edge.
        h += (0.03f * pebble * (0.34f - pb.f1) * 3.f + 0.01f * grain) * wDirt;
    }
    if (wPlaza > 0) {
        const Cell st = cellular(p.x / 0.95f, p.z / 0.95f, 38);
        // Joints follow the cell borders, as for rock cracks; the stones are about 0.95 across.
        const float j = 1 - smoothstep(0.035f, 0.07f, st.f2 - st.f1);
        const float tint = 0.85f + 0.3f * hash01(int(st.id & 65535u), 2, 0, 39);
        const float lichen = smoothstep(0.35f, 0.6f, fbm(p * 3.f, 2, 40));
        const float grain = fbm(p * 25.f, 2, 45);
        Vec3 stone = paveBase * (tint * (0.9f + 0.2f * (0.5f + 0.5f * grain)));
        stone = mix(stone, rgb(0.20f, 0.24f, 0.12f), 0.5f * lichen);
        a = a + mix(stone, paveJoint, j) * wPlaza;
        h += (-0.03f * j + 0.005f * grain) * wPlaza;
    }
    return {a, h};
}

Surface skirt(Vec3 p, bool fine)
{
    const float band = fbm(Vec3{p.x * 0.05f, p.y * 0.9f, p.z * 0.05f}, 3, 51);
    Vec3 a = mix(rgb(0.20f, 0.13f, 0.07f), rgb(0.31f, 0.23f, 0.14f), 0.5f + 0.5f * band);
    // Reversed edges make a falling ramp: smoothstep(-3, -5, y) is 0 at y = -3 and 1 below -5,
    // greying the deep part.
    a = mix(a, rgb(0.16f, 0.15f, 0.14f), smoothstep(-3.f, -5.f, p.y));
    // Topsoil darkens the band within about 0.1 to 0.6 below the terrain surface.
    const float topsoil = smoothstep(0.6f, 0.1f, terrainHeight(p.x, p.z) - p.y);
    a = mix(a, rgb(0.08f, 0.06f, 0.035f), topsoil);
    if (!fine)
        return {a * 0.95f, 0};
    const Cell st = cellular3(p * 5.f, 52);
    const float stone = 1 - smoothstep(0.25f, 0.32f, st.f1);
    const float grain = 0.5f + 0.5f * fbm(p * 30.f, 2, 53);
    a = mix(a * (0.8f + 0.4f * grain), rgb(0.26f, 0.25f, 0.23f), stone * 0.8f);
    return {a, 0.02f * stone + 0.01f * grain};
}

Surface towerWall(Vec3 p, bool fine)
{
    const float dx = p.x - towerX, dz = p.z - towerZ;
    // atan2(-dz, dx) inverts revolve, so ang equals its 2 pi u. arc is the distance around the
    // wall, giving blocks a fixed size.
    float ang = std::atan2(-dz, dx);
    if (ang < 0)
        ang += 2 * pi;
    const float arc = ang * towerRadius;
    // Height above the ground at the tower axis; negative on the buried foot.
    const float y = p.y - towerGround();

    const float streak = 0.5f + 0.5f * fbm(Vec3{arc * 1.5f, y * 0.2f, 0.f}, 3, 61);
    Vec3 stoneBase = rgb(0.34f, 0.30f, 0.245f) * (0.72f + 0.35f * streak);
    // Damp and moss low down.
    const float moss = smoothstep(1.6f, 0.2f, y + 0.6f * fbm(p * 1.2f, 2, 62));
    stoneBase = mix(stoneBase, rgb(0.09f, 0.12f, 0.04f), 0.7f * moss);
    // Narrow windows at fixed places.
    float window = 0;
    const float windowAngles[3] = {0.6f, 2.7f, 4.4f};
    const float windowFloors[3] = {5.f, 7.5f, 5.f};
    for (int i = 0; i < 3; ++i) {
        float da = std::fabs(ang - windowAngles[i]);
        // Shortest way around, in metres: angles 0.1 and 6.2 are about 0.18 rad apart, not 6.1.
        da = std::min(da, 2 * pi - da) * towerRadius;
        if (da < 0.24f && y > windowFloors[i] && y < windowFloors[i] + 1.3f)
            window = 1;
    }
    const Vec3 mortar = rgb(0.22f, 0.21f, 0.19f);
    if (!fine) {
        const Vec3 a = mix(mix(stoneBase, mortar, 0.1f), rgb(0.015f, 0.015f, 0.015f), window);
        return {a, 0};
    }
    const float courseH = 0.34f, blockL = 0.62f;
    const float course = std::floor(y / courseH);
    // A random shift per course staggers the vertical joints.
    const float offset = hash01(int(course), 0, 0, 63) * blockL;
    const float bu = (arc + offset) / blockL;
    const float block = std::floor(bu);
    const float fu = frac(bu), fv = frac(y / courseH);
    // Distance in metres to the nearest joint; mortar (m near 1) fills edge below about 0.02.
    const float edge = std::min(std::min(fu, 1 - fu) * blockL, std::min(fv, 1 - fv) * courseH);
    const float m = 1 - smoothstep(0.012f, 0.026f, edge);
    const float tint = 0.8f + 0.4f * hash01(int(block), int(course), 0, 64);
    const float warm = hash01(int(block), int(course), 1, 64);
    const float speck = 0.5f + 0.5f * fbm(p * 35.f, 2, 65);
    Vec3 stone = stoneBase * (tint * (0.85f + 0.3f * speck));
    stone = stone * mix(rgb(1.f, 1.f, 1.f), rgb(1.08f, 0.98f, 0.88f), warm);
    Vec3 a = mix(stone, mortar * (0.8f + 0.4f * speck), m);
    a = mix(a, rgb(0.015f, 0.015f, 0.015f), window);
    const float relief = 0.02f * (1 - m) * smoothstep(0.f, 0.06f, edge) + 0.008f * speck;
    return {a, relief - 0.03f * window};
}

Surface roof(Vec3 p, bool fine)
{
    const Vec3 apex{towerX, towerGround() + towerHeight + roofHeight, towerZ};
    // s is measured from the apex down the slope, so tile rows are rings of equal distance from
    // it.
    const float s = length(p - apex);
    const float dx = p.x - towerX, dz = p.z - towerZ;
    const float rad = std::sqrt(dx * dx + dz * dz);
    float ang = std::atan2(-dz, dx);
    if (ang < 0)
        ang += 2 * pi;
    const Vec3 clay = rgb(0.30f, 0.09f, 0.045f);
    const float lichen = smoothstep(0.3f, 0.7f, fbm(p * 0.9f, 3, 71));
    const Vec3 base = mix(clay, rgb(0.22f, 0.20f, 0.10f), 0.5f * lichen);
    if (!fine)
        return {base * 0.82f, 0};
    const float rowL = 0.23f, tileW = 0.26f;
    const float row = std::floor(s / rowL);
    const float fv = frac(s / rowL);
    // Tiles per ring follow the circumference at this radius, at least 6; the radius is floored at
    // 0.3 near the apex.
    const float count = std::max(6.f, std::floor(2 * pi * std::max(rad, 0.3f) / tileW));
    // Odd rows shift by half a tile.
    const float tu = ang / (2 * pi) * count + 0.5f * float(int(row) & 1);
    const float fu = frac(tu);
    const float tint = 0.75f + 0.5f * hash01(int(std::floor(tu)), int(row), 0, 72);
    // The upper part of each tile lies under the row above it: dark there,
    // light towards its own lower edge, with a thin gap between tiles.
    const float shade = 0.45f + 0.55f * smoothstep(0.f, 0.35f, fv);
    const float gap = 1 - smoothstep(0.02f, 0.06f, std::min(fu, 1 - fu));
    const float speck = 0.5f + 0.5f * fbm(p * 40.f, 2, 73);
    const Vec3 a = base * (tint * shade * (1 - 0.7f * gap) * (0.85f + 0.3f * speck));
    return {a, 0.03f * fv - 0.02f * gap};
}

Surface eaves(Vec3 p, bool fine)
{
    const Vec3 wood = rgb(0.10f, 0.06f, 0.03f);
    if (!fine)
        return {wood, 0};
    const float dx = p.x - towerX, dz = p.z - towerZ;
    const float ang = std::atan2(-dz, dx);
    // 30 planks around. frac copes with the negative angles atan2 gives here.
    const float plank = frac(ang * 30.f / (2 * pi));
    const float seam = 1 - smoothstep(0.02f, 0.08f, std::min(plank, 1 - plank));
    const float grain =
        0.5f + 0.5f * fbm(Vec3{ang * 60.f, std::sqrt(dx * dx + dz * dz) * 3.f, 0}, 3, 74);
    return {wood * ((0.8f + 0.4f * grain) * (1 - 0.6f * seam)), -0.01f * seam};
}

Surface marble(Vec3 p, bool fine)
{
    Vec3 base = rgb(0.52f, 0.49f, 0.43f);
    // Weathering: dirt splashed up from the ground, darker low down.
    const float dirt = smoothstep(1.4f, 0.f, p.y + 0.4f * fbm(p * 2.f, 2, 91));
    base = mix(base, rgb(0.24f, 0.21f, 0.15f), 0.75f * dirt);
    const float stain = 0.5f + 0.5f * fbm(p * 0.8f, 2, 92);
    base = base * (0.85f + 0.2f * stain);
    if (!fine)
        return {base * 0.92f, 0};
    const float t = fbm(p * 1.3f, 4, 93);
    // Veins are where this sine crosses zero; the noise term makes them wander.
    const float v = std::fabs(std::sin(p.x * 2.f + p.y * 3.5f + p.z * 1.5f + 5.f * t));
    const float vein = 1 - smoothstep(0.f, 0.12f, v);
    const float speck = 0.5f + 0.5f * fbm(p * 40.f, 2, 94);
    const Cell chip = cellular3(p * 4.f, 95);
    const float pit = 1 - smoothstep(0.05f, 0.12f, chip.f1);
    Vec3 a = mix(base * (0.9f + 0.2f * speck), rgb(0.22f, 0.22f, 0.22f), 0.7f * vein);
    a = a * (1 - 0.5f * pit);
    return {a, -0.004f * vein + 0.004f * speck - 0.01f * pit};
}

Surface rubble(Vec3 p, Vec3 n, bool fine)
{
    // Moss only on faces tilted less than about 25 to 53 degrees from up, in noisy patches.
    const float moss = smoothstep(0.6f, 0.9f, n.y) * smoothstep(-0.2f, 0.4f, fbm(p * 1.5f, 2, 101));
    const Vec3 mossColour = rgb(0.07f, 0.11f, 0.03f);
    const Vec3 joint = rgb(0.06f, 0.055f, 0.045f);
    if (!fine)
        return {mix(mix(rgb(0.27f, 0.255f, 0.225f), joint, 0.18f), mossColour, 0.8f * moss), 0};
    const Cell c = cellular3(p * (1 / 0.32f), 102);
    const float j = 1 - smoothstep(0.04f, 0.10f, c.f2 - c.f1);
    // The low and high 16 bits of the cell id give two independent tints per stone.
    const float h1 = hash01(int(c.id & 65535u), 3, 0, 103);
    const float h2 = hash01(int(c.id >> 16), 4, 0, 103);
    const float speck = 0.5f + 0.5f * fbm(p * 35.f, 2, 104);
    Vec3 stone = mix(rgb(0.32f, 0.28f, 0.22f), rgb(0.24f, 0.24f, 0.23f), h1) *
                 ((0.8f + 0.4f * h2) * (0.85f + 0.3f * speck));
    Vec3 a = mix(stone, joint, j);
    a = mix(a, mossColour * (0.7f + 0.6f * speck), 0.8f * moss);
    // Joints sink, stone centres bulge: 0.5 - f1 is largest at the feature point.
    return {a, -0.05f * j + 0.03f * (0.5f - c.f1) + 0.005f * speck};
}

} // namespace

float terrainHeight(float x, float z)
{
    const Vec3 p{x, 0, z};
    const float r = std::sqrt(x * x + z * z);
    float h = 2.2f * fbm(p * (1 / 16.f), 4, 11);
    // The tile rises towards its edges, so that from inside the horizon is
    // ground, not the tile's cut.
    const float edge = std::max(std::fabs(x), std::fabs(z));
    // Rises by up to about 8 between 20 and 40 from the centre, measured as the larger of |x| and
    // |z|.
    h += 8.f * smoothstep(20.f, 40.f, edge) * (0.7f + 0.3f * fbm(p * (1 / 9.f), 2, 12));
    // A mesa with steep rocky sides in the north-east.
    const float dm = std::sqrt((x - 24.f) * (x - 24.f) + (z + 22.f) * (z + 22.f)) +
                     2.f * fbm(p * (1 / 5.f), 3, 13);
    // dm is a noisy distance to (24, -22); full height within 4.5, none beyond 11.
    h += 7.f * smoothstep(11.f, 4.5f, dm);
    // The mound the tower stands on.
    const float dt2 = (x - towerX) * (x - towerX) + (z - towerZ) * (z - towerZ);
    // Gaussian bump of height 2 at the tower, e.g. about 0.74 at 4 from its axis.
    h += 2.f * std::exp(-dt2 / 40.f);
    // The plaza is level.
    return h * smoothstep(11.f, 15.f, r);
}

Vec3 plazaCentre()
{
    return {0, 0, 0};
}

Vec3 towerCentre()
{
    return {towerX, towerGround(), towerZ};
}

Vec3 wallCentre()
{
    const float x = 0.5f * (wallAx + wallBx), z = 0.5f * (wallAz + wallBz);
    return {x, terrainHeight(x, z), z};
}

Mesh buildScene(int terrainSegments, float objectDetail)
{
    Mesh m;
    Builder b(m);
    // Normals need every triangle, and vertex colours need the normals, so this order is required.
    buildTerrain(b, terrainSegments);
    buildTower(b, objectDetail);
    for (int k = 0; k < columnCount; ++k)
        buildColumn(b, k, objectDetail);
    // Only consecutive pairs of full columns get a lintel. Pair (7, 0) is never tried. With these
    // heights that means k = 0 and k = 5.
    for (int k = 0; k + 1 < columnCount; ++k)
        if (columnHeights[k] == columnFull && columnHeights[k + 1] == columnFull)
            buildLintel(b, k, objectDetail);
    buildWall(b, objectDetail);
    computeNormals(m);
    m.colours.resize(m.positions.size());
    for (size_t i = 0; i < m.positions.size(); ++i) {
        const Surface s =
            surface(Material(m.vertexMaterials[i]), m.positions[i], m.normals[i], false);
        // Coarse albedo, stored gamma-encoded per vertex.
        m.colours[i] = {toDisplay(s.albedo.x), toDisplay(s.albedo.y), toDisplay(s.albedo.z)};
    }
    return m;
}

Surface surface(Material m, Vec3 p, Vec3 n, bool fine)
{
    switch (m) {
    case Ground:
        return groundLayers(groundMix(p, n), p, fine);
    case Skirt:
        return skirt(p, fine);
    case TowerWall:
        return towerWall(p, fine);
    case Roof:
        return roof(p, fine);
    case Eaves:
        return eaves(p, fine);
    case Marble:
        return marble(p, fine);
    case Rubble:
        return rubble(p, n, fine);
    }
    // Reached only for a value outside the listed materials.
    return {{0.5f, 0.5f, 0.5f}, 0};
}

uint8_t toDisplay(float linear)
{
    // 0.5 gives 0.5^(1/2.2) = 0.730, stored as 186; values outside [0, 1] are clamped first.
    const float v = std::pow(clamp01(linear), 1 / 2.2f);
    return uint8_t(std::lround(v * 255.f));
}

const std::vector<SkyStop>& skyStops()
{
    // Red, green, blue and the normalised elevation at which that colour applies, in increasing
    // order from -1 to 1.
    static const std::vector<SkyStop> stops{{0.24f, 0.21f, 0.17f, -1.f},
                                            {0.52f, 0.52f, 0.49f, -0.03f},
                                            {0.80f, 0.84f, 0.87f, 0.f},
                                            {0.58f, 0.72f, 0.90f, 0.16f},
                                            {0.23f, 0.42f, 0.77f, 1.f}};
    return stops;
}

Vec3 skyColour(Vec3 dir)
{
    // h is the elevation angle over a right angle: -1 straight down, 0 level, 1 straight up.
    const float h = std::asin(std::max(-1.f, std::min(1.f, normalize(dir).y))) / (pi / 2);
    const std::vector<SkyStop>& s = skyStops();
    for (size_t k = 0; k + 1 < s.size(); ++k)
        if (h <= s[k + 1].height || k + 2 == s.size()) {
            const float t = clamp01((h - s[k].height) / (s[k + 1].height - s[k].height));
            return mix(Vec3{s[k].red, s[k].green, s[k].blue},
                       Vec3{s[k + 1].red, s[k + 1].green, s[k + 1].blue}, t);
        }
    return {s.back().red, s.back().green, s.back().blue};
}

Surface surfaceWithRelief(Material m, Vec3 p, Vec3 n, Vec3 t1, Vec3 t2, float eps, float& h1,
                          float& h2)
{
    // Ground weights are computed once at p and reused for both offsets; only the fine patterns
    // are resampled.
    if (m == Ground) {
        const GroundMix g = groundMix(p, n);
        h1 = groundLayers(g, p + t1 * eps, true).height;
        h2 = groundLayers(g, p + t2 * eps, true).height;
        return groundLayers(g, p, true);
    }
    // The heights eps along t1 and t2 let the caller take slopes by differences with the returned
    // height.
    h1 = surface(m, p + t1 * eps, n, true).height;
    h2 = surface(m, p + t2 * eps, n, true).height;
    return surface(m, p, n, true);
}

Vec3 sunDirection()
{
    // Used as the direction towards the sun: the renderer lights a normal by its dot product with
    // it.
    return normalize(Vec3{-0.5f, 0.65f, 0.55f});
}

} // namespace demo
