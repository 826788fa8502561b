// The patch encoder. It walks the same states as the decoder (subdivision
// tree, colour deltas, front of edges, normal estimate) and codes, at each
// step, the choice that makes the decoder arrive at the input.
#include "patchencoder.h"

#include "rangecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vor {

using namespace codec;

namespace {

// Same front record as the decoder's; every update below must match the decoder's for the decoded
// faces to come out as coded.
struct FrontEdge
{
    uint16_t v0, v1;
    uint32_t prev, next;
    bool deleted;
};

// Zigzags the value, sends its bit length as a symbol and the bits below the leading one raw; u =
// 0 and 1 are sent as lengths alone. For u = 5 the loop stops at b = 2, giving symbol 3 and raw
// value 5 - 4 = 1 in 2 bits.
void encodeInteger(RangeEncoder& rc, SmallModel<kIntegerSymbols>& bitLengths, int32_t value)
{
    const uint32_t u = zigzag(value);
    if (u < 2) {
        rc.symbol(bitLengths, u);
        return;
    }
    uint32_t b = 0;
    while ((u >> b) > 1)
        ++b;
    // u lies in [2^b, 2^(b+1)): bit length b + 1
    rc.symbol(bitLengths, b + 1);
    rc.uniformBits(u - (1u << b), int(b));
}

// Division rounding toward negative infinity: floorDiv(-5, 4) truncates to -1, then steps to -2
// because the remainder is nonzero and the signs differ.
int64_t floorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// codes are sorted and distinct, and those in [a, b) share every bit above level, so the clear-bit
// codes come first and split is the first one with the bit set. On symbol 2 the clear half is
// coded recursively and the set half continues in this loop, the depth-first order the decoder's
// stack replays.
void encodeTree(RangeEncoder& rc, std::vector<SmallModel<3>>& models,
                const std::vector<uint64_t>& codes, int level, size_t a, size_t b)
{
    while (level >= 0) {
        const uint64_t bit = uint64_t(1) << level;
        size_t split = a;
        while (split < b && !(codes[split] & bit))
            ++split;
        if (split == b) {
            rc.symbol(models[size_t(level)], 0);
        } else if (split == a) {
            rc.symbol(models[size_t(level)], 1);
        } else {
            rc.symbol(models[size_t(level)], 2);
            encodeTree(rc, models, codes, level - 1, a, split);
            a = split;
        }
        --level;
    }
}

// Directed edges of the faces, sorted, to find the unused face across an edge.
class EdgeIndex
{
public:
    // Each face contributes its three directed edges with the corner opposite each. Entries are
    // sorted by key, then face, so find returns the lowest-numbered unused face. The index refers
    // to tris, which must outlive it.
    explicit EdgeIndex(const std::vector<uint16_t>& tris) : _tris(tris)
    {
        const size_t nface = tris.size() / 3;
        _edges.reserve(nface * 3);
        for (size_t f = 0; f < nface; ++f)
            for (int k = 0; k < 3; ++k)
                _edges.push_back({key(tris[3 * f + size_t(k)], tris[3 * f + size_t((k + 1) % 3)]),
                                  uint32_t(f), uint8_t((k + 2) % 3)});
        std::sort(_edges.begin(), _edges.end(), [](const Entry& x, const Entry& y) {
            return x.key != y.key ? x.key < y.key : x.face < y.face;
        });
        _used.assign(nface, false);
    }
    // First unused face holding the directed edge a -> b, or -1; `third` gets
    // its remaining corner.
    int64_t find(uint16_t a, uint16_t b, uint16_t& third) const
    {
        // lower_bound finds the first entry with the key; equal-key entries are then checked in
        // turn for an unused face.
        const uint32_t k = key(a, b);
        auto it = std::lower_bound(_edges.begin(), _edges.end(), k,
                                   [](const Entry& e, uint32_t v) { return e.key < v; });
        for (; it != _edges.end() && it->key == k; ++it) {
            if (!_used[it->face]) {
                third = _tris[3 * size_t(it->face) + it->corner];
                return it->face;
            }
        }
        return -1;
    }
    void use(size_t f) { _used[f] = true; }
    bool used(size_t f) const { return _used[f]; }

private:
    struct Entry
    {
        uint32_t key;
        uint32_t face;
        uint8_t corner; // the corner not on the edge
    };
    // a in the high 16 bits, b in the low 16, so sorting by key sorts by a, then b.
    static uint32_t key(uint16_t a, uint16_t b) { return (uint32_t(a) << 16) | b; }

