// Deterministic benchmark meshes and their writers.
#include "meshgen.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Owns one FILE* opened "wb". f stays null when the open fails, and each writer returns false on
// that before writing anything.
struct File
{
    explicit File(const std::string& path) : f(std::fopen(path.c_str(), "wb")) {}
    ~File()
    {
        if (f)
            std::fclose(f);
    }
    // Returns whether the final fclose succeeded, so buffered data that fails to flush counts as a
    // failed write. Nulling f stops the destructor from closing it a second time.
    bool close()
    {
        const bool ok = f && std::fclose(f) == 0;
        f = nullptr;
        return ok;
    }
    FILE* f;
};

} // namespace

BenchMesh makeGrid(int cells)
{
    BenchMesh m;
    // There are side vertices per row, stored row by row at index i * side + j. With cells 1000
    // that is 1001 × 1001 = 1,002,001 vertices.
    const int side = cells + 1;
    m.p.reserve(size_t(side) * side);
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            const float x = float(j) / float(cells), y = float(i) / float(cells);
            // z is a small wave and dx, dy are its partial derivatives. (-dx, -dy, 1) divided by
            // its length is the unit normal of this height field.
            const float z = 0.05f * std::sin(17.0f * x) * std::cos(13.0f * y);
            const float dx = 0.05f * 17.0f * std::cos(17.0f * x) * std::cos(13.0f * y);
            const float dy = -0.05f * 13.0f * std::sin(17.0f * x) * std::sin(13.0f * y);
            const float len = std::sqrt(dx * dx + dy * dy + 1.0f);
            m.p.push_back({x, y, z});
            m.n.push_back({-dx / len, -dy / len, 1.0f / len});
            // Red and green run from 0 to 255 across x and y. Blue is 128 + 2000z, and with |z| ≤
            // 0.05 it stays within 28..228.
            m.c.push_back({uint8_t(255 * x), uint8_t(255 * y), uint8_t(128 + 2000 * z)});
        }
    }
    m.f.reserve(size_t(2) * cells * cells);
    for (int i = 0; i < cells; ++i) {
        for (int j = 0; j < cells; ++j) {
            // Each cell is split along its a–d diagonal into two triangles. For cell (0,0) with
            // side 1001, a is 0, b is 1, c is 1001 and d is 1002, giving faces {0,1,1002} and
            // {0,1002,1001}.
            const int a = i * side + j, b = a + 1, c = a + side, d = c + 1;
            m.f.push_back({a, b, d});
            m.f.push_back({a, d, c});
        }
    }
    return m;
}

bool writePlyBinary(const BenchMesh& m, const std::string& path)
{
    File out(path);
    if (!out.f)
        return false;
    std::fprintf(out.f,
                 "ply\nformat binary_little_endian 1.0\ncomment vistrel benchmark\n"
                 "element vertex %zu\nproperty float x\nproperty float y\nproperty float z\n"
                 "property float nx\nproperty float ny\nproperty float nz\n"
                 "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                 "element face %zu\nproperty list uchar int vertex_indices\nend_header\n",
                 m.p.size(), m.f.size());
    std::vector<char> buf;
    // Each vertex record is 27 bytes: six floats (24 bytes) and then three uchar colours, in the
    // header's property order. The whole body goes into one buffer and is written with a single
    // fwrite.
    buf.reserve(m.p.size() * 27);
    for (size_t i = 0; i < m.p.size(); ++i) {
        char rec[27];
        std::memcpy(rec, m.p[i].data(), 12);
        std::memcpy(rec + 12, m.n[i].data(), 12);
        std::memcpy(rec + 24, m.c[i].data(), 3);
        buf.insert(buf.end(), rec, rec + 27);
    }
    for (const auto& f : m.f) {
        char rec[13];
        // A face record is 13 bytes: the uchar count 3 followed by three 4-byte ints, as "property
        // list uchar int" declares.
        rec[0] = 3;
        std::memcpy(rec + 1, f.data(), 12);
        buf.insert(buf.end(), rec, rec + 13);
    }
    return std::fwrite(buf.data(), 1, buf.size(), out.f) == buf.size() && out.close();
}

