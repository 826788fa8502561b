// The vtn builder end to end: build a file, read it back with the engine's
// reader, and check that full detail gives back the input, that every cut of
// the graph is crack-free, and that errors never rise towards finer nodes.
#include "mesh/cmesh.h"
#include "mesh/texturesample.h"
#include "multires/builder/deviation.h"
#include "multires/builder/vtnbuilder.h"
#include "multires/vortan.h"

#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>

namespace {

using Key = std::array<int64_t, 3>;
using Tri = std::array<Key, 3>;
using Edge = std::pair<Key, Key>;

// A height field over a w x h grid, with an optional square hole in the
// middle: its open edges are the outline and the hole's rim.
vtnbuild::Input heightField(int w, int h, bool hole, bool colours)
{
    vtnbuild::Input in;
    for (int y = 0; y <= h; ++y)
        for (int x = 0; x <= w; ++x) {
            in.positions.insert(in.positions.end(),
                                {float(x) * 0.5f, float(y) * 0.5f,
                                 std::sin(float(x) * 0.21f) * std::cos(float(y) * 0.17f) * 3.0f});
            in.normals.insert(in.normals.end(), {0, 0, 32767});
            if (colours)
                in.colours.insert(in.colours.end(), {uint8_t(x), uint8_t(y), uint8_t(x ^ y), 255});
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (hole && std::abs(x - w / 2) < w / 8 && std::abs(y - h / 2) < h / 8)
                continue;
            const uint32_t a = uint32_t(y * (w + 1) + x), b = a + 1, c = a + uint32_t(w + 1),
                           d = c + 1;
            in.triangles.insert(in.triangles.end(), {a, b, d, a, d, c});
        }
    return in;
}

// A closed UV sphere: no open edge at all.
vtnbuild::Input sphere(int rings, int segments)
{
    vtnbuild::Input in;
    const float pi = 3.14159265f;
    in.positions.insert(in.positions.end(), {0, 0, 10});
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const float t = pi * float(r) / float(rings), p = 2 * pi * float(s) / float(segments);
            in.positions.insert(
                in.positions.end(),
                {10 * std::sin(t) * std::cos(p), 10 * std::sin(t) * std::sin(p), 10 * std::cos(t)});
        }
    in.positions.insert(in.positions.end(), {0, 0, -10});
    const uint32_t south = uint32_t(in.positions.size() / 3 - 1);
    auto at = [&](int r, int s) { return uint32_t(1 + (r - 1) * segments + (s % segments)); };
    for (int s = 0; s < segments; ++s) {
        in.triangles.insert(in.triangles.end(), {0, at(1, s), at(1, s + 1)});
        in.triangles.insert(in.triangles.end(), {south, at(rings - 1, s + 1), at(rings - 1, s)});
    }
    for (int r = 1; r < rings - 1; ++r)
        for (int s = 0; s < segments; ++s)
            in.triangles.insert(in.triangles.end(), {at(r, s), at(r + 1, s), at(r + 1, s + 1),
                                                     at(r, s), at(r + 1, s + 1), at(r, s + 1)});
    return in;
}

// Disjoint triangles: nothing can be simplified, and three vertices per
// triangle make the vertex limit, not the face limit, cut the cells.
vtnbuild::Input soup(int n)
{
    vtnbuild::Input in;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 100.0f);
    for (int i = 0; i < n; ++i) {
        const float x = u(rng), y = u(rng), z = u(rng);
        in.positions.insert(in.positions.end(), {x, y, z, x + 0.1f, y, z, x, y + 0.1f, z});
        const uint32_t b = uint32_t(3 * i);
        in.triangles.insert(in.triangles.end(), {b, b + 1, b + 2});
    }
    return in;
}

vtnbuild::Input cloud(int n)
{
    vtnbuild::Input in;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-50.0f, 50.0f);
    for (int i = 0; i < n; ++i) {
        in.positions.insert(in.positions.end(), {u(rng), u(rng), u(rng) * 0.1f});
        in.colours.insert(in.colours.end(), {uint8_t(i), uint8_t(i >> 8), 7, 255});
    }
    return in;
}

struct Built
{
    vtnbuild::Report report;
    std::unique_ptr<vor::Vortan> vortan;
    std::vector<vor::Patch> patches;