    const std::vector<uint16_t>& _tris;
    std::vector<Entry> _edges;
    // One flag per face, set once the face has been coded.
    std::vector<bool> _used;
};

// Codes the faces and returns them in the order and rotation the decoder
// writes them.
std::vector<uint16_t> encodeConnectivity(RangeEncoder& rc, const std::vector<uint16_t>& tris)
{
    const size_t nface = tris.size() / 3;
    SmallModel<5> ops(5, kSlowLimit);
    SmallModel<kIntegerSymbols> bitLengths(kIntegerSymbols, kSlowLimit);
    EdgeIndex index(tris);
    std::vector<FrontEdge> front;
    front.reserve(nface * 3);
    std::vector<uint16_t> decoded;
    decoded.reserve(tris.size());
    // nextStart only moves forward: faces before it are already used, so each new component starts
    // at the lowest unused face.
    size_t j = 0, remaining = nface, nextStart = 0;
    while (remaining > 0) {
        if (j == front.size()) {
            // Terminates at an unused face, since remaining > 0 means one exists.
            while (index.used(nextStart))
                ++nextStart;
            const uint16_t* f = &tris[3 * nextStart];
            index.use(nextStart);
            // First corner absolute, then differences, which the decoder turns back into corners
            // as running sums.
            encodeInteger(rc, bitLengths, f[0]);
            encodeInteger(rc, bitLengths, int32_t(f[1]) - int32_t(f[0]));
            encodeInteger(rc, bitLengths, int32_t(f[2]) - int32_t(f[1]));
            decoded.insert(decoded.end(), f, f + 3);
            const uint32_t t = uint32_t(j);
            front.push_back({f[1], f[2], t + 2, t + 1, false});
            front.push_back({f[2], f[0], t, t + 2, false});
            front.push_back({f[0], f[1], t + 1, t, false});
            --remaining;
            continue;
        }
        const uint32_t ei = uint32_t(j++);
        if (front[ei].deleted)
            continue;
        front[ei].deleted = true;
        const FrontEdge e = front[ei];
        uint16_t opposite = 0;
        // The face across e holds the edge in the other direction, v1 → v0.
        const int64_t face = index.find(e.v1, e.v0, opposite);
        if (face < 0) {
            // No unused face across: the edge is coded as boundary and leaves the front.
            rc.symbol(ops, 4);
            continue;
        }
        index.use(size_t(face));
        FrontEdge& P = front[e.prev];
        FrontEdge& X = front[e.next];
        const uint32_t fresh = uint32_t(front.size());
        // Case 3 needs both neighbours live, distinct and meeting at opposite; otherwise case 1 is
        // tried before case 2, and if neither matches, case 0 codes opposite explicitly. Each
        // branch changes the front exactly as the decoder does for that symbol.
        if (e.prev != e.next && !P.deleted && !X.deleted && P.v0 == opposite && X.v1 == opposite) {
            rc.symbol(ops, 3);
            P.deleted = true;
            X.deleted = true;
            const uint32_t before = P.prev, after = X.next;
            front[before].next = after;
            front[after].prev = before;
        } else if (!P.deleted && P.v0 == opposite) {
            rc.symbol(ops, 1);
            P.deleted = true;
            const FrontEdge added{P.v0, e.v1, P.prev, e.next, false};
            front[added.prev].next = fresh;
            front[added.next].prev = fresh;
            front.push_back(added);
        } else if (!X.deleted && X.v1 == opposite) {
            // Only reached when the previous edge does not end at opposite.
            rc.symbol(ops, 2);
            X.deleted = true;
            const FrontEdge added{e.v0, X.v1, e.prev, X.next, false};
            front[added.prev].next = fresh;
            front[added.next].prev = fresh;
            front.push_back(added);
        } else {
            // Also taken when opposite is already a front vertex but not a neighbour's far end;
            // the decoder accepts any vertex index here.
            rc.symbol(ops, 0);
            // Difference from the smaller end of the edge, the same base the decoder adds it to.
            encodeInteger(rc, bitLengths, int32_t(opposite) - int32_t(std::min(e.v0, e.v1)));
            front[e.prev].next = fresh;
            front[e.next].prev = fresh + 1;
            front.push_back({e.v0, opposite, e.prev, fresh + 1, false});
            front.push_back({opposite, e.v1, fresh, e.next, false});
        }
        // Stored in the decoder's rotation, so the list matches its triangle buffer face for face.
        decoded.push_back(e.v1);
        decoded.push_back(e.v0);
        decoded.push_back(opposite);
        --remaining;
    }
    return decoded;
}

} // namespace

