// The patch decoder: one pass over a range-coded stream that yields the raw
// patch layout. Every count read from the stream bounds what is allocated and
// written; a stream that runs out, names a vertex that does not exist or gives
// a vertex count other than the declared one is rejected.
#include "patchcodec.h"

#include "rangecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace vor {

using namespace codec;

namespace {

// One edge of the front, the boundary of the faces decoded so far, directed v0 → v1. prev and next
// index the neighbouring records around the same loop, and deleted marks records already processed
// or absorbed into a face. The encoder keeps identical records and updates them in step.
struct FrontEdge
{
    uint16_t v0, v1;
    uint32_t prev, next;
    bool deleted;
};

// Reads a bit length b, then the b - 1 raw bits below the implied leading one; lengths 0 and 1 are
// the values themselves. For u = 5 (binary 101) the encoder sends b = 3 and the low bits 01, and
// this rebuilds 4 + 1 = 5 before unzigzag.
int32_t decodeInteger(RangeDecoder& rc, SmallModel<kIntegerSymbols>& bitLengths)
{
    const uint32_t b = rc.symbol(bitLengths);
    uint32_t u = b;
    if (b >= 2)
        u = (1u << (b - 1)) + rc.uniformBits(int(b - 1));
    return unzigzag(u);
}

// Subdivision codes, depth first; writes nvert positions. False when the tree
// has more or fewer leaves than nvert.
bool decodePositions(RangeDecoder& rc, int bits, const AxisGrid grid[3], uint32_t nvert,
                     float* positions)
{
    // Each lattice coordinate has `bits` bits per axis, interleaved into one code of 3·bits bits,
    // so the tree has one level per code bit, highest first.
    const int levels = 3 * bits;
    std::vector<SmallModel<3>> models;
    models.reserve(size_t(levels) + 1);
    for (int l = 0; l <= levels; ++l)
        models.emplace_back(3, kSlowLimit);

    // Level l decides bit l / 3 of axis l % 3, matching the encoder's placement of bit k of axis a
    // at code bit 3k + a.
    uint8_t axisOf[64];
    uint32_t maskOf[64];
    for (int l = 0; l < levels; ++l) {
        axisOf[l] = uint8_t(l % 3);
        maskOf[l] = 1u << (l / 3);
    }
    // q holds the current leaf's coordinates; high bits shared with the previous leaf are kept,
    // and every lower one is rewritten on the way down.
    uint32_t q[3] = {0, 0, 0};
    // A level is pushed at most once until it is popped: at most 63 entries.
    int stack[64];
    int depth = 0;
    uint32_t c = 0;
    int l = levels - 1;
    for (;;) {
        // Down to a leaf. Bits are set without branches: on noisy data the
        // low bits are unpredictable.
        for (; l >= 0; --l) {
            // Symbol 0 means every code below has this bit clear, 1 all set, 2 both: the clear
            // half is visited first and the level is pushed so the set half is visited later.
            // stack[depth] is written every time but depth only advances on 2.
            const uint32_t s = rc.symbol(models[size_t(l)]);
            uint32_t& axis = q[axisOf[l]];
            axis = (axis & ~maskOf[l]) | (maskOf[l] & (0u - uint32_t(s == 1)));
            stack[depth] = l;
            depth += int(s == 2);
        }
        // A stream that has run out yields arbitrary symbols, so the leaf is discarded once the
        // coder has failed.
        if (rc.failed())
            return false;
        // c < nvert here, because c only grows after the check below.
        float* p = positions + 3 * size_t(c);
        for (int a = 0; a < 3; ++a)
            p[a] = grid[a].position(q[a]);
        if (depth == 0)
            break;
        // Another subtree is pending but all nvert slots are filled: the tree has more leaves than
        // declared.
        if (c + 1 >= nvert)
            return false;
        // Resume at the most recent split: take its set half and descend again from the level
        // below it, rewriting every lower bit.
        const int lp = stack[--depth];
        ++c;
        q[axisOf[lp]] |= maskOf[lp];
        l = lp - 1;
    }
    // Fewer leaves than nvert is rejected as well.
    return c + 1 == nvert;
}

void decodeColours(RangeDecoder& rc, const int bits[3], uint32_t nvert, uint8_t* colours)
{
    // Each channel is a run of zigzagged deltas from the previous vertex's value in vertex order,
    // with its own adaptive model of 4·2^bits symbols.
    for (int ch = 0; ch < 3; ++ch) {
        const int64_t n = int64_t(1) << bits[ch];
        FrequencyModel model(uint32_t(4 * n), kFastLimit);
        int32_t prev = 0;
        for (uint32_t j = 0; j < nvert; ++j) {
            prev += unzigzag(rc.symbol(model));
            // Scales a level of `bits` bits to 0..255: with bits = 5, n = 32, level 31 gives 31 ·
            // 256 / 32 = 248.
            colours[4 * size_t(j) + size_t(ch)] = uint8_t((int64_t(prev) * 256) / n);
        }
    }
    // Alpha is not coded; every vertex gets 255.
    for (uint32_t j = 0; j < nvert; ++j)
        colours[4 * size_t(j) + 3] = 255;
}

bool decodeConnectivity(RangeDecoder& rc, uint32_t nvert, uint32_t nface, uint16_t* triangles)
{
    // One operation per live front edge: 0 opposite vertex coded explicitly, 1 join with the
    // previous edge, 2 join with the next edge, 3 close the corner using both, 4 no face across.
    SmallModel<5> ops(5, kSlowLimit);
    SmallModel<kIntegerSymbols> bitLengths(kIntegerSymbols, kSlowLimit);
    std::vector<FrontEdge> front;
    // Each face appends at most three records (a new component) or two.
    front.reserve(size_t(nface) * 3);
    // j walks the records in creation order, so the front is processed as a queue, breadth first.
    size_t j = 0;
    uint32_t remaining = nface;
    uint32_t components = 0;
    uint16_t* out = triangles;
    // Rejects any corner outside [0, nvert) before it is narrowed to 16 bits, and counts the face.
    auto emit = [&](int64_t a, int64_t b, int64_t c) {
        if (a < 0 || b < 0 || c < 0 || a >= nvert || b >= nvert || c >= nvert)
            return false;
        out[0] = uint16_t(a);
        out[1] = uint16_t(b);
        out[2] = uint16_t(c);
        out += 3;
        --remaining;
        return true;
    };
    while (remaining > 0) {
        if (rc.failed())
            return false;
        // The queue is exhausted: the next face starts a new component, coded as its first corner
        // and two successive differences.
        if (j == front.size()) {
            if (components == nface)
                break;
            const int64_t f0 = decodeInteger(rc, bitLengths);
            const int64_t f1 = f0 + decodeInteger(rc, bitLengths);
            const int64_t f2 = f1 + decodeInteger(rc, bitLengths);
            if (!emit(f0, f1, f2))
                return false;
            const uint32_t t = uint32_t(j);
            // One record per triangle edge, linked in a cycle: t is f1 → f2, t+1 is f2 → f0, t+2
            // is f0 → f1, each prev and next pointing at the other two.
            front.push_back({uint16_t(f1), uint16_t(f2), t + 2, t + 1, false});
            front.push_back({uint16_t(f2), uint16_t(f0), t, t + 2, false});
            front.push_back({uint16_t(f0), uint16_t(f1), t + 1, t, false});
            ++components;
            continue;
        }
        const uint32_t ei = uint32_t(j++);
        // Edges absorbed by an earlier face are skipped without reading a symbol; the encoder
        // skips the same ones.
        if (front[ei].deleted)
            continue;
        front[ei].deleted = true;
        // A copy, so the relinking through front[...] below cannot change the edge being
        // processed.
        const FrontEdge e = front[ei];
        const uint32_t c = rc.symbol(ops);
        // Boundary edge: no face lies across it, and it simply leaves the front.
        if (c == 4)
            continue;
        FrontEdge& P = front[e.prev];
        FrontEdge& X = front[e.next];
        const uint32_t fresh = uint32_t(front.size());
        int64_t opposite = 0;
        // The face fills the corner spanned by the previous, this and the next edge: all three
        // leave the front and the loop is relinked past them.
        if (c == 3) {
            P.deleted = true;
            X.deleted = true;
            opposite = P.v0;
            const uint32_t before = P.prev, after = X.next;
            front[before].next = after;
            front[after].prev = before;
        } else if (c == 1) {
            // The opposite corner is the start of the previous edge: that edge and this one are
            // replaced by one edge P.v0 → e.v1.
            P.deleted = true;
            opposite = P.v0;
            const FrontEdge added{P.v0, e.v1, P.prev, e.next, false};
            front[added.prev].next = fresh;
            front[added.next].prev = fresh;
            front.push_back(added);
        } else if (c == 2) {
            // Mirror of case 1 on the next edge: both are replaced by e.v0 → X.v1.
            X.deleted = true;
            opposite = X.v1;
            const FrontEdge added{e.v0, X.v1, e.prev, X.next, false};
            front[added.prev].next = fresh;
            front[added.next].prev = fresh;
            front.push_back(added);
        } else {
            // Symbol 0: the opposite vertex is coded as a difference from the smaller end, and
            // this edge becomes the two edges e.v0 → opposite and opposite → e.v1, at fresh and
            // fresh + 1.
            opposite = int64_t(e.v0 < e.v1 ? e.v0 : e.v1) + decodeInteger(rc, bitLengths);
            if (opposite < 0 || opposite >= nvert)
                return false;
            front[e.prev].next = fresh;
            front[e.next].prev = fresh + 1;
            front.push_back({e.v0, uint16_t(opposite), e.prev, fresh + 1, false});
            front.push_back({uint16_t(opposite), e.v1, fresh, e.next, false});
        }
        // The face across the edge runs along it backwards, so it is written v1, v0, opposite; the
        // encoder looks it up as the directed edge v1 → v0.
        if (!emit(e.v1, e.v0, opposite))
            return false;
    }
    // Running out of front before nface faces leaves remaining above 0 and fails here.
    return remaining == 0 && !rc.failed();
}

void decodeNormals(RangeDecoder& rc, int bits, const float* positions, uint32_t nvert,
                   const uint16_t* triangles, uint32_t nface, int16_t* normals,
                   PatchDecodeStats& stats)
{
    // Normals are coded as corrections to an estimate from the decoded positions and triangles,
    // which the encoder computes from the same values.
    std::vector<float> est;
    estimateNormals(positions, nvert, triangles, nface, est);
    // h = 2^(bits-1); the correction model has 2h symbols.
    const int32_t h = int32_t(1) << (bits - 1);
    FrequencyModel corrections(uint32_t(2 * h), kSlowLimit);
    // All x components first, then all y, in the encoder's order; z is coded only as a sign.
    for (int axis = 0; axis < 2; ++axis) {
        for (uint32_t j = 0; j < nvert; ++j) {
            const float p = normalPrediction(est[3 * size_t(j) + size_t(axis)], h);
            const int32_t r = unzigzag(rc.symbol(corrections));
            const int32_t v = normalValue(p, r, h);
            // The statistics use the unclamped value; the stored component comes from
            // normalComponent.
            stats.normalsOutside16Bits += uint64_t(v < -32768 || v > 32767);
            stats.normalLow = std::min(stats.normalLow, v);
            stats.normalHigh = std::max(stats.normalHigh, v);
            normals[3 * size_t(j) + size_t(axis)] = normalComponent(p, r, h);
        }
    }
    SmallModel<2> sign(2, kFastLimit);
    for (uint32_t j = 0; j < nvert; ++j) {
        int16_t* n = normals + 3 * size_t(j);
        // The z magnitude follows from x and y; sign symbol 1 keeps it positive, 0 negates it.
        const int16_t m = normalZMagnitude(n[0], n[1]);
        n[2] = rc.symbol(sign) ? m : int16_t(-m);
    }
}

// Reads and checks the parameter header, then decodes positions, colours, connectivity and
// normals, in the encoder's order, into their slots in buffer.
bool decodeInto(RangeDecoder& rc, const Signature& vs, const Signature& fs, uint32_t nvert,
                uint32_t nface, uint8_t* buffer, PatchDecodeStats& stats)
{
    // Header: bits per axis, normal bits and three colour widths, one byte each; three 32-bit
    // origins, low byte first; a zigzagged 16-bit exponent.
    const int bits = int(rc.uniformBits(8));
    const int normalBits = int(rc.uniformBits(8));
    int colourBits[3];
    for (int& b : colourBits)
        b = int(rc.uniformBits(8));
    int32_t origin[3];
    for (int32_t& o : origin) {
        uint32_t u = 0;
        for (int k = 0; k < 4; ++k)
            u |= rc.uniformBits(8) << (8 * k);
        o = int32_t(u);
    }
    const int32_t exponent = unzigzag(rc.uniformBits(16));
    if (rc.failed())
        return false;
    // 3B code bits fit 64; larger models than these would make the coder's
    // range per count zero.
    if (bits < 1 || bits > 21 || exponent < -149 || exponent > 127)
        return false;
    // Widths are checked only for attributes the signature has; absent ones are ignored.
    const bool hasNormals = vs.has(1), hasColours = vs.has(2);
    if (hasNormals && (normalBits < 1 || normalBits > 15))
        return false;
    if (hasColours)
        for (int b : colourBits)
            if (b < 1 || b > 12)
                return false;

    // An exponent in [-149, 127] keeps the step 2^exponent a nonzero finite float.
    const float step = std::ldexp(1.0f, exponent);
    const AxisGrid grid[3] = {AxisGrid(step, origin[0], bits), AxisGrid(step, origin[1], bits),
                              AxisGrid(step, origin[2], bits)};
    // A large exponent times a large origin puts the box beyond the float
    // range: its positions would be infinite or NaN, nothing to draw, and an
    // encoder of finite positions never writes such a box. The patch fails.
    for (const AxisGrid& g : grid)
        if (!std::isfinite(g.m) || !std::isfinite(g.extent) || !std::isfinite(g.m + g.extent))
            return false;
    // Positions follow the 4-byte count header; normals then colours follow, each nvert elements
    // long, and the triangles start after all vertex attributes.
    float* positions = reinterpret_cast<float*>(buffer + 4);
    uint8_t* next = buffer + 4 + size_t(nvert) * vs.elementSize(0);
    int16_t* normals = nullptr;
    if (hasNormals) {
        normals = reinterpret_cast<int16_t*>(next);
        next += size_t(nvert) * vs.elementSize(1);
    }
    uint8_t* colours = hasColours ? next : nullptr;
    uint16_t* triangles = reinterpret_cast<uint16_t*>(buffer + 4 + size_t(nvert) * vs.size());

    // With nvert = 0 no position symbols are read.
    if (nvert > 0 && !decodePositions(rc, bits, grid, nvert, positions))
        return false;
    if (colours && nvert > 0)
        decodeColours(rc, colourBits, nvert, colours);
    if (rc.failed())
        return false;
    if (nface > 0) {
        if (!fs.has(0) || !decodeConnectivity(rc, nvert, nface, triangles))
            return false;
    }
    // Normals come last because their estimate needs the decoded positions and triangles.
    if (normals && nvert > 0)
        decodeNormals(rc, normalBits, positions, nvert, nface > 0 ? triangles : nullptr, nface,
                      normals, stats);
    return !rc.failed();
}

} // namespace