    ~Built()
    {
        for (vor::Patch& p : patches)
            if (vortan && p.ok())
                vortan->freePatch(p);
    }
};

void buildAndRead(vtnbuild::Input input, const vtnbuild::Options& options, Built& out)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("model.vtn")).toStdString();
    ASSERT_TRUE(vtnbuild::buildVtn(input, options, path, out.report)) << out.report.error;
    out.vortan = std::make_unique<vor::Vortan>();
    ASSERT_TRUE(out.vortan->open(path, false));
    ASSERT_TRUE(out.vortan->isLoaded()) << out.vortan->error();
    for (uint32_t i = 0; i < out.vortan->patches.size(); ++i) {
        out.patches.push_back(out.vortan->loadPatch(i));
        ASSERT_TRUE(out.patches.back().ok()) << "patch " << i << ": " << out.patches.back().error;
    }
    EXPECT_EQ(out.vortan->dag.nodes.size(), out.report.nodes);
    EXPECT_EQ(out.vortan->dag.links.size(), out.report.links);
    EXPECT_EQ(out.vortan->patches.size(), out.report.patches);
}

// Positions compare exactly in raw files, on the lattice in compressed ones.
struct Keyer
{
    bool compressed;
    double step;
    Key operator()(const float* p) const
    {
        Key k;
        for (int a = 0; a < 3; ++a) {
            if (compressed) {
                // Ties go to even, as the encoder rounds.
                k[size_t(a)] = int64_t(std::nearbyint(double(p[a]) / step));
            } else {
                uint32_t bits;
                std::memcpy(&bits, &p[a], 4);
                k[size_t(a)] = bits;
            }
        }
        return k;
    }
};

Tri canonical(Tri t)
{
    // Rotations keep the winding.
    const size_t m = size_t(std::min_element(t.begin(), t.end()) - t.begin());
    std::rotate(t.begin(), t.begin() + long(m), t.end());
    return t;
}

std::multiset<Tri> inputTriangles(const vtnbuild::Input& in, const Keyer& key)
{
    std::multiset<Tri> out;
    for (size_t f = 0; f < in.triangles.size(); f += 3) {
        const Tri t = {key(&in.positions[3 * size_t(in.triangles[f])]),
                       key(&in.positions[3 * size_t(in.triangles[f + 1])]),
                       key(&in.positions[3 * size_t(in.triangles[f + 2])])};
        if (t[0] != t[1] && t[1] != t[2] && t[0] != t[2])
            out.insert(canonical(t));
    }
    return out;
}

void patchTriangles(const vor::Patch& p, const Keyer& key, std::multiset<Tri>& out)
{
    std::vector<float> pos(size_t(p.nvert) * 3);
    std::memcpy(pos.data(), p.positions, pos.size() * 4);
    std::vector<uint16_t> tri(size_t(p.nface) * 3);
    std::memcpy(tri.data(), p.triangles, tri.size() * 2);
    for (size_t f = 0; f < tri.size(); f += 3)
        out.insert(canonical({key(&pos[3 * size_t(tri[f])]), key(&pos[3 * size_t(tri[f + 1])]),
                              key(&pos[3 * size_t(tri[f + 2])])}));
}

std::set<Edge> openEdges(const std::multiset<Tri>& tris)
{
    std::map<Edge, int> count;
    for (const Tri& t : tris)
        for (int k = 0; k < 3; ++k) {
            Key a = t[size_t(k)], b = t[size_t((k + 1) % 3)];
            if (b < a)
                std::swap(a, b);
            ++count[{a, b}];
        }
    std::set<Edge> open;
    for (const auto& [e, n] : count)
        if (n == 1)
            open.insert(e);
    return open;
}

// Nodes in an order where every node follows all of its parents.
std::vector<uint32_t> topologicalOrder(const vor::Dag& dag)
{
    std::vector<int> parents(dag.nodes.size(), 0);
    for (const vor::Link& l : dag.links)
        ++parents[l.node];
    std::vector<uint32_t> order{0};
    for (size_t i = 0; i < order.size(); ++i) {
        const vor::Node& n = dag.nodes[order[i]];
        for (uint32_t k = n.firstLink; k < n.lastLink; ++k)
            if (--parents[dag.links[k].node] == 0)
                order.push_back(dag.links[k].node);
    }
    return order;
}

