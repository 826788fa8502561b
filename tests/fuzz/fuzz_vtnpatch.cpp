// Fuzz target: any bytes as one compressed patch. The first byte picks the
// file's signatures (bit 0 normals, bit 1 colours, bit 2 triangles, bit 3 an
// extra vertex attribute); the rest is the stream.
#include "multires/patchcodec.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    vor::Signature vs, fs;
    vs.attributes[0] = {7, 3};
    if (flags & 1)
        vs.attributes[1] = {3, 3};
    if (flags & 2)
        vs.attributes[2] = {2, 4};
    if (flags & 4)
        fs.attributes[0] = {4, 3};
    if (flags & 8)
        vs.attributes[4] = {5, 1};
    std::unique_ptr<uint8_t[]> out;
    size_t outSize = 0;
    if (!vor::decodePatch(data + 1, size - 1, vs, fs, out, outSize)) {
        if (out || outSize != 0)
            std::abort();
        return 0;
    }
    // A decoded patch has the size its counts give, and triangles that name
    // its own vertices.
    uint16_t nvert, nface;
    std::memcpy(&nvert, out.get(), 2);
    std::memcpy(&nface, out.get() + 2, 2);
    if (outSize != vor::rawPatchSize(vs, fs, nvert, nface))
        std::abort();
    const uint8_t* tri = out.get() + 4 + size_t(nvert) * vs.size();
    for (size_t k = 0; k < size_t(nface) * 3; ++k) {
        uint16_t v;
        std::memcpy(&v, tri + 2 * k, 2);
        if (v >= nvert)
            std::abort();
    }
    return 0;
}
