// Fuzz target: any bytes as a VMI file.
#include "fuzzinput.h"
#include "mesh/import_vmi.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const MeshSource source = fuzzSource(data, size, "fuzz.vmi");
    CMesh mesh;
    int mask = 0;
    VmiAttributes attributes;
    importVmi(mesh, source, &mask, &attributes);
    // A face that leads outside the vertex array is a finding too.
    for (const CFace& f : mesh.face)
        for (int v : f.v)
            if (v < 0 || v >= int(mesh.vert.size()))
                std::abort();
    return 0;
}
