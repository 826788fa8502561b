// A small writer of vtn files for the tests: a model described field by
// field, laid out as the format prescribes, with every count and offset
// overridable so that each fault can be made on purpose.
#pragma once

#include <QByteArray>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vtntest {

inline void put(QByteArray& b, size_t at, const void* p, size_t n)
{
    if (size_t(b.size()) < at + n)
        b.resize(qsizetype(at + n), '\0');
    std::memcpy(b.data() + at, p, n);
}
inline void putU16(QByteArray& b, size_t at, uint16_t v)
{
    const uint8_t x[2] = {uint8_t(v), uint8_t(v >> 8)};
    put(b, at, x, 2);
}
inline void putU32(QByteArray& b, size_t at, uint32_t v)
{
    const uint8_t x[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    put(b, at, x, 4);
}
inline void putU64(QByteArray& b, size_t at, uint64_t v)
{
    putU32(b, at, uint32_t(v));
    putU32(b, at + 4, uint32_t(v >> 32));
}
inline void putF32(QByteArray& b, size_t at, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putU32(b, at, bits);
}

// Signatures as 8 (type, count) pairs.
using Sig = std::array<std::array<uint8_t, 2>, 8>;
inline Sig positionsOnly()
{
    Sig s{};
    s[0] = {5, 3};
    return s;
}
inline Sig fullVertex() // positions, normals, colours, and one extra byte per vertex
{
    Sig s = positionsOnly();
    s[1] = {3, 3};
    s[2] = {1, 4};
    s[3] = {1, 1};
    return s;
}
inline Sig triangles()
{
    Sig s{};
    s[0] = {4, 3};
    return s;
}

// One patch in the raw layout. Vertex j sits at (j, 2j, 3j) + offset; its
// normal is (j, -j, 32767) and its colour (j, 2j, 3j, 255).
struct RawPatch
{
    uint16_t nvert = 3;
    uint16_t nface = 1;
    float offset = 0;
    std::vector<uint16_t> triangles{0, 1, 2};
};

inline uint32_t sigSize(const Sig& s)
{
    static const uint8_t sizes[9] = {0, 1, 1, 2, 2, 4, 4, 4, 8};
    uint32_t total = 0;
    for (const auto& a : s)
        total += (a[0] < 9 ? sizes[a[0]] : 0) * a[1];
    return total;
}

inline QByteArray rawPatch(const RawPatch& p, const Sig& v, const Sig& f)
{
    QByteArray b;
    putU16(b, 0, p.nvert);
    putU16(b, 2, p.nface);
    size_t at = 4;
    for (uint32_t j = 0; j < p.nvert; ++j, at += 12)
        for (int k = 0; k < 3; ++k)
            putF32(b, at + 4 * size_t(k), float(j * uint32_t(k + 1)) + p.offset);
    if (v[1][0] != 0)
        for (uint32_t j = 0; j < p.nvert; ++j, at += 6) {
            putU16(b, at, uint16_t(j));
            putU16(b, at + 2, uint16_t(-int(j)));
            putU16(b, at + 4, 32767);
        }
    if (v[2][0] != 0)
        for (uint32_t j = 0; j < p.nvert; ++j, at += 4) {
            const uint8_t c[4] = {uint8_t(j), uint8_t(2 * j), uint8_t(3 * j), 255};
            put(b, at, c, 4);
        }
    Sig rest = v;
    rest[0] = rest[1] = rest[2] = {0, 0};
    at += size_t(p.nvert) * sigSize(rest);
    if (f[0][0] != 0)
        for (size_t i = 0; i < p.triangles.size(); ++i, at += 2)
            putU16(b, at, p.triangles[i]);
    Sig frest = f;
    frest[0] = {0, 0};
    at += size_t(p.nface) * sigSize(frest);
    b.resize(qsizetype(at), '\0');
    return b;
}

struct TestNode
{
    float error = 0;
    uint32_t first = 0, last = 0;
    std::array<float, 4> sphere{0, 0, 0, 1};
};

// A whole file: header, patch table right after it, the DAG after the table,
// the patches at the next multiples of 256 bytes.
struct TestVtn
{
    Sig vertex = positionsOnly();
    Sig face = triangles();
    uint8_t compression = 0;
    std::array<float, 4> sphere{1, 2, 3, 4};
    std::vector<QByteArray> patchData;
    std::vector<std::array<float, 4>> patchSpheres; // default (0, 0, 0, 1)
    std::vector<TestNode> nodes;
    std::vector<std::array<uint32_t, 2>> links; // target node, patch
    QByteArray dagPadding;                      // bytes after the links, inside the DAG block

    // Overrides of what would be written.
    std::optional<uint32_t> patchCount, dagSize, nodeCount, linkCount;
    std::optional<uint64_t> patchTableOffset, dagOffset;
    std::vector<std::optional<uint32_t>> storedSize, position;

    // Where the index ends and each patch begins, after write().
    mutable uint64_t indexEnd = 0;
    mutable std::vector<uint64_t> patchOffsets;

    QByteArray write() const
    {
        QByteArray b(96, '\0');
        put(b, 0, "VTN1", 4);
        for (int i = 0; i < 8; ++i) {
            put(b, 4 + 2 * size_t(i), vertex[size_t(i)].data(), 2);
            put(b, 20 + 2 * size_t(i), face[size_t(i)].data(), 2);
        }
        b[36] = char(compression);
        const uint32_t np = uint32_t(patchData.size());
        const uint64_t table = 96;
        const uint64_t dag = table + 36 * uint64_t(np);
        const uint32_t dagBytes =
            uint32_t(8 + 32 * nodes.size() + 8 * links.size() + size_t(dagPadding.size()));
        putU32(b, 40, patchCount.value_or(np));
        putU32(b, 44, dagSize.value_or(dagBytes));
        for (int k = 0; k < 4; ++k)
            putF32(b, 64 + 4 * size_t(k), sphere[size_t(k)]);
        putU64(b, 80, patchTableOffset.value_or(table));
        putU64(b, 88, dagOffset.value_or(dag));

        indexEnd = dag + dagBytes;
        uint64_t at = (indexEnd + 255) / 256 * 256;
        patchOffsets.clear();
        for (uint32_t i = 0; i < np; ++i) {
            patchOffsets.push_back(at);
            const size_t e = size_t(table) + 36 * i;
            const uint32_t pos = uint32_t(at / 256);
            putU32(b, e, i < position.size() && position[i] ? *position[i] : pos);
            const uint32_t size = uint32_t(patchData[i].size());
            putU32(b, e + 4, i < storedSize.size() && storedSize[i] ? *storedSize[i] : size);
            const std::array<float, 4> s =
                i < patchSpheres.size() ? patchSpheres[i] : std::array<float, 4>{0, 0, 0, 1};
            for (int k = 0; k < 4; ++k)
                putF32(b, e + 12 + 4 * size_t(k), s[size_t(k)]);
            at += (uint64_t(patchData[i].size()) + 255) / 256 * 256;
        }
        putU32(b, size_t(dag), nodeCount.value_or(uint32_t(nodes.size())));
        putU32(b, size_t(dag) + 4, linkCount.value_or(uint32_t(links.size())));
        size_t q = size_t(dag) + 8;
        for (const TestNode& n : nodes) {
            for (int k = 0; k < 4; ++k)
                putF32(b, q + 4 * size_t(k), n.sphere[size_t(k)]);
            putF32(b, q + 16, n.error);
            putU32(b, q + 24, n.first);
            putU32(b, q + 28, n.last);
            q += 32;
        }
        for (const auto& l : links) {
            putU32(b, q, l[0]);
            putU32(b, q + 4, l[1]);
            q += 8;
        }
        put(b, q, dagPadding.constData(), size_t(dagPadding.size()));
        for (uint32_t i = 0; i < np; ++i)
            put(b, size_t(patchOffsets[i]), patchData[i].constData(), size_t(patchData[i].size()));
        return b;
    }
};

// The smallest model: root -> sink through one triangle patch.
inline TestVtn onePatch()
{
    TestVtn t;
    t.patchData.push_back(rawPatch(RawPatch{}, t.vertex, t.face));
    t.nodes = {TestNode{1.0f, 0, 1}, TestNode{0.0f, 1, 1}};
    t.links = {{1, 0}};
    return t;
}

// Two levels: the root's patch 0 is drawn until it is expanded into nodes 1
// and 2, whose patches 1..4 lead to the sink (node 3).
inline TestVtn twoLevels(const Sig& vertex = fullVertex())
{
    TestVtn t;
    t.vertex = vertex;
    t.nodes = {TestNode{4, 0, 2}, TestNode{2, 2, 4}, TestNode{1.5f, 4, 6}, TestNode{0, 6, 6}};
    t.links = {{1, 0}, {2, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}};
    for (uint16_t i = 0; i < 6; ++i) {
        RawPatch p;
        p.nvert = uint16_t(4 + i);
        p.nface = 2;
        p.offset = float(10 * i);
        p.triangles = {0, 1, 2, 2, 3, uint16_t(p.nvert - 1)};
        t.patchData.push_back(rawPatch(p, t.vertex, t.face));
    }
    return t;
}

} // namespace vtntest
