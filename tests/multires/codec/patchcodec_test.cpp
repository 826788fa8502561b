// The patch codec: encode/decode round trips on patches of every shape, the
// decoder's hand-made streams, and hostile bytes (truncations, flips).
#include "multires/patchcodec.h"
#include "multires/patchencoder.h"
#include "multires/rangecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using vor::Signature;

Signature vertexSignature(bool normals, bool colours)
{
    Signature s;
    s.attributes[0] = {7, 3};
    if (normals)
        s.attributes[1] = {3, 3};
    if (colours)
        s.attributes[2] = {2, 4};
    return s;
}
Signature faceSignature(bool faces)
{
    Signature s;
    if (faces)
        s.attributes[0] = {4, 3};
    return s;
}

struct TestPatch
{
    std::vector<float> positions;
    std::vector<int16_t> normals;
    std::vector<uint8_t> colours;
    std::vector<uint16_t> triangles;
    uint32_t nvert() const { return uint32_t(positions.size() / 3); }
    uint32_t nface() const { return uint32_t(triangles.size() / 3); }
};

void addVertex(TestPatch& p, float x, float y, float z)
{
    const uint32_t i = p.nvert();
    p.positions.insert(p.positions.end(), {x, y, z});
    // A normal leaning away from the face normals, so corrections carry data.
    const float nx = std::sin(float(i) * 0.7f) * 0.5f, ny = std::cos(float(i) * 0.3f) * 0.5f;
    const float nz = std::sqrt(std::max(0.0f, 1.0f - nx * nx - ny * ny)) * (i % 5 ? 1.0f : -1.0f);
    p.normals.insert(p.normals.end(),
                     {int16_t(nx * 32767), int16_t(ny * 32767), int16_t(nz * 32767)});
    p.colours.insert(p.colours.end(),
                     {uint8_t(i * 7), uint8_t(255 - i * 3), uint8_t((i * i) & 255), 255});
}

// A w x h grid of quads on a wavy surface, two triangles each, vertices in a
// shuffled order so the codec's reordering is exercised.
TestPatch grid(int w, int h, float origin = 0.0f)
{
    TestPatch p;
    std::vector<uint32_t> slot(size_t((w + 1) * (h + 1)));
    for (size_t i = 0; i < slot.size(); ++i)
        slot[i] = uint32_t(i);
    std::shuffle(slot.begin(), slot.end(), std::mt19937(7));
    std::vector<std::array<float, 3>> pos(slot.size());
    for (int y = 0; y <= h; ++y)
        for (int x = 0; x <= w; ++x)
            pos[slot[size_t(y * (w + 1) + x)]] = {origin + float(x) * 0.25f,
                                                  origin + float(y) * 0.25f,
                                                  std::sin(float(x) * 0.3f) * float(y) * 0.05f};
    for (const auto& q : pos)
        addVertex(p, q[0], q[1], q[2]);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint16_t a = uint16_t(slot[size_t(y * (w + 1) + x)]);
            const uint16_t b = uint16_t(slot[size_t(y * (w + 1) + x + 1)]);
            const uint16_t c = uint16_t(slot[size_t((y + 1) * (w + 1) + x)]);
            const uint16_t d = uint16_t(slot[size_t((y + 1) * (w + 1) + x + 1)]);
            p.triangles.insert(p.triangles.end(), {a, b, d, a, d, c});
        }
    return p;
}

// A closed octahedron: a front that must close on itself.
TestPatch octahedron()
{
    TestPatch p;
    const float v[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (const auto& q : v)
        addVertex(p, q[0], q[1], q[2]);
    p.triangles = {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5};
    return p;
}

// Three triangles on one edge plus a separate, oppositely wound triangle and
// an unused vertex: non-manifold input the front cannot walk through.
TestPatch nonManifold()
{
    TestPatch p;
    const float v[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0},
                           {0, 0, 1}, {5, 5, 5}, {6, 5, 5}, {5, 6, 5}};
    for (const auto& q : v)
        addVertex(p, q[0], q[1], q[2]);
    addVertex(p, -3, -3, -3);
    p.triangles = {0, 1, 2, 1, 0, 3, 0, 1, 4, 5, 7, 6};
    return p;
}

