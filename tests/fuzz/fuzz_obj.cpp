// Fuzz target: any bytes as an OBJ file with its material library. The input
// is split at its first line "#MTL": the part before is written as model.obj,
// the part after as lib.mtl next to it (removed when there is none), so that
// a seed naming "mtllib lib.mtl" carries its own library.
#include "import_obj.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeFile(const std::string& path, const char* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/vistrel-fuzz-obj-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string marker = "#MTL\n";
    size_t split = text.compare(0, marker.size(), marker) == 0 ? 0 : text.find("\n" + marker);
    const std::string objPath = dir + "/model.obj";
    const std::string mtlPath = dir + "/lib.mtl";
    bool ok;
    if (split == std::string::npos) {
        std::remove(mtlPath.c_str());
        ok = writeFile(objPath, text.data(), text.size());
    } else {
        const size_t libStart = split + (split == 0 ? marker.size() : marker.size() + 1);
        ok = writeFile(objPath, text.data(), split) &&
             writeFile(mtlPath, text.data() + libStart, text.size() - libStart);
    }
    if (!ok)
        return 0;
    CMesh mesh;
    int mask = 0;
    importObj(mesh, objPath, &mask);
    // A face that leads outside the vertex array is a finding too.
    for (const CFace& f : mesh.face)
        for (int v : f.v)
            if (v < 0 || v >= int(mesh.vert.size()))
                std::abort();
    return 0;
}
