// Fuzz target: any bytes as an STL file.
#include "fuzzinput.h"
#include "import_stl.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = writeFuzzInput(data, size, ".stl");
    if (path.empty())
        return 0;
    CMesh mesh;
    int mask = 0;
    importStl(mesh, path, &mask);
    // A face that leads outside the vertex array is a finding too.
    for (const CFace& f : mesh.face)
        for (int v : f.v)
            if (v < 0 || v >= int(mesh.vert.size()))
                std::abort();
    return 0;
}