TestPatch points(int n)
{
    TestPatch p;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-10.0f, 10.0f);
    for (int i = 0; i < n; ++i)
        addVertex(p, u(rng), u(rng), u(rng));
    return p;
}

struct Decoded
{
    bool ok = false;
    std::unique_ptr<uint8_t[]> mem;
    size_t size = 0;
    uint16_t nvert = 0, nface = 0;
};

// Decodes from a buffer of exactly the stream's size, so that the address
// sanitizer sees any over-read.
Decoded decode(const std::vector<uint8_t>& stream, const Signature& vs, const Signature& fs)
{
    Decoded d;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(stream.size(), 1)]);
    if (!stream.empty())
        std::memcpy(copy.get(), stream.data(), stream.size());
    d.ok = vor::decodePatch(stream.empty() ? nullptr : copy.get(), stream.size(), vs, fs, d.mem,
                            d.size);
    if (d.ok) {
        std::memcpy(&d.nvert, d.mem.get(), 2);
        std::memcpy(&d.nface, d.mem.get() + 2, 2);
    }
    return d;
}

std::array<uint32_t, 3> canonical(uint32_t a, uint32_t b, uint32_t c)
{
    // Rotation keeps the winding: start at the smallest index.
    if (b < a && b < c)
        return {b, c, a};
    if (c < a && c < b)
        return {c, a, b};
    return {a, b, c};
}

struct RoundTripCase
{
    const char* name;
    std::function<TestPatch()> make;
    bool normals, colours;
    int quantExponent, normalBits, colourBits;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase>
{
};

TEST_P(RoundTrip, DecodesTheEncodedPatch)
{
    const RoundTripCase& tc = GetParam();
    const TestPatch in = tc.make();
    const bool faces = in.nface() > 0;
    const Signature vs = vertexSignature(tc.normals, tc.colours), fs = faceSignature(faces);
    vor::PatchEncodeInput input;
    input.nvert = in.nvert();
    input.nface = in.nface();
    input.positions = in.positions.data();
    input.normals = in.normals.data();
    input.colours = in.colours.data();
    input.triangles = in.triangles.data();
    vor::PatchEncodeParams params;
    params.quantExponent = tc.quantExponent;
    params.normalBits = tc.normalBits;
    params.colourBits = tc.colourBits;
    std::vector<uint8_t> stream;
    vor::PatchEncodeResult result;
    ASSERT_TRUE(vor::encodePatch(vs, fs, input, params, stream, &result));

    const Decoded d = decode(stream, vs, fs);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.nvert, result.nvert);
    EXPECT_EQ(d.nface, result.nface);
    EXPECT_EQ(d.size, vor::rawPatchSize(vs, fs, d.nvert, d.nface));