// The triangles drawn for a set of expanded nodes.
std::multiset<Tri> drawn(const Built& b, const std::vector<bool>& expanded, const Keyer& key)
{
    std::multiset<Tri> out;
    const vor::Dag& dag = b.vortan->dag;
    for (size_t n = 0; n < dag.nodes.size(); ++n) {
        if (!expanded[n])
            continue;
        for (uint32_t k = dag.nodes[n].firstLink; k < dag.nodes[n].lastLink; ++k)
            if (!expanded[dag.links[k].node])
                patchTriangles(b.patches[dag.links[k].patch], key, out);
    }
    return out;
}

void expectMonotoneErrors(const vor::Dag& dag)
{
    const uint32_t sink = uint32_t(dag.nodes.size() - 1);
    for (size_t n = 0; n < dag.nodes.size(); ++n)
        for (uint32_t k = dag.nodes[n].firstLink; k < dag.nodes[n].lastLink; ++k) {
            const uint32_t t = dag.links[k].node;
            EXPECT_GE(dag.nodes[n].error, dag.nodes[t].error) << n << " -> " << t;
            if (t == sink) {
                EXPECT_GT(dag.nodes[t].error, 0.0f);
            }
        }
}

struct MeshCase
{
    const char* name;
    std::function<vtnbuild::Input()> make;
    uint32_t patchFaces;
    bool compress;
    uint32_t minLevels;
};

class BuildMesh : public ::testing::TestWithParam<MeshCase>
{
};

TEST_P(BuildMesh, ReadsBackCrackFreeAtEveryCut)
{
    const MeshCase& tc = GetParam();
    const vtnbuild::Input input = tc.make();
    vtnbuild::Options options;
    options.patchFaces = tc.patchFaces;
    options.compress = tc.compress;
    Built b;
    buildAndRead(input, options, b);
    if (HasFatalFailure())
        return;
    const vor::Dag& dag = b.vortan->dag;
    EXPECT_EQ(b.vortan->header.compressed(), tc.compress);
    EXPECT_GE(b.report.levels, tc.minLevels);
    EXPECT_EQ(b.report.trianglesFull, input.triangles.size() / 3);
    const Keyer key{tc.compress, std::ldexp(1.0, b.report.quantExponent)};

    // Full detail: every node but the sink expanded.
    std::vector<bool> expanded(dag.nodes.size(), true);
    expanded.back() = false;
    const std::multiset<Tri> expected = inputTriangles(input, key);
    const std::multiset<Tri> full = drawn(b, expanded, key);
    EXPECT_EQ(full.size(), expected.size());
    EXPECT_TRUE(full == expected) << "full detail differs from the input";

    // Cuts: the root alone, each level boundary, and random closed sets.
    const std::set<Edge> inputOpen = openEdges(expected);
    const std::vector<uint32_t> order = topologicalOrder(dag);
    ASSERT_EQ(order.size(), dag.nodes.size());
    std::vector<std::vector<uint32_t>> parents(dag.nodes.size());
    for (size_t n = 0; n < dag.nodes.size(); ++n)
        for (uint32_t k = dag.nodes[n].firstLink; k < dag.nodes[n].lastLink; ++k)
            parents[dag.links[k].node].push_back(uint32_t(n));
    std::mt19937 rng(17);
    for (int cut = 0; cut < 16; ++cut) {
        const double p = cut == 0 ? 0.0 : double(cut % 8) / 7.0;
        std::fill(expanded.begin(), expanded.end(), false);
        for (uint32_t n : order) {
            if (n == dag.nodes.size() - 1)
                continue;
            bool closed = true;
            for (uint32_t q : parents[n])
                closed = closed && expanded[q];
            expanded[n] = n == 0 || (closed && std::uniform_real_distribution<>(0, 1)(rng) < p);
        }
        const std::multiset<Tri> tris = drawn(b, expanded, key);
        EXPECT_TRUE(openEdges(tris) == inputOpen) << "cut " << cut << " has cracks";
    }
    expectMonotoneErrors(dag);
}

