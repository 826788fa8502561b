// Fuzz target: any bytes as an OBJ file with its material library. The input
// is split at its first line "#MTL": the part before is the model, the part
// after is the library "lib.mtl" beside it (absent when there is none), so
// that a seed naming "mtllib lib.mtl" carries its own library. Both are read
// from memory, each in an allocation of its own size.
#include "fuzzinput.h"
#include "mesh/import_obj.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const std::string marker = "#MTL\n";
    size_t split = std::string::npos;
    if (size >= marker.size() && std::memcmp(text, marker.data(), marker.size()) == 0) {
        split = 0;
    } else {
        const std::string needle = "\n" + marker;
        const std::string_view all(text, size);
        split = all.find(needle);
    }
    MemoryResolver resolver;
    size_t modelSize = size;
    if (split != std::string::npos) {
        const size_t libStart = split + (split == 0 ? marker.size() : marker.size() + 1);
        resolver.files["lib.mtl"] = std::vector<char>(text + libStart, text + size);
        modelSize = split;
    }
    // The model in an allocation of its own exact size, too.
    const std::vector<char> model(text, text + modelSize);
    MeshSource source = MeshSource::memory(model.data(), model.size(), "fuzz.obj");
    source.resolver = &resolver;
    CMesh mesh;
    int mask = 0;
    importObj(mesh, source, &mask);
    // A face that leads outside the vertex array is a finding too.
    for (const CFace& f : mesh.face)
        for (int v : f.v)
            if (v < 0 || v >= int(mesh.vert.size()))
                std::abort();
    return 0;
}