    const float* pos = reinterpret_cast<const float*>(d.mem.get() + 4);
    const int16_t* nrm = reinterpret_cast<const int16_t*>(d.mem.get() + 4 + 12 * size_t(d.nvert));
    const uint8_t* col = d.mem.get() + 4 + size_t(d.nvert) * (12 + (tc.normals ? 6 : 0));
    const uint16_t* tri =
        reinterpret_cast<const uint16_t*>(d.mem.get() + 4 + size_t(d.nvert) * vs.size());
    const float halfStep = 0.5f * std::ldexp(1.0f, tc.quantExponent);
    const int shift = 8 - tc.colourBits;
    std::vector<uint32_t> firstInput(d.nvert, UINT32_MAX);
    for (uint32_t i = in.nvert(); i-- > 0;)
        if (result.vertexMap[i] < d.nvert)
            firstInput[result.vertexMap[i]] = i;
    for (uint32_t i = 0; i < in.nvert(); ++i) {
        const uint32_t o = result.vertexMap[i];
        ASSERT_LT(o, d.nvert);
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(pos[3 * o + a], in.positions[3 * i + a], halfStep * 1.0001f)
                << "vertex " << i << " axis " << a;
        // Merged vertices keep the attributes of the first of them.
        const bool first = firstInput[o] == i;
        if (tc.colours && first) {
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(col[4 * o + c], (in.colours[4 * i + c] >> shift) << shift);
            EXPECT_EQ(col[4 * o + 3], 255);
        }
    }
    // Normals: the first input vertex of each decoded one sets the target.
    // A correction moves a component at most h steps from the prediction
    // made from the decoded geometry, so the decoded component is the
    // reachable value nearest the target, within one step.
    if (tc.normals) {
        std::vector<float> est;
        vor::codec::estimateNormals(pos, d.nvert, tri, d.nface, est);
        const int32_t h = 1 << (tc.normalBits - 1);
        std::vector<bool> seen(d.nvert, false);
        for (uint32_t i = 0; i < in.nvert(); ++i) {
            const uint32_t o = result.vertexMap[i];
            if (seen[o])
                continue;
            seen[o] = true;
            for (int a = 0; a < 2; ++a) {
                const float p = vor::codec::normalPrediction(est[3 * o + a], h);
                const float lo = vor::codec::normalComponent(p, -h, h);
                const float hi = vor::codec::normalComponent(p, h - 1, h);
                const float target = std::min(hi, std::max(lo, float(in.normals[3 * i + a])));
                EXPECT_NEAR(nrm[3 * o + a], target, 32767.0f / float(h) + 1.0f)
                    << "vertex " << i << " axis " << a;
            }
            const int16_t tz = in.normals[3 * i + 2];
            if (std::abs(tz) > 2000 && nrm[3 * o + 2] != 0) {
                EXPECT_EQ(tz > 0, nrm[3 * o + 2] > 0) << "vertex " << i;
            }
        }
    }
    std::multiset<std::array<uint32_t, 3>> expected, got;
    for (uint32_t f = 0; f < in.nface(); ++f) {
        const uint32_t a = result.vertexMap[in.triangles[3 * f]];
        const uint32_t b = result.vertexMap[in.triangles[3 * f + 1]];
        const uint32_t c = result.vertexMap[in.triangles[3 * f + 2]];
        if (a != b && b != c && a != c)
            expected.insert(canonical(a, b, c));
    }
    for (uint32_t f = 0; f < d.nface; ++f)
        got.insert(canonical(tri[3 * f], tri[3 * f + 1], tri[3 * f + 2]));
    EXPECT_EQ(got, expected);
}

TestPatch withDuplicates()
{
    // Vertices closer than the step merge; the triangles between them vanish.
    TestPatch p = grid(4, 4);
    addVertex(p, 0.001f, 0.0f, 0.0f);
    addVertex(p, 0.0f, 0.002f, 0.0f);
    p.triangles.insert(p.triangles.end(), {uint16_t(p.nvert() - 1), uint16_t(p.nvert() - 2), 3});
    return p;
}

TestPatch largeGrid()
{
    return grid(180, 180, -1000.0f); // 32,761 vertices, 64,800 faces
}

// Edges of about 2.5e20: their cross products overflow a float, and the
// normalised sums come out NaN. Such estimates must predict nothing.
TestPatch hugeGrid()
{
    TestPatch p = grid(5, 5);
    for (float& x : p.positions)
        x *= 1e21f;
    return p;
}

const RoundTripCase kRoundTrips[] = {
    {"Grid", [] { return grid(12, 9); }, true, true, -10, 10, 8},
    {"GridPositionsOnly", [] { return grid(12, 9); }, false, false, -12, 10, 8},
    {"GridCoarseColoursNormals", [] { return grid(7, 7); }, true, true, -6, 4, 3},
    {"FarFromOrigin", [] { return grid(5, 5, 70000.0f); }, true, false, -8, 12, 8},
    {"SingleTriangle", [] { return grid(1, 1); }, true, true, -4, 10, 8},
    {"Octahedron", octahedron, true, true, -10, 10, 8},
    {"NonManifold", nonManifold, true, true, -10, 10, 8},
    {"MergedVertices", withDuplicates, true, true, -4, 10, 8},
    {"Points", [] { return points(500); }, true, true, -10, 10, 8},
    {"OnePoint", [] { return points(1); }, false, true, -10, 10, 5},
    {"Empty", [] { return TestPatch(); }, true, true, 0, 10, 8},
    {"Large", largeGrid, true, true, -8, 10, 8},
    {"CrossProductsOverflow", hugeGrid, true, true, 56, 10, 8},
};