const MeshCase kMeshes[] = {
    {"HeightFieldWithHole", [] { return heightField(120, 90, true, true); }, 2000, false, 4},
    {"HeightFieldWithHoleCompressed", [] { return heightField(120, 90, true, true); }, 2000, true,
     4},
    {"ClosedSphere", [] { return sphere(60, 80); }, 1500, false, 3},
    {"ClosedSphereCompressed", [] { return sphere(60, 80); }, 1500, true, 3},
    {"SinglePatch", [] { return heightField(10, 10, false, false); }, 8192, false, 1},
    {"SoupCutByVertexLimit", [] { return soup(22000); }, 65535, false, 1},
    {"SoupCutByVertexLimitCompressed", [] { return soup(22000); }, 65535, true, 1},
};

INSTANTIATE_TEST_SUITE_P(VtnBuild, BuildMesh, ::testing::ValuesIn(kMeshes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VtnBuild, SinglePatchIsRootToSink)
{
    Built b;
    buildAndRead(heightField(4, 4, false, false), vtnbuild::Options(), b);
    if (HasFatalFailure())
        return;
    const vor::Dag& dag = b.vortan->dag;
    ASSERT_EQ(dag.nodes.size(), 2u);
    ASSERT_EQ(dag.links.size(), 1u);
    EXPECT_EQ(dag.links[0].node, 1u);
    EXPECT_EQ(b.patches[0].nface, 32);
    EXPECT_EQ(b.patches[0].nvert, 25);
}

TEST(VtnBuild, PointCloudKeepsEveryPoint)
{
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "raw");
        const vtnbuild::Input input = cloud(40000);
        vtnbuild::Options options;
        options.patchFaces = 3000;
        options.compress = compress;
        Built b;
        buildAndRead(input, options, b);
        if (HasFatalFailure())
            return;
        EXPECT_FALSE(b.vortan->header.faceSignature.has(0));
        EXPECT_GE(b.report.levels, 4u);
        const Keyer key{compress, std::ldexp(1.0, b.report.quantExponent)};
        std::multiset<Key> expected, got;
        for (size_t v = 0; v < input.positions.size(); v += 3)
            expected.insert(key(&input.positions[v]));
        const vor::Dag& dag = b.vortan->dag;
        const uint32_t sink = uint32_t(dag.nodes.size() - 1);
        for (const vor::Link& l : dag.links) {
            if (l.node != sink)
                continue;
            const vor::Patch& p = b.patches[l.patch];
            EXPECT_EQ(p.nface, 0);
            std::vector<float> pos(size_t(p.nvert) * 3);
            std::memcpy(pos.data(), p.positions, pos.size() * 4);
            for (size_t v = 0; v < pos.size(); v += 3)
                got.insert(key(&pos[v]));
        }
        EXPECT_TRUE(got == expected);
        // Each coarser level holds about half the points of the one below.
        uint64_t root = 0;
        for (uint32_t k = dag.nodes[0].firstLink; k < dag.nodes[0].lastLink; ++k)
            root += b.patches[dag.links[k].patch].nvert;
        EXPECT_LE(root, 3000u);
        expectMonotoneErrors(dag);
    }
}

TEST(VtnBuild, RejectsBadInput)
{
    struct Case
    {
        const char* name;
        std::function<void(vtnbuild::Input&, vtnbuild::Options&)> spoil;
    };
    const Case cases[] = {
        {"index out of range",
         [](vtnbuild::Input& in, vtnbuild::Options&) { in.triangles[4] = 1000; }},
        {"no vertices", [](vtnbuild::Input& in, vtnbuild::Options&) { in = vtnbuild::Input(); }},
        {"patch size 0", [](vtnbuild::Input&, vtnbuild::Options& o) { o.patchFaces = 0; }},
        {"patch size over 16 bits",
         [](vtnbuild::Input&, vtnbuild::Options& o) { o.patchFaces = 65536; }},
        {"not a number",
         [](vtnbuild::Input& in, vtnbuild::Options&) { in.positions[1] = std::nanf(""); }},
        {"normals of another count",
         [](vtnbuild::Input& in, vtnbuild::Options&) { in.normals.pop_back(); }},
    };
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("bad.vtn")).toStdString();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vtnbuild::Input in = heightField(3, 3, false, false);
        vtnbuild::Options options;
        c.spoil(in, options);
        vtnbuild::Report report;
        EXPECT_FALSE(vtnbuild::buildVtn(in, options, path, report));
        EXPECT_FALSE(report.error.empty());
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
    }
}

