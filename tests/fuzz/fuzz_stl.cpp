// Fuzz target: any bytes as an STL file.
#include "fuzzinput.h"
#include "mesh/import_stl.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const MeshSource source = fuzzSource(data, size, "fuzz.stl");
    CMesh mesh;
    int mask = 0;
    importStl(mesh, source, &mask);
    // A face that leads outside the vertex array is a finding too.
    for (const CFace& f : mesh.face)
        for (int v : f.v)
            if (v < 0 || v >= int(mesh.vert.size()))
                std::abort();
    return 0;
}
