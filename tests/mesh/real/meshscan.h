// Small scanners that read mesh files the plain way, independently of the
// importers, so that the tests can compare an import against what the file
// text says: vertex positions (and colours where the format gives them), the
// polygons in file order, and the load mask the import should report.
//
// They understand only what the chosen real files use and give up with an
// error message on anything else; speed and hostile input are no concern.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ScannedMesh
{
    std::vector<std::array<float, 3>> positions;
    // One per vertex when the file gives the colour; empty otherwise.
    std::vector<std::array<uint8_t, 4>> colors;
    // Vertex indices (0-based) of each polygon, in file order.
    std::vector<std::vector<int>> polygons;
    int mask = 0;                      // the Mask::IOM_* bits the file provides
    std::vector<std::string> textures; // OBJ: texture names of its libraries
    std::string error;                 // non-empty when the scanner gave up

    // A polygon of n corners becomes n - 2 triangles.
    int triangles() const;
};

// PLY, ASCII or binary little-endian, any elements and properties.
ScannedMesh scanPly(const std::string& path);
// STL by facet count at offset 80 (binary) or by "facet normal" lines (ASCII).
ScannedMesh scanStlBinary(const std::string& path);
ScannedMesh scanStlAscii(const std::string& path);
// OFF and COFF (colours as 3 or 4 integers or floats after the position).
ScannedMesh scanOff(const std::string& path);
// OBJ with its MTL libraries: materials give the colour of later vertices.
ScannedMesh scanObj(const std::string& path);