// A rolling surface with bumps a few triangles wide: each level loses some
// of them, so deviations add up through the levels.
vtnbuild::Input bumpySurface(int n)
{
    vtnbuild::Input in;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            in.positions.insert(in.positions.end(),
                                {float(x), float(y),
                                 4 * std::sin(float(x) * 0.05f) * std::cos(float(y) * 0.07f) +
                                     0.6f * std::sin(float(x) * 1.3f) * std::sin(float(y) * 1.1f)});
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint32_t a = uint32_t(y * (n + 1) + x), b = a + 1, c = a + uint32_t(n + 1),
                           d = c + 1;
            in.triangles.insert(in.triangles.end(), {a, b, d, a, d, c});
        }
    return in;
}

double pointTriangleDistance(const float* p, const float* a, const float* b, const float* c)
{
    // Inside the prism over the triangle: the distance to its plane; else
    // the nearest of the three edges.
    auto sub = [](const float* u, const float* v, double* w) {
        for (int k = 0; k < 3; ++k)
            w[k] = double(u[k]) - double(v[k]);
    };
    auto dot = [](const double* u, const double* v) {
        return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    };
    auto cross = [](const double* u, const double* v, double* w) {
        w[0] = u[1] * v[2] - u[2] * v[1];
        w[1] = u[2] * v[0] - u[0] * v[2];
        w[2] = u[0] * v[1] - u[1] * v[0];
    };
    double ab[3], ac[3], ap[3], n[3];
    sub(b, a, ab);
    sub(c, a, ac);
    sub(p, a, ap);
    cross(ab, ac, n);
    const double nn = dot(n, n);
    if (nn > 0) {
        const float* corners[3] = {a, b, c};
        bool inside = true;
        for (int k = 0; k < 3; ++k) {
            double e[3], q[3], w[3];
            sub(corners[(k + 1) % 3], corners[k], e);
            sub(p, corners[k], q);
            cross(e, q, w);
            inside = inside && dot(w, n) >= 0;
        }
        if (inside)
            return std::abs(dot(ap, n)) / std::sqrt(nn);
    }
    double best = 1e30;
    const float* corners[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
        const float* u = corners[k];
        const float* v = corners[(k + 1) % 3];
        double e[3], q[3];
        sub(v, u, e);
        sub(p, u, q);
        const double ee = dot(e, e);
        const double t = ee > 0 ? std::clamp(dot(q, e) / ee, 0.0, 1.0) : 0.0;
        double d[3];
        for (int i = 0; i < 3; ++i)
            d[i] = q[i] - t * e[i];
        best = std::min(best, std::sqrt(dot(d, d)));
    }
    return best;
}

// For every node, the geometry it stands for (the patches on the links into
// it) lies within its stored error of every original vertex under it: on a
// height field, the full-detail vertices whose (x, y) its triangles cover.
TEST(VtnBuild, NodeErrorsBoundTheDeviationFromTheOriginal)
{
    vtnbuild::Options options;
    options.patchFaces = 256;
    Built b;
    buildAndRead(bumpySurface(60), options, b);
    const vor::Dag& dag = b.vortan->dag;
    const uint32_t sink = uint32_t(dag.nodes.size() - 1);
    ASSERT_GE(b.report.levels, 4u);
    using P = std::array<float, 3>;
    auto point = [&](uint32_t patch, uint16_t v) {
        P p;
        std::memcpy(p.data(), b.patches[patch].positions + 12 * size_t(v), 12);
        return p;
    };
    auto triangles = [&](uint32_t patch) {
        std::vector<std::array<P, 3>> out;
        const vor::Patch& g = b.patches[patch];
        for (uint32_t f = 0; f < g.nface; ++f) {
            uint16_t t[3];
            std::memcpy(t, g.triangles + 6 * size_t(f), 6);
            out.push_back({point(patch, t[0]), point(patch, t[1]), point(patch, t[2])});
        }
        return out;
    };
    std::vector<std::vector<std::array<P, 3>>> stands(dag.nodes.size());
    std::vector<P> original;
    for (uint32_t v = 0; v < sink; ++v)
        for (uint32_t l = dag.nodes[v].firstLink; l < dag.nodes[v].lastLink; ++l) {
            const vor::Link& link = dag.links[l];
            for (const auto& t : triangles(link.patch))
                stands[link.node].push_back(t);
            if (link.node == sink)
                for (uint16_t i = 0; i < b.patches[link.patch].nvert; ++i)
                    original.push_back(point(link.patch, i));
        }
    // Inside the triangle seen from above; slivers standing upright on the
    // border (no area from above) cover nothing.
    auto covers = [](const std::array<P, 3>& t, const P& p) {
        auto side = [&](const P& u, const P& v, const P& q) {
            return (v[0] - u[0]) * (q[1] - u[1]) - (v[1] - u[1]) * (q[0] - u[0]);
        };
        if (std::abs(side(t[0], t[1], t[2])) < 1e-6f)
            return false;
        const float a = side(t[0], t[1], p), c = side(t[1], t[2], p), d = side(t[2], t[0], p);
        return (a >= 0 && c >= 0 && d >= 0) || (a <= 0 && c <= 0 && d <= 0);
    };
    int checked = 0;
    for (uint32_t n = 1; n < sink; ++n) {
        const auto& g = stands[n];
        double measured = 0;
        for (const P& p : original) {
            if (std::none_of(g.begin(), g.end(), [&](const auto& t) { return covers(t, p); }))
                continue;
            double nearest = 1e30;
            for (const auto& t : g)
                nearest = std::min(nearest, pointTriangleDistance(p.data(), t[0].data(),
                                                                  t[1].data(), t[2].data()));
            measured = std::max(measured, nearest);
        }
        EXPECT_GE(double(dag.nodes[n].error) * (1 + 1e-5), measured) << "node " << n;
        checked += measured > 0;
    }
    EXPECT_GT(checked, 10);
}