INSTANTIATE_TEST_SUITE_P(PatchCodec, RoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<uint8_t> encode(const TestPatch& in, const Signature& vs, const Signature& fs,
                            const vor::PatchEncodeParams& params, bool withNormals = true)
{
    vor::PatchEncodeInput input;
    input.nvert = in.nvert();
    input.nface = in.nface();
    input.positions = in.positions.data();
    input.normals = withNormals ? in.normals.data() : nullptr;
    input.colours = in.colours.data();
    input.triangles = in.triangles.data();
    std::vector<uint8_t> stream;
    EXPECT_TRUE(vor::encodePatch(vs, fs, input, params, stream));
    return stream;
}

// Normals at the ends of the 16-bit range, on shapes whose estimates lean
// every way. Several corrections then decode to the same clamped component;
// the encoder must pick one whose value before clamping fits 16 bits, since a
// decoder that narrows the value without clamping gives the others the
// opposite sign. It keeps clear of -32768 as well, which this decoder clamps
// to -32767, so that the two decoders agree exactly.
TEST(PatchEncoder, NormalsAtTheExtremesNeedNoClamping)
{
    struct Extreme
    {
        const char* name;
        int16_t n[3];
    };
    const Extreme extremes[] = {
        {"+x", {32767, 0, 0}},
        {"-x", {-32767, 0, 0}},
        {"+y", {0, 32767, 0}},
        {"-y", {0, -32767, 0}},
        {"+z", {0, 0, 32767}},
        {"-z", {0, 0, -32767}},
        {"+x+y", {32767, 32767, 0}},
        {"-x+y", {-32767, 32767, 0}},
        {"+x-y", {32767, -32767, 0}},
        {"-x-y", {-32767, -32767, 0}},
        {"-x-y-z", {-32767, -32767, -32767}},
        {"unit +x-y", {23170, -23170, 0}},
        {"unit -x+y+z", {-18918, 18918, 18918}},
        {"int16 minimum", {-32768, -32768, 0}},
    };
    const std::pair<const char*, std::function<TestPatch()>> shapes[] = {
        {"wavy grid", [] { return grid(12, 9); }},
        {"octahedron", octahedron},
        {"points", [] { return points(200); }},
    };
    const Signature vs = vertexSignature(true, false);
    for (const auto& [shape, make] : shapes)
        for (const Extreme& x : extremes)
            for (int bits : {1, 4, 10, 15}) {
                SCOPED_TRACE(std::string(shape) + ", " + x.name + ", N = " + std::to_string(bits));
                TestPatch in = make();
                for (size_t v = 0; v < in.nvert(); ++v)
                    std::copy(x.n, x.n + 3, in.normals.begin() + long(3 * v));
                const Signature fs = faceSignature(in.nface() > 0);
                vor::PatchEncodeParams params;
                params.quantExponent = -10;
                params.normalBits = bits;
                const std::vector<uint8_t> stream = encode(in, vs, fs, params);
                std::unique_ptr<uint8_t[]> out;
                size_t size = 0;
                vor::PatchDecodeStats stats;
                ASSERT_TRUE(
                    vor::decodePatch(stream.data(), stream.size(), vs, fs, out, size, &stats));
                EXPECT_EQ(0u, stats.normalsOutside16Bits);
                EXPECT_GE(stats.normalLow, -32767);
                EXPECT_LE(stats.normalHigh, 32767);

                // Still the reachable value nearest the target, within a step.
                uint16_t nvert, nface;
                std::memcpy(&nvert, out.get(), 2);
                std::memcpy(&nface, out.get() + 2, 2);
                const float* pos = reinterpret_cast<const float*>(out.get() + 4);
                const int16_t* nrm = reinterpret_cast<const int16_t*>(out.get() + 4 + 12 * nvert);
                const uint16_t* tri =
                    reinterpret_cast<const uint16_t*>(out.get() + 4 + size_t(nvert) * vs.size());
                std::vector<float> est;
                vor::codec::estimateNormals(pos, nvert, tri, nface, est);
                const int32_t h = 1 << (bits - 1);
                for (uint32_t v = 0; v < nvert; ++v)
                    for (int a = 0; a < 2; ++a) {
                        const float p = vor::codec::normalPrediction(est[3 * v + a], h);
                        const float lo = vor::codec::normalComponent(p, -h, h);
                        const float hi = vor::codec::normalComponent(p, h - 1, h);
                        const float target = std::min(hi, std::max(lo, float(x.n[a])));
                        ASSERT_NEAR(nrm[3 * v + a], target, 32767.0f / float(h) + 1.0f)
                            << "vertex " << v << " axis " << a;
                    }
            }
}

// Without input normals the encoder aims at the estimates. Where every
// estimate overflowed (see hugeGrid) they count as zero on both sides: x and
// y decode to 0, z to +32767.
TEST(PatchEncoder, OverflowingEstimatesPredictNothing)
{
    const TestPatch in = hugeGrid();
    const Signature vs = vertexSignature(true, false), fs = faceSignature(true);
    vor::PatchEncodeParams params;
    params.quantExponent = 56;
    const Decoded d = decode(encode(in, vs, fs, params, false), vs, fs);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(in.nvert(), d.nvert);
    const int16_t* nrm = reinterpret_cast<const int16_t*>(d.mem.get() + 4 + 12 * size_t(d.nvert));
    for (uint32_t v = 0; v < d.nvert; ++v)
        EXPECT_EQ((std::vector<int16_t>{0, 0, 32767}),
                  std::vector<int16_t>(nrm + 3 * v, nrm + 3 * v + 3))
            << "vertex " << v;
}

// Streams written symbol by symbol with the coder, to reach states an encoder
// of well-formed patches never produces.
struct StreamWriter
{
    std::vector<uint8_t> bytes;
    vor::codec::RangeEncoder rc{bytes};
    void header(uint32_t nvert, uint32_t nface, int bits, int32_t exponent)
    {
        rc.uniformBits(nvert, 16);
        rc.uniformBits(nface, 16);
        rc.uniformBits(uint32_t(bits), 8);
        for (int i = 0; i < 4; ++i)
            rc.uniformBits(1, 8); // normal and colour bits
        for (int i = 0; i < 12; ++i)
            rc.uniformBits(0, 8); // origin 0
        rc.uniformBits(vor::codec::zigzag(exponent), 16);
    }
    std::vector<uint8_t> finish()
    {
        rc.finish();
        return bytes;
    }
};

// B = 1 with the symbols 2, 0, 1, 1, 0: codes 001 and 110, that is (1, 0, 0)
// and (0, 1, 1) on a grid of step 1.
std::vector<uint8_t> twoVertexStream(uint32_t declared)
{
    StreamWriter w;
    w.header(declared, 0, 1, 0);
    std::vector<vor::codec::FrequencyModel> m(4, vor::codec::FrequencyModel(3, 65536));
    w.rc.symbol(m[2], 2);
    w.rc.symbol(m[1], 0);
    w.rc.symbol(m[0], 1);
    w.rc.symbol(m[1], 1);
    w.rc.symbol(m[0], 0);
    return w.finish();
}

TEST(PatchDecoder, SubdivisionCodesInterleaveTheAxes)
{
    const Decoded d =
        decode(twoVertexStream(2), vertexSignature(false, false), faceSignature(false));
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.nvert, 2);
    const float* p = reinterpret_cast<const float*>(d.mem.get() + 4);
    EXPECT_EQ(std::vector<float>(p, p + 6), (std::vector<float>{1, 0, 0, 0, 1, 1}));
}