bool encodePatch(const Signature& vs, const Signature& fs, const PatchEncodeInput& in,
                 const PatchEncodeParams& params, std::vector<uint8_t>& out,
                 PatchEncodeResult* result)
{
    // The same fixed element sizes the decoder requires.
    if (vs.elementSize(0) != 12 || (vs.has(1) && vs.elementSize(1) != 6) ||
        (vs.has(2) && vs.elementSize(2) != 4) || (fs.has(0) && fs.elementSize(0) != 6))
        return false;
    if (in.nvert > 65535 || in.nface > 65535 || (in.nface > 0 && !fs.has(0)))
        return false;
    if ((in.nvert > 0 && !in.positions) || (in.nface > 0 && !in.triangles))
        return false;
    // colourBits ≤ 8 keeps shift = 8 - colourBits non-negative; the decoder accepts widths up to
    // 12.
    if (params.normalBits < 1 || params.normalBits > 15 || params.colourBits < 1 ||
        params.colourBits > 8 || params.quantExponent < -126 || params.quantExponent > 100)
        return false;
    // Rejects out-of-range indices before they index remap.
    for (size_t i = 0; i < size_t(in.nface) * 3; ++i)
        if (in.triangles[i] >= in.nvert)
            return false;

    // Lattice coordinates and the smallest power-of-two box that holds them.
    const double unit = std::ldexp(1.0, params.quantExponent);
    // g holds each coordinate rounded to the nearest multiple of unit; lo and hi track its
    // per-axis range.
    std::vector<int64_t> g(size_t(in.nvert) * 3);
    int64_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (uint32_t v = 0; v < in.nvert; ++v) {
        for (int a = 0; a < 3; ++a) {
            const double x = std::nearbyint(double(in.positions[3 * size_t(v) + size_t(a)]) / unit);
            // Also rejects NaN and infinities, for which the comparison is false.
            if (!(std::fabs(x) < 2147483648.0))
                return false;
            const int64_t q = int64_t(x);
            g[3 * size_t(v) + size_t(a)] = q;
            if (v == 0 || q < lo[a])
                lo[a] = q;
            if (v == 0 || q > hi[a])
                hi[a] = q;
        }
    }
    // Smallest d for which a box 2^(d+1) units wide, starting at a multiple of 2^d, holds every
    // axis. For lo = 3, hi = 10: d = 0, 1, 2 fail (7, 8 and 10 are not below 2, 4 and 8), and d =
    // 3 gives origin 0 and 10 < 16, so bits = 4.
    int d = 0;
    int64_t origin[3] = {0, 0, 0};
    for (;; ++d) {
        // Caps bits at 21, the decoder's limit, so the 3·bits code bits fit in 64.
        if (d > 20)
            return false;
        bool fits = true;
        for (int a = 0; a < 3; ++a) {
            origin[a] = floorDiv(lo[a], int64_t(1) << d);
            fits = fits && hi[a] - origin[a] * (int64_t(1) << d) < (int64_t(2) << d);
        }
        if (fits)
            break;
    }
    const int bits = d + 1;
    const int exponent = params.quantExponent + d;
    // Origins are written as 32-bit header fields.
    for (int64_t o : origin)
        if (o < std::numeric_limits<int32_t>::min() || o > std::numeric_limits<int32_t>::max())
            return false;

    // Codes, and the merge of vertices that share one.
    std::vector<uint64_t> codeOf(in.nvert);
    // Interleaves each coordinate's offset in the box: bit k of axis a lands at code bit 3k + a,
    // the level the decoder assigns to it.
    for (uint32_t v = 0; v < in.nvert; ++v) {
        uint64_t code = 0;
        for (int a = 0; a < 3; ++a) {
            const uint64_t q =
                uint64_t(g[3 * size_t(v) + size_t(a)] - origin[a] * (int64_t(1) << d));
            for (int k = 0; k < bits; ++k)
                code |= ((q >> k) & 1u) << (3 * k + a);
        }
        codeOf[v] = code;
    }
    std::vector<uint32_t> order(in.nvert);
    for (uint32_t v = 0; v < in.nvert; ++v)
        order[v] = v;
    // Stable, so among vertices sharing a code the lowest input index comes first and becomes its
    // representative.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t x, uint32_t y) { return codeOf[x] < codeOf[y]; });
    std::vector<uint32_t> remap(in.nvert);
    std::vector<uint64_t> codes;
    std::vector<uint32_t> representative; // first input vertex of each code
    // Vertices with equal codes fall on one lattice point and merge; remap gives each input vertex
    // its output index in code order, the order in which the decoder produces vertices.
    for (uint32_t v : order) {
        if (codes.empty() || codes.back() != codeOf[v]) {
            codes.push_back(codeOf[v]);
            representative.push_back(v);
        }
        remap[v] = uint32_t(codes.size() - 1);
    }
    const uint32_t nvert = uint32_t(codes.size());
    std::vector<uint16_t> tris;
    tris.reserve(size_t(in.nface) * 3);
    for (uint32_t f = 0; f < in.nface; ++f) {
        const uint32_t a = remap[in.triangles[3 * size_t(f)]];
        const uint32_t b = remap[in.triangles[3 * size_t(f) + 1]];
        const uint32_t c = remap[in.triangles[3 * size_t(f) + 2]];
        // A face with two corners merged is dropped, so nface can be below in.nface.
        if (a == b || b == c || a == c)
            continue;
        tris.push_back(uint16_t(a));
        tris.push_back(uint16_t(b));
        tris.push_back(uint16_t(c));
    }
    const uint32_t nface = uint32_t(tris.size() / 3);

    std::vector<uint8_t> stream;
    RangeEncoder rc(stream);
    // Header in the order decodePatch and decodeInto read it; one colour width is written for all
    // three channels.
    rc.uniformBits(nvert, 16);
    rc.uniformBits(nface, 16);
    rc.uniformBits(uint32_t(bits), 8);
    rc.uniformBits(uint32_t(params.normalBits), 8);
    for (int c = 0; c < 3; ++c)
        rc.uniformBits(uint32_t(params.colourBits), 8);
    // Each origin as two's complement, low byte first.
    for (int64_t o : origin)
        for (int k = 0; k < 4; ++k)
            rc.uniformBits((uint32_t(int32_t(o)) >> (8 * k)) & 0xffu, 8);
    rc.uniformBits(zigzag(exponent), 16);

    // Positions as the decoder will compute them, for the normal estimate.
    std::vector<float> decodedPositions(size_t(nvert) * 3);
    // Positions are rebuilt from the codes through the same AxisGrid as the decoder, so the normal
    // estimate sees exactly the decoder's positions.
    if (nvert > 0) {
        std::vector<SmallModel<3>> models;
        for (int l = 0; l <= 3 * bits; ++l)
            models.emplace_back(3, kSlowLimit);
        // Starts at the top level 3·bits - 1 over all codes, with one model per level as in the
        // decoder.
        encodeTree(rc, models, codes, 3 * bits - 1, 0, codes.size());
        const float step = std::ldexp(1.0f, exponent);
        for (int a = 0; a < 3; ++a) {
            const AxisGrid grid(step, int32_t(origin[a]), bits);
            for (uint32_t v = 0; v < nvert; ++v) {
                uint32_t q = 0;
                for (int k = 0; k < bits; ++k)
                    q |= uint32_t((codes[v] >> (3 * k + a)) & 1u) << k;
                decodedPositions[3 * size_t(v) + size_t(a)] = grid.position(q);
            }
        }
    }

    if (vs.has(2) && nvert > 0) {
        // Keeps the top colourBits bits of each byte, taken from the representative vertex;
        // missing colours code as 255. With colourBits = 5, byte 250 gives 31.
        const int shift = 8 - params.colourBits;
        for (int ch = 0; ch < 3; ++ch) {
            FrequencyModel model(4u << params.colourBits, kFastLimit);
            int32_t prev = 0;
            for (uint32_t v = 0; v < nvert; ++v) {
                const uint8_t byte = in.colours
                                         ? in.colours[4 * size_t(representative[v]) + size_t(ch)]
                                         : uint8_t(255);
                const int32_t q = byte >> shift;
                rc.symbol(model, zigzag(q - prev));
                prev = q;
            }
        }
    }

    std::vector<uint16_t> decodedTris;
    // The faces come back in decoded order and rotation, which the normal estimate needs in order
    // to match the decoder's.
    if (nface > 0)
        decodedTris = encodeConnectivity(rc, tris);

    if (vs.has(1) && nvert > 0) {
        std::vector<float> est;
        estimateNormals(decodedPositions.data(), nvert, decodedTris.data(), nface, est);
        // Corrections use the decoder's model size of 2h symbols.
        const int32_t h = int32_t(1) << (params.normalBits - 1);
        FrequencyModel corrections(uint32_t(2 * h), kSlowLimit);
        for (int axis = 0; axis < 2; ++axis) {
            for (uint32_t v = 0; v < nvert; ++v) {
                const float e = est[3 * size_t(v) + size_t(axis)];
                // Without input normals the target is the estimate scaled to 16 bits.
                const float target =
                    in.normals ? float(in.normals[3 * size_t(representative[v]) + size_t(axis)])
                               : e * 32767.0f;
                const float p = normalPrediction(e, h);
                // target and p are finite (estimates are, and |p| < h), so
                // the guess is within about 2h + 1 of 0 and fits an int.
                const int32_t guess = int32_t(std::floor(target * float(h) / 32767.0f - p));
                // Only corrections whose value needs no clamping: a decoder
                // that stores the value in 16 bits as it stands would turn
                // one beyond 32767 or below -32768 into the opposite sign,
                // and ours clamps -32768 to -32767. Both then agree on x and
                // y, and so on z. r = 0 always qualifies (|p| <= h - 1).
                int32_t best = 0;
                float bestError = std::numeric_limits<float>::infinity();
                // Four candidates around the guess, each clamped to [-h, h - 1]; the first with
                // the smallest error wins, so ties go to the lower r.
                for (int32_t r = guess - 1; r <= guess + 2; ++r) {
                    const int32_t rr = std::max(-h, std::min(h - 1, r));
                    const int32_t value = normalValue(p, rr, h);
                    if (value < -32767 || value > 32767)
                        continue;
                    const float err = std::fabs(float(value) - target);
                    if (err < bestError) {
                        bestError = err;
                        best = rr;
                    }
                }
                rc.symbol(corrections, zigzag(best));
            }
        }
        SmallModel<2> sign(2, kFastLimit);
        // z is coded only by its sign, taken from the input normal or else the estimate: zero and
        // positive send 1.
        for (uint32_t v = 0; v < nvert; ++v) {
            const float z = in.normals ? float(in.normals[3 * size_t(representative[v]) + 2])
                                       : est[3 * size_t(v) + 2];
            rc.symbol(sign, z >= 0.0f ? 1u : 0u);
        }
    }
    // Flushes the coder before its bytes are copied out.
    rc.finish();

    // Appends to out rather than replacing its contents.
    out.insert(out.end(), stream.begin(), stream.end());
    if (result) {
        // vertexMap gives each input vertex its merged output index; the counts are those after
        // merging vertices and dropping faces.
        result->vertexMap = remap;
        result->nvert = nvert;
        result->nface = nface;
    }
    return true;
}

} // namespace vor