// The file opens with one read: header, patch table, DAG and the root's
// patches first, then the patches of coarser nodes before those of finer
// ones.
TEST(VtnBuild, LaysPatchesOutCoarseToFineAfterTheIndex)
{
    vtnbuild::Options options;
    options.patchFaces = 256;
    options.compress = true;
    Built b;
    buildAndRead(bumpySurface(60), options, b);
    const vor::Vortan& v = *b.vortan;
    EXPECT_EQ(96u, v.header.patchTableOffset);
    uint64_t rootEnd = 0, othersStart = UINT64_MAX;
    const vor::Node& root = v.dag.nodes[0];
    std::vector<bool> fromRoot(v.patches.size(), false);
    for (uint32_t l = root.firstLink; l < root.lastLink; ++l)
        fromRoot[v.dag.links[l].patch] = true;
    for (uint32_t p = 0; p < v.patches.size(); ++p) {
        const vor::PatchEntry& e = v.patches[p];
        if (fromRoot[p])
            rootEnd = std::max(rootEnd, e.offset() + e.size);
        else
            othersStart = std::min(othersStart, e.offset());
    }
    EXPECT_LT(rootEnd, othersStart);
    EXPECT_LE(rootEnd, vor::Vortan::kPrefixBytes);
    // Node by node in DAG order, the patches of its links never lie before
    // those of an earlier node (nodes are numbered coarse to fine).
    uint64_t last = 0;
    for (uint32_t n = 0; n + 1 < v.dag.nodes.size(); ++n)
        for (uint32_t l = v.dag.nodes[n].firstLink; l < v.dag.nodes[n].lastLink; ++l) {
            const uint64_t at = v.patches[v.dag.links[l].patch].offset();
            EXPECT_GE(at, last) << "node " << n;
            last = at;
        }
}

} // namespace