TEST(PatchDecoder, ZigzagMapping)
{
    const int32_t expected[] = {0, -1, 1, -2, 2, -3, 3};
    for (uint32_t u = 0; u < 7; ++u) {
        EXPECT_EQ(vor::codec::unzigzag(u), expected[u]);
        EXPECT_EQ(vor::codec::zigzag(expected[u]), u);
    }
}

TEST(PatchDecoder, FastModelKeepsSeenSymbolsAtTwo)
{
    vor::codec::FrequencyModel m(128, 20);
    for (uint32_t s : {5u, 9u, 5u, 100u, 5u})
        m.update(s);
    for (uint32_t s = 0; s < 128; ++s)
        EXPECT_EQ(m.count(s), (s == 5 || s == 9 || s == 100) ? 2u : 1u) << s;
    EXPECT_EQ(m.total(), 131u);
}

// A stream for a patch whose faces start with a component naming `first`.
std::vector<uint8_t> faceStream(uint32_t nvert, int32_t first)
{
    StreamWriter w;
    w.header(nvert, 1, 2, 0);
    std::vector<vor::codec::FrequencyModel> m(7, vor::codec::FrequencyModel(3, 65536));
    // nvert leaves on the 64 codes of B = 2: all in the lower halves except
    // the last level, which splits once when two vertices are declared.
    for (int l = 5; l >= 1; --l)
        w.rc.symbol(m[size_t(l)], 0);
    w.rc.symbol(m[0], nvert == 2 ? 2 : 0);
    vor::codec::FrequencyModel lengths(18, 65536);
    for (int32_t v : {first, 0, 0}) {
        const uint32_t u = vor::codec::zigzag(v);
        if (u < 2) {
            w.rc.symbol(lengths, u);
        } else {
            uint32_t b = 0;
            while ((u >> b) > 1)
                ++b;
            w.rc.symbol(lengths, b + 1);
            w.rc.uniformBits(u - (1u << b), int(b));
        }
    }
    return w.finish();
}

