// The patch encoder: the inverse of decodePatch, used by the vtn builder to
// write compressed files.
#pragma once

#include "signature.h"

#include <cstdint>
#include <vector>

namespace vor {

// One patch to compress. Arrays are borrowed for the call.
struct PatchEncodeInput
{
    uint32_t nvert = 0, nface = 0;       // each at most 65,535
    const float* positions = nullptr;    // 3 per vertex
    const int16_t* normals = nullptr;    // 3 per vertex, length about 32767; may be null
    const uint8_t* colours = nullptr;    // RGBA per vertex; may be null (white)
    const uint16_t* triangles = nullptr; // 3 per face, indices below nvert
};

struct PatchEncodeParams
{
    // Positions snap to the lattice of step 2^quantExponent (model units). The
    // lattice is anchored at 0, so a vertex shared by two patches decodes to
    // the same float in both as long as |coordinate| / step < 2^23.
    int quantExponent = 0;
    int normalBits = 10; // 1..15, precision of the normal corrections
    int colourBits = 8;  // 1..8 per channel
};

// What encoding did to the vertices, for callers that relate decoded output
// to their input: vertexMap[i] is the decoded index of input vertex i (several
// inputs share one after quantisation merged them), faceCount the faces kept
// (those that did not collapse to a line or a point).
struct PatchEncodeResult
{
    std::vector<uint32_t> vertexMap;
    uint32_t nvert = 0, nface = 0;
};

// Encodes a patch for a file with these signatures (normals are written when
// vertex attribute 1 is present, colours when attribute 2 is). Every normal
// component is written so that its value lies in [-32767, 32767] before any
// clamping: decoders that clamp and decoders that narrow to 16 bits read the
// same normals. Appends the
// stream to `out`. Returns false, leaving `out` as it was, when the signatures
// are not ones decodePatch accepts, a count is over 65,535, an index is out of
// range, a parameter is out of range, or the patch spans more than 2^21
// lattice steps on an axis or lies beyond 2^31 steps of the origin.
bool encodePatch(const Signature& vertexSignature, const Signature& faceSignature,
                 const PatchEncodeInput& input, const PatchEncodeParams& params,
                 std::vector<uint8_t>& out, PatchEncodeResult* result = nullptr);

} // namespace vor
