// Entry point of the patch decoder: turns the compressed byte stream of one
// patch into the raw patch layout that the rest of the engine reads.
#pragma once

#include "signature.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vor {

// What a decode saw of the normals before storing them, for the tools and
// tests that check what an encoder wrote. Counts x and y components (z is a
// magnitude of at most 32767 by construction).
struct PatchDecodeStats
{
    // Components whose value before clamping, (p + r) * 32767 / h truncated,
    // lies outside [-32768, 32767]. This decoder clamps them; a decoder that
    // narrows the value to 16 bits without clamping flips their sign.
    uint64_t normalsOutside16Bits = 0;
    // Lowest and highest of those values (both 0 before any normal).
    int32_t normalLow = 0, normalHigh = 0;
};

// Decodes one compressed patch of `srcSize` bytes at `src` (the bytes stored
// for the patch in the file; `src` may be null when `srcSize` is 0) into the
// raw patch layout of a file with these signatures: nvert, nface, positions,
// then normals and colours if the vertex signature has them, the remaining
// vertex attributes, then the triangles and the remaining face attributes.
// The vertex and face counts come from the stream itself.
//
// On success returns true; `out` then owns a new buffer (allocated with
// new uint8_t[], freed with delete[]) of exactly
// rawPatchSize(vertexSignature, faceSignature, nvert, nface) bytes, which is
// also stored in `outSize`. Attributes the codec does not write (vertex 3..7,
// face 1..7) are zero-filled.
//
// Returns false, with `out` empty and `outSize` 0, on any malformed input:
// a stream that ends early, parameters out of range, a position box beyond
// the float range, a number of decoded vertices different from nvert, fewer
// faces than nface, a face naming a vertex at or beyond nvert, or a
// signature whose vertex attributes 0, 1, 2 are not 3 x 4, 3 x 2 (or absent)
// and 4 x 1 (or absent) bytes. Never reads outside [src, src + srcSize),
// never writes outside the buffer it returns. Keeps no state between calls:
// safe to call from several threads at once.
//
// With `stats`, a successful decode adds its normals to it (counts summed,
// extremes widened), so that one object can gather a whole file; a failed one
// leaves it as it was.
bool decodePatch(const uint8_t* src, size_t srcSize, const Signature& vertexSignature,
                 const Signature& faceSignature, std::unique_ptr<uint8_t[]>& out, size_t& outSize,
                 PatchDecodeStats* stats = nullptr);

} // namespace vor