struct MalformedCase
{
    const char* name;
    std::function<std::vector<uint8_t>()> stream;
    bool faces;
};

TEST(PatchDecoder, RejectsMalformedStreams)
{
    const MalformedCase cases[] = {
        {"more leaves than declared", [] { return twoVertexStream(1); }, false},
        {"fewer leaves than declared", [] { return twoVertexStream(3); }, false},
        {"no bytes", [] { return std::vector<uint8_t>(); }, false},
        {"zero coordinate bits",
         [] {
             StreamWriter w;
             w.header(1, 0, 0, 0);
             return w.finish();
         },
         false},
        {"coordinate bits over 21",
         [] {
             StreamWriter w;
             w.header(1, 0, 22, 0);
             return w.finish();
         },
         false},
        {"box beyond the float range",
         [] {
             // One vertex at the box's corner, a well-formed stream but for
             // a step of 2^127: the box is 2^128 wide, beyond FLT_MAX.
             StreamWriter w;
             w.header(1, 0, 1, 127);
             std::vector<vor::codec::FrequencyModel> m(4, vor::codec::FrequencyModel(3, 65536));
             for (int l = 2; l >= 0; --l)
                 w.rc.symbol(m[size_t(l)], 0);
             return w.finish();
         },
         false},
        {"faces without vertices",
         [] {
             StreamWriter w;
             w.header(0, 1, 1, 0);
             return w.finish();
         },
         true},
        {"face beyond nvert", [] { return faceStream(2, 7); }, true},
        {"negative face index", [] { return faceStream(2, -1); }, true},
        {"faces in a point file", [] { return faceStream(2, 0); }, false},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.stream(), vertexSignature(false, false), faceSignature(c.faces));
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.mem, nullptr);
        EXPECT_EQ(d.size, 0u);
    }
}

TEST(PatchDecoder, RejectsSignaturesItCannotWrite)
{
    const TestPatch in = grid(2, 2);
    vor::PatchEncodeInput input;
    input.nvert = in.nvert();
    input.nface = in.nface();
    input.positions = in.positions.data();
    input.triangles = in.triangles.data();
    std::vector<uint8_t> stream;
    ASSERT_TRUE(vor::encodePatch(vertexSignature(false, false), faceSignature(true), input,
                                 vor::PatchEncodeParams(), stream));
    Signature doublePositions = vertexSignature(false, false);
    doublePositions.attributes[0] = {8, 3};
    Signature floatNormals = vertexSignature(true, false);
    floatNormals.attributes[1] = {7, 3};
    Signature wideFaces = faceSignature(true);
    wideFaces.attributes[0] = {5, 3};
    EXPECT_FALSE(decode(stream, doublePositions, faceSignature(true)).ok);
    EXPECT_FALSE(decode(stream, floatNormals, faceSignature(true)).ok);
    EXPECT_FALSE(decode(stream, vertexSignature(false, false), wideFaces).ok);
    EXPECT_TRUE(decode(stream, vertexSignature(false, false), faceSignature(true)).ok);
    // Extra attributes take space and come out zeroed.
    Signature extra = vertexSignature(false, false);
    extra.attributes[5] = {5, 2};
    const Decoded d = decode(stream, extra, faceSignature(true));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.size, vor::rawPatchSize(extra, faceSignature(true), d.nvert, d.nface));
    for (size_t i = 0; i < size_t(d.nvert) * 8; ++i)
        ASSERT_EQ(d.mem[4 + size_t(d.nvert) * 12 + i], 0) << i;
}

