// Fuzz target for the PLY importer: any bytes, read as a .ply file, must give
// a code and a mesh whose faces refer to its own vertices.
#include "fuzzinput.h"
#include "mesh/meshimport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const MeshSource source = fuzzSource(data, size, "fuzz.ply");
    CMesh mesh;
    int mask = 0;
    const int code = importPly(mesh, source, &mask);
    // Invariants a caller relies on, whatever the file held.
    if (code < 0 || code > 21)
        std::abort();
    for (const CFace& f : mesh.face)
        for (int v : f.v)
            if (v < 0 || size_t(v) >= mesh.vert.size())
                std::abort();
    int vn = 0, fn = 0;
    for (const CVertex& v : mesh.vert)
        vn += v.isDeleted() ? 0 : 1;
    for (const CFace& f : mesh.face)
        fn += f.isDeleted() ? 0 : 1;
    if (vn != mesh.vn || fn != mesh.fn)
        std::abort();
    return 0;
}
