// Fuzz target: any bytes as a vtn file, read from memory through the index
// reader and then patch by patch, as the viewer reads a local file.
#include "io/datasource.h"
#include "multires/vortan.h"
#include "multires/vtninspect.h"

#include <QByteArray>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    vor::Vortan v;
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    if (!v.open(std::make_unique<vor::MemorySource>("fuzz", bytes), false))
        std::abort();
    // The load ends one way or the other, and a failure says why.
    if (v.isLoaded() == v.failed() || (v.failed() && v.error().empty()))
        std::abort();
    if (!v.isLoaded())
        return 0;
    // A loaded index is consistent: every range and index it hands out is
    // inside its arrays.
    const size_t n = v.dag.nodes.size();
    for (const vor::Node& node : v.dag.nodes)
        if (node.firstLink > node.lastLink || node.lastLink > v.dag.links.size())
            std::abort();
    for (const vor::Link& link : v.dag.links)
        if (link.node >= n || link.patch >= v.patches.size())
            std::abort();
    // Every patch reads or fails with a reason; a read one names only its own
    // vertices. The inspection walks the graph and reads the patches again.
    for (uint32_t i = 0; i < v.patches.size() && i < 4096; ++i) {
        vor::Patch p = v.loadPatch(i);
        if (!p.ok() && p.error.empty())
            std::abort();
        if (p.ok() && p.triangles)
            for (uint32_t k = 0; k < 3u * p.nface; ++k) {
                uint16_t index;
                std::memcpy(&index, p.triangles + 2 * k, 2);
                if (index >= p.nvert)
                    std::abort();
            }
        v.freePatch(p);
    }
    if (v.patches.size() <= 4096)
        vor::summarizeVtn(v, true);
    return 0;
}