std::vector<uint8_t> sampleStream(const Signature& vs, const Signature& fs)
{
    const TestPatch in = grid(9, 8);
    vor::PatchEncodeInput input;
    input.nvert = in.nvert();
    input.nface = in.nface();
    input.positions = in.positions.data();
    input.normals = in.normals.data();
    input.colours = in.colours.data();
    input.triangles = in.triangles.data();
    vor::PatchEncodeParams params;
    params.quantExponent = -9;
    std::vector<uint8_t> stream;
    EXPECT_TRUE(vor::encodePatch(vs, fs, input, params, stream));
    return stream;
}

TEST(PatchDecoder, RejectsEveryTruncation)
{
    const Signature vs = vertexSignature(true, true), fs = faceSignature(true);
    const std::vector<uint8_t> stream = sampleStream(vs, fs);
    ASSERT_TRUE(decode(stream, vs, fs).ok);
    for (size_t n = 0; n < stream.size(); ++n)
        EXPECT_FALSE(
            decode(std::vector<uint8_t>(stream.begin(), stream.begin() + long(n)), vs, fs).ok)
            << "prefix of " << n << " bytes";
}

TEST(PatchDecoder, SurvivesByteFlips)
{
    const Signature vs = vertexSignature(true, true), fs = faceSignature(true);
    const std::vector<uint8_t> stream = sampleStream(vs, fs);
    std::mt19937 rng(11);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bad = stream;
        const int flips = 1 + int(rng() % 3);
        for (int k = 0; k < flips; ++k)
            bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
        const Decoded d = decode(bad, vs, fs);
        if (!d.ok)
            continue;
        ++accepted;
        // Whatever decodes is self-consistent: size and face indices.
        ASSERT_EQ(d.size, vor::rawPatchSize(vs, fs, d.nvert, d.nface));
        const uint16_t* tri =
            reinterpret_cast<const uint16_t*>(d.mem.get() + 4 + size_t(d.nvert) * vs.size());
        for (size_t k = 0; k < size_t(d.nface) * 3; ++k)
            ASSERT_LT(tri[k], d.nvert);
    }
    // Flips late in the stream may only touch normals; most must be caught.
    EXPECT_LT(accepted, 3000);
}

} // namespace

namespace {

// The decoder divides by a model's total through a reciprocal: it must give
// the exact quotient for every range the coder can hold and every total a
// model can reach.
TEST(PatchDecoder, ReciprocalDivisionIsExact)
{
    std::mt19937 rng(23);
    std::vector<uint32_t> ranges = {0xffffffffu, 0xfffffffeu,    1u << 16,  (1u << 16) + 1,
                                    1u << 24,    (1u << 24) - 1, 123456789u};
    for (int i = 0; i < 2000; ++i)
        ranges.push_back(uint32_t(rng()) | (1u << 16));
    for (uint32_t symbols : {2u, 3u, 5u, 18u, 1024u}) {
        vor::codec::FrequencyModel model(symbols, 65536);
        // Walk the total up to the limit and through a rescale.
        for (uint32_t step = 0; step < 70000; ++step) {
            if (step % 97 == 0 || model.total() > 65400 || model.total() < 40) {
                for (uint32_t r : ranges)
                    ASSERT_EQ(model.divide(r), r / model.total()) << r << " / " << model.total();
            }
            model.update(step % symbols);
        }
    }
}

} // namespace
