// The benchmark's input: a deterministic wavy grid with normals and colours,
// written in each format the importers read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct BenchMesh
{
    std::vector<std::array<float, 3>> p, n;
    std::vector<std::array<uint8_t, 3>> c;
    std::vector<std::array<int, 3>> f;
};

// A (cells + 1)^2-vertex grid of 2 * cells^2 triangles; the same every run.
BenchMesh makeGrid(int cells);

// Writers; each returns false when the file cannot be written.
bool writePlyBinary(const BenchMesh& m, const std::string& path);
bool writePlyAscii(const BenchMesh& m, const std::string& path);
// Binary STL: one record per triangle, with its face normal.
bool writeStlBinary(const BenchMesh& m, const std::string& path);
// OBJ with "v x y z r g b" colours, "vn" normals and "f a//a b//b c//c".
bool writeObj(const BenchMesh& m, const std::string& path);