// The builder's nearest-triangle search prunes cells and triangles by their
// boxes and starts from the last answer: it must still find the nearest
// distance a plain scan finds, for points inside, on and outside the grid,
// asked in neighbour order and at random.
TEST(VtnBuild, TriangleGridFindsTheNearestTriangle)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    struct Case
    {
        const char* name;
        std::vector<float> positions;
        std::vector<uint32_t> triangles;
    };
    std::vector<Case> cases;
    {
        // A bumpy sheet of uneven triangles, as a simplification leaves.
        Case c{"uneven sheet", {}, {}};
        const int n = 40;
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) {
                const float jx = x % 7 == 3 ? 0.45f : 0.0f;
                c.positions.insert(c.positions.end(), {float(x) + jx, float(y) * 1.5f,
                                                       std::sin(float(x * y) * 0.05f)});
            }
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; x += 1 + (y % 3)) {
                const uint32_t a = uint32_t(y * (n + 1) + x), b = a + uint32_t(1 + (y % 3)),
                               c0 = a + uint32_t(n + 1), d = c0 + uint32_t(1 + (y % 3));
                if (x + 1 + (y % 3) > n)
                    continue;
                c.triangles.insert(c.triangles.end(), {a, b, d, a, d, c0});
            }
        cases.push_back(c);
    }
    {
        // Triangles of every size filling a volume, slivers and points
        // among them.
        Case c{"soup", {}, {}};
        for (int i = 0; i < 600; ++i) {
            const float s = i % 50 == 0 ? 40.0f : i % 5 == 0 ? 0.0f : 2.0f;
            const float x = u(rng) * 50, y = u(rng) * 50, z = u(rng) * 50;
            c.positions.insert(c.positions.end(), {x, y, z, x + s * u(rng), y + s * u(rng), z,
                                                   x + s * u(rng), y, z + s * u(rng)});
            const uint32_t b = uint32_t(3 * i);
            c.triangles.insert(c.triangles.end(), {b, b + 1, b + 2});
        }
        cases.push_back(c);
    }
    {
        Case c{"one triangle", {0, 0, 0, 10, 0, 0, 0, 10, 0}, {0, 1, 2}};
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        for (size_t i = 0; i < c.positions.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], c.positions[i]);
            hi[i % 3] = std::max(hi[i % 3], c.positions[i]);
        }
        std::vector<std::array<float, 3>> queries;
        // Neighbour order: a walk across the box and past its ends.
        for (int i = 0; i <= 400; ++i) {
            const float t = float(i) / 400.0f * 1.4f - 0.2f;
            queries.push_back({lo[0] + (hi[0] - lo[0]) * t, lo[1] + (hi[1] - lo[1]) * t * 0.7f,
                               lo[2] + (hi[2] - lo[2]) * 0.5f});
        }
        // At random, inside and far outside.
        for (int i = 0; i < 600; ++i) {
            const float spread = i % 4 == 0 ? 3.0f : 1.0f;
            std::array<float, 3> q;
            for (int a = 0; a < 3; ++a)
                q[a] = lo[a] + (hi[a] - lo[a]) * ((u(rng) - 0.5f) * spread + 0.5f);
            queries.push_back(q);
        }
        // On the vertices themselves, and on the box's corners.
        for (size_t v = 0; v < c.positions.size() / 3; v += 7)
            queries.push_back({c.positions[3 * v], c.positions[3 * v + 1], c.positions[3 * v + 2]});
        queries.push_back({lo[0], lo[1], lo[2]});
        queries.push_back({hi[0], hi[1], hi[2]});

        const vtnbuild::TriangleGrid grid(c.positions.data(), c.triangles);
        for (const auto& q : queries) {
            double nearest = 1e30;
            for (size_t t = 0; t < c.triangles.size(); t += 3)
                nearest = std::min(nearest,
                                   pointTriangleDistance(q.data(), &c.positions[3 * c.triangles[t]],
                                                         &c.positions[3 * c.triangles[t + 1]],
                                                         &c.positions[3 * c.triangles[t + 2]]));
            const vtnbuild::TriangleGrid::Hit hit = grid.nearest(q.data());
            ASSERT_TRUE(hit.found);
            EXPECT_NEAR(double(hit.distance), nearest, 1e-4 * (1 + nearest))
                << "at " << q[0] << " " << q[1] << " " << q[2];
            // The weights name the nearest point of the triangle it names.
            const uint32_t* t = &c.triangles[3 * size_t(hit.triangle)];
            double d2 = 0;
            for (int a = 0; a < 3; ++a) {
                double x = 0;
                for (int k = 0; k < 3; ++k)
                    x += double(hit.weights[k]) * c.positions[3 * size_t(t[k]) + size_t(a)];
                d2 += (x - q[size_t(a)]) * (x - q[size_t(a)]);
            }
            EXPECT_NEAR(std::sqrt(d2), nearest, 1e-3 * (1 + nearest));
        }
    }
}