// Checks element sizes, reads the counts, allocates a zeroed buffer, decodes into it and hands it
// over only on success.
bool decodePatch(const uint8_t* src, size_t srcSize, const Signature& vertexSignature,
                 const Signature& faceSignature, std::unique_ptr<uint8_t[]>& out, size_t& outSize,
                 PatchDecodeStats* stats)
{
    out.reset();
    outSize = 0;
    if (!src && srcSize > 0)
        return false;
    // The codec writes positions, normals and colours in fixed types.
    if (vertexSignature.elementSize(0) != 12)
        return false;
    if (vertexSignature.has(1) && vertexSignature.elementSize(1) != 6)
        return false;
    if (vertexSignature.has(2) && vertexSignature.elementSize(2) != 4)
        return false;
    if (faceSignature.has(0) && faceSignature.elementSize(0) != 6)
        return false;

    // The two 16-bit counts are the first values of the stream.
    RangeDecoder rc(src, srcSize);
    const uint32_t nvert = rc.uniformBits(16);
    const uint32_t nface = rc.uniformBits(16);
    if (rc.failed())
        return false;
    // Faces need vertices; without face attribute 0 there is nowhere to put them.
    if (nface > 0 && (nvert == 0 || !faceSignature.has(0)))
        return false;
    // The counts are 16-bit, so the buffer is bounded by the signatures the
    // index reader has already accepted.
    const size_t size =
        rawPatchSize(vertexSignature, faceSignature, uint16_t(nvert), uint16_t(nface));
    // Value-initialised, so attributes the codec never writes stay zero.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]());
    // Both counts are stored little-endian in the first four bytes.
    buffer[0] = uint8_t(nvert);
    buffer[1] = uint8_t(nvert >> 8);
    buffer[2] = uint8_t(nface);
    buffer[3] = uint8_t(nface >> 8);
    // Gathered locally so that a failed decode leaves the caller's stats unchanged.
    PatchDecodeStats seen;
    if (!decodeInto(rc, vertexSignature, faceSignature, nvert, nface, buffer.get(), seen))
        return false;
    if (stats) {
        stats->normalsOutside16Bits += seen.normalsOutside16Bits;
        stats->normalLow = std::min(stats->normalLow, seen.normalLow);
        stats->normalHigh = std::max(stats->normalHigh, seen.normalHigh);
    }
    out = std::move(buffer);
    outSize = size;
    return true;
}

} // namespace vor
