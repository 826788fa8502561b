// Meshes and vtn files for the streaming tests: a wavy coloured height field
// built into a vtn file by the real builder, and the same mesh for the
// polygon model.
#pragma once

#include "mesh/cmesh.h"

#include <QString>

#include <string>

namespace vtnfixture {

// A k x k cell height field over [-1, 1]^2 facing +z, random corner colours,
// two triangles per cell.
CMesh grid(int k, unsigned seed);

// Builds path from mesh (normals computed, colours kept); false with a
// message in error.
bool build(const CMesh& mesh, const std::string& path, unsigned patchFaces, bool compress,
           std::string& error);

// Builds path from the mesh file meshPath as vtn-build does: normals from
// the faces, the file's colours, and with bakeTextures its textures sampled
// into vertex colours; without, the textures are left out.
bool buildFile(const std::string& meshPath, const std::string& path, unsigned patchFaces,
               bool bakeTextures, std::string& error);

// Reads and writes whole files.
QByteArray readFile(const QString& path);
bool writeFile(const QString& path, const QByteArray& bytes);

} // namespace vtnfixture