// Bilinear samples as the GL takes a repeating texture: pixel centres at
// (i + 0.5) / size, rows from the bottom, wrapping at both ends.
TEST(TextureBaking, SamplesBilinearlyAndRepeats)
{
    // 2 x 2: bottom row red, green; top row blue, white.
    TexturePicture picture;
    picture.width = 2;
    picture.height = 2;
    picture.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    struct Case
    {
        float u, v;
        std::array<float, 4> rgba;
    };
    const Case cases[] = {
        {0.25f, 0.25f, {255, 0, 0, 255}},            // the red pixel's centre
        {0.75f, 0.25f, {0, 255, 0, 255}},            // green's
        {0.25f, 0.75f, {0, 0, 255, 255}},            // blue's (the top row)
        {0.5f, 0.25f, {127.5f, 127.5f, 0, 255}},     // between red and green
        {0.5f, 0.5f, {127.5f, 127.5f, 127.5f, 255}}, // all four
        {0.0f, 0.25f, {127.5f, 127.5f, 0, 255}},     // the left edge wraps to green
        {1.25f, -0.75f, {255, 0, 0, 255}},           // whole turns change nothing
        {-0.25f, 0.25f, {0, 255, 0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.u) + ", " + std::to_string(c.v));
        float out[4] = {-1, -1, -1, -1};
        ASSERT_TRUE(sampleBilinear(picture, c.u, c.v, out));
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(out[k], c.rgba[size_t(k)], 1e-3);
    }
    float out[4] = {-1, -1, -1, -1};
    EXPECT_FALSE(sampleBilinear(picture, std::nanf(""), 0.5f, out));
    EXPECT_FALSE(sampleBilinear(picture, 0.5f, INFINITY, out));
    EXPECT_FALSE(sampleBilinear(TexturePicture(), 0.5f, 0.5f, out));
    picture.rgba.pop_back(); // fewer bytes than the size says
    EXPECT_FALSE(sampleBilinear(picture, 0.5f, 0.5f, out));
    EXPECT_EQ(out[0], -1.0f);
}

// Two triangles sharing an edge whose corners name different places of the
// texture (a seam), one more with a texture index that names no picture:
// each welded vertex takes the mean of its corners, the texel times the
// vertex colour; a corner without a picture gives the vertex colour.
TEST(TextureBaking, SeamVerticesTakeTheMeanOfTheirCorners)
{
    TexturePicture picture; // 2 x 1: black, white
    picture.width = 2;
    picture.height = 1;
    picture.rgba = {0, 0, 0, 255, 255, 255, 255, 255};
    CMesh mesh;
    const float corners[5][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 0, 0}};
    for (const auto& p : corners) {
        CVertex v;
        v.p = {p[0], p[1], p[2]};
        v.c = {200, 100, 50, 255};
        mesh.vert.push_back(v);
    }
    auto face = [&](std::array<int, 3> v, float u, int16_t texture) {
        CFace f;
        f.v = v;
        for (CWedgeTex& t : f.wt)
            t = {u, 0.5f, texture};
        mesh.face.push_back(f);
    };
    face({0, 1, 2}, 0.25f, 0); // all black texels
    face({1, 3, 2}, 0.75f, 0); // all white texels
    face({1, 4, 3}, 0.75f, 7); // no such picture: the vertex colour
    mesh.updateCounts();
    vtnbuild::Input in;
    std::string error;
    const std::vector<TexturePicture> pictures{picture};
    ASSERT_TRUE(vtnbuild::fromMesh(mesh, false, false, &pictures, in, error)) << error;
    ASSERT_EQ(in.colours.size(), 5u * 4);
    const std::array<uint8_t, 4> expected[5] = {
        {0, 0, 0, 255},      // black corner only
        {133, 67, 33, 255},  // black, white, untextured: (0 + 200 + 200) / 3 ...
        {100, 50, 25, 255},  // black and white
        {200, 100, 50, 255}, // white, untextured
        {200, 100, 50, 255}, // untextured only
    };
    for (size_t v = 0; v < 5; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ((std::array<uint8_t, 4>{in.colours[4 * v], in.colours[4 * v + 1],
                                          in.colours[4 * v + 2], in.colours[4 * v + 3]}),
                  expected[v]);
    }
    // Without pictures the mesh keeps no colours at all, as before.
    ASSERT_TRUE(vtnbuild::fromMesh(mesh, false, false, nullptr, in, error));
    EXPECT_TRUE(in.colours.empty());
}
