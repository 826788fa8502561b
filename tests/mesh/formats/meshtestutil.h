// Helpers shared by the mesh format tests: a private temporary folder, file
// writing, and the invariants every imported mesh must keep whatever the input.
#pragma once

#include "mesh/cmesh.h"

#include <functional>
#include <string>

// A fresh folder under $TMPDIR, removed with its contents on destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& name) const { return _dir + "/" + name; }
    // Writes bytes to name in the folder and returns the full path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string _dir;
};

// Adds a gtest failure for every broken invariant: face references inside the
// vertex array, vn and fn equal to the live element counts.
void expectMeshSane(const CMesh& mesh);

using Importer = int (*)(CMesh&, const std::string&, int*);

// Imports every proper prefix of bytes (and the whole) from its own file and
// calls check(prefixLength, code, mesh) after each, having checked the mesh
// invariants. Under the address sanitizer any over-read of the importer's
// buffers shows up here.
void forEachPrefix(const TempDir& dir, const std::string& name, const std::string& bytes,
                   Importer importer, const std::function<void(size_t, int, const CMesh&)>& check);

// Little-endian binary writing for generated fixtures.
void putU32(std::string& out, uint32_t v);
void putU16(std::string& out, uint16_t v);
void putFloat(std::string& out, float v);