bool writePlyAscii(const BenchMesh& m, const std::string& path)
{
    File out(path);
    if (!out.f)
        return false;
    std::fprintf(out.f,
                 "ply\nformat ascii 1.0\ncomment vistrel benchmark\n"
                 "element vertex %zu\nproperty float x\nproperty float y\nproperty float z\n"
                 "property float nx\nproperty float ny\nproperty float nz\n"
                 "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                 "element face %zu\nproperty list uchar int vertex_indices\nend_header\n",
                 m.p.size(), m.f.size());
    // %g keeps six significant digits, so the values read back from this file are rounded versions
    // of the floats held in memory.
    for (size_t i = 0; i < m.p.size(); ++i)
        std::fprintf(out.f, "%g %g %g %g %g %g %d %d %d\n", m.p[i][0], m.p[i][1], m.p[i][2],
                     m.n[i][0], m.n[i][1], m.n[i][2], m.c[i][0], m.c[i][1], m.c[i][2]);
    for (const auto& f : m.f)
        std::fprintf(out.f, "3 %d %d %d\n", f[0], f[1], f[2]);
    return out.close();
}

bool writeStlBinary(const BenchMesh& m, const std::string& path)
{
    File out(path);
    if (!out.f)
        return false;
    // The string initialiser zero-fills the rest of head, so every one of the 80 copied bytes is
    // defined.
    char head[80] = "vistrel benchmark";
    const uint32_t count = uint32_t(m.f.size());
    // Binary STL is an 80-byte header, a uint32 triangle count, and then 50 bytes per triangle.
    // For 2,000,000 triangles that is 100,000,084 bytes.
    std::vector<char> buf(80 + 4 + size_t(50) * count);
    std::memcpy(buf.data(), head, 80);
    std::memcpy(buf.data() + 80, &count, 4);
    char* rec = buf.data() + 84;
    for (const auto& f : m.f) {
        const auto& a = m.p[size_t(f[0])];
        const auto& b = m.p[size_t(f[1])];
        const auto& c = m.p[size_t(f[2])];
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // The face normal is the cross product of the edges a→b and a→c, then normalised. A
        // degenerate triangle has zero length and gets a zero normal instead of a division by
        // zero.
        float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                      u[0] * v[1] - u[1] * v[0]};
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (float& x : n)
            x = len > 0 ? x / len : 0;
        std::memcpy(rec, n, 12);
        std::memcpy(rec + 12, a.data(), 12);
        std::memcpy(rec + 24, b.data(), 12);
        std::memcpy(rec + 36, c.data(), 12);
        // The last two bytes of each record are the attribute count, written as zero.
        std::memset(rec + 48, 0, 2);
        rec += 50;
    }
    return std::fwrite(buf.data(), 1, buf.size(), out.f) == buf.size() && out.close();
}

bool writeObj(const BenchMesh& m, const std::string& path)
{
    File out(path);
    if (!out.f)
        return false;
    std::fprintf(out.f, "# vistrel benchmark\n");
    // Colours are written as fractions of 255, so they fall in 0..1.
    for (size_t i = 0; i < m.p.size(); ++i)
        std::fprintf(out.f, "v %g %g %g %g %g %g\n", m.p[i][0], m.p[i][1], m.p[i][2],
                     m.c[i][0] / 255.0, m.c[i][1] / 255.0, m.c[i][2] / 255.0);
    for (size_t i = 0; i < m.n.size(); ++i)
        std::fprintf(out.f, "vn %g %g %g\n", m.n[i][0], m.n[i][1], m.n[i][2]);
    // OBJ indices start at 1, hence the +1. Each vertex's normal has the same index as the vertex,
    // so a//a uses one number for both.
    for (const auto& f : m.f)
        std::fprintf(out.f, "f %d//%d %d//%d %d//%d\n", f[0] + 1, f[0] + 1, f[1] + 1, f[1] + 1,
                     f[2] + 1, f[2] + 1);
    return out.close();
}
