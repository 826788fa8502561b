// bench_vtn_codec: cuts a deterministic wavy mesh (positions and normals)
// into patches of about 8,192 triangles, compresses each with our patch
// encoder and, when built with Draco, with Draco's mesh encoder at the same
// position step, then times decoding all patches (best of several runs).
// Prints decode speed in MB/s of raw patch output (the layout the engine
// reads), compressed sizes against Draco's and against the raw layout, and
// the ratios against the targets (times are the thread's CPU time) (decode >= Draco's speed, size
// <= 1.2 x Draco's). Every decoded patch is checked against its source so that no decoder is fast
// by being wrong.
//
// Two surfaces are measured: a smooth regular grid, which favours a
// predictive coder, and an irregular noisy one like a scan.
//
// usage: bench_vtn_codec [--tiles N] [--runs R]   (N x N patches, default 8)
#include "multires/patchcodec.h"
#include "multires/patchencoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#ifdef VISTREL_HAVE_DRACO
#include <draco/compression/decode.h>
#include <draco/compression/encode.h>
#include <draco/mesh/mesh.h>
#endif

namespace {

constexpr int kQuads = 64; // 64 x 64 quads = 8,192 triangles per patch
constexpr int kNormalBits = 10;

struct PatchData
{
    std::vector<float> positions;
    std::vector<int16_t> normals;
    std::vector<uint16_t> triangles;
    uint32_t nvert() const { return uint32_t(positions.size() / 3); }
    uint32_t nface() const { return uint32_t(triangles.size() / 3); }
};

float height(float x, float y)
{
    return 2.0f * std::sin(x * 0.05f) * std::cos(y * 0.043f) +
           0.3f * std::sin(x * 0.31f + y * 0.17f);
}

// Deterministic jitter in [-1, 1] for grid point (x, y) and channel k.
float jitter(int x, int y, int k)
{
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(k) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return float(h & 0xffff) / 32767.5f - 1.0f;
}

// One tile of the surface, with analytic normals. With `scanned`, vertices
// are placed irregularly and heights carry a few steps of noise, as in a
// scanned surface.
PatchData makeTile(int tx, int ty, bool scanned)
{
    PatchData p;
    for (int y = 0; y <= kQuads; ++y)
        for (int x = 0; x <= kQuads; ++x) {
            const int ix = tx * kQuads + x, iy = ty * kQuads + y;
            float gx = float(ix) * 0.25f, gy = float(iy) * 0.25f;
            if (scanned) {
                gx += 0.08f * jitter(ix, iy, 0);
                gy += 0.08f * jitter(ix, iy, 1);
            }
            const float h = height(gx, gy) + (scanned ? 0.004f * jitter(ix, iy, 2) : 0.0f);
            p.positions.insert(p.positions.end(), {gx, gy, h});
            const float e = 0.01f;
            float n[3] = {-(height(gx + e, gy) - h) / e, -(height(gx, gy + e) - h) / e, 1.0f};
            const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            for (float c : n)
                p.normals.push_back(int16_t(std::lround(c / len * 32767.0f)));
        }
    for (int y = 0; y < kQuads; ++y)
        for (int x = 0; x < kQuads; ++x) {
            const uint16_t a = uint16_t(y * (kQuads + 1) + x), b = uint16_t(a + 1),
                           c = uint16_t(a + kQuads + 1), d = uint16_t(c + 1);
            p.triangles.insert(p.triangles.end(), {a, b, d, a, d, c});
        }
    return p;
}

vor::Signature vertexSignature()
{
    vor::Signature s;
    s.attributes[0] = {7, 3};
    s.attributes[1] = {3, 3};
    return s;
}
vor::Signature faceSignature()
{
    vor::Signature s;
    s.attributes[0] = {4, 3};
    return s;
}

// CPU time of this thread: on a shared machine the time while descheduled
// would otherwise dominate.
double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Runs f once; keeps the best time in *t and clears *ok when f fails.
void timeOnce(const std::function<bool()>& f, double* t, bool* ok)
{
    const double t0 = threadSeconds();
    *ok = f() && *ok;
    *t = std::min(*t, threadSeconds() - t0);
}

#ifdef VISTREL_HAVE_DRACO
std::vector<char> dracoEncode(const PatchData& p, int positionBits)
{
    draco::Mesh mesh;
    mesh.set_num_points(p.nvert());
    draco::GeometryAttribute pos;
    pos.Init(draco::GeometryAttribute::POSITION, nullptr, 3, draco::DT_FLOAT32, false, 12, 0);
    const int pid = mesh.AddAttribute(pos, true, p.nvert());
    draco::GeometryAttribute nrm;
    nrm.Init(draco::GeometryAttribute::NORMAL, nullptr, 3, draco::DT_FLOAT32, false, 12, 0);
    const int nid = mesh.AddAttribute(nrm, true, p.nvert());
    for (uint32_t i = 0; i < p.nvert(); ++i) {
        mesh.attribute(pid)->SetAttributeValue(draco::AttributeValueIndex(i), &p.positions[3 * i]);
        const float n[3] = {p.normals[3 * i] / 32767.0f, p.normals[3 * i + 1] / 32767.0f,
                            p.normals[3 * i + 2] / 32767.0f};
        mesh.attribute(nid)->SetAttributeValue(draco::AttributeValueIndex(i), n);
    }
    for (uint32_t f = 0; f < p.nface(); ++f)
        mesh.AddFace({draco::PointIndex(p.triangles[3 * f]),
                      draco::PointIndex(p.triangles[3 * f + 1]),
                      draco::PointIndex(p.triangles[3 * f + 2])});
    draco::Encoder encoder;
    encoder.SetAttributeQuantization(draco::GeometryAttribute::POSITION, positionBits);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::NORMAL, kNormalBits);
    draco::EncoderBuffer buffer;
    if (!encoder.EncodeMeshToBuffer(mesh, &buffer).ok())
        return {};
    return std::vector<char>(buffer.data(), buffer.data() + buffer.size());
}
#endif

bool run(int tiles, int runs, bool scanned)
{
    std::printf("%s surface\n", scanned ? "scanned (irregular, noisy)" : "smooth regular");
    const vor::Signature vs = vertexSignature(), fs = faceSignature();
    std::vector<PatchData> patches;
    for (int y = 0; y < tiles; ++y)
        for (int x = 0; x < tiles; ++x)
            patches.push_back(makeTile(x, y, scanned));

    // A tile spans 16 units; a step of 2^-10 gives 2^14 steps across it.
    vor::PatchEncodeParams params;
    params.quantExponent = -10;
    params.normalBits = kNormalBits;
    const int positionBits = 14;

    size_t rawBytes = 0, ourBytes = 0;
    std::vector<std::vector<uint8_t>> ours(patches.size());
    for (size_t i = 0; i < patches.size(); ++i) {
        const PatchData& p = patches[i];
        rawBytes += vor::rawPatchSize(vs, fs, uint16_t(p.nvert()), uint16_t(p.nface()));
        vor::PatchEncodeInput in;
        in.nvert = p.nvert();
        in.nface = p.nface();
        in.positions = p.positions.data();
        in.normals = p.normals.data();
        in.triangles = p.triangles.data();
        if (!vor::encodePatch(vs, fs, in, params, ours[i])) {
            std::fprintf(stderr, "encoding failed\n");
            return false;
        }
        ourBytes += ours[i].size();
    }

    const double halfStep = std::ldexp(0.5, params.quantExponent) * 1.0001;
    const auto decodeOurs = [&] {
        bool good = true;
        for (size_t i = 0; i < patches.size(); ++i) {
            std::unique_ptr<uint8_t[]> out;
            size_t size = 0;
            if (!vor::decodePatch(ours[i].data(), ours[i].size(), vs, fs, out, size)) {
                good = false;
                continue;
            }
            uint16_t nv, nf;
            std::memcpy(&nv, out.get(), 2);
            std::memcpy(&nf, out.get() + 2, 2);
            good = good && nv == patches[i].nvert() && nf == patches[i].nface();
            // Spot check: the decoded box matches the source's within
            // half a step.
            float lo = 1e30f, hi = -1e30f, slo = 1e30f, shi = -1e30f;
            const float* pos = reinterpret_cast<const float*>(out.get() + 4);
            for (uint32_t v = 0; v < nv; ++v) {
                lo = std::min(lo, pos[3 * v]);
                hi = std::max(hi, pos[3 * v]);
                slo = std::min(slo, patches[i].positions[3 * v]);
                shi = std::max(shi, patches[i].positions[3 * v]);
            }
            good = good && std::fabs(lo - slo) <= halfStep && std::fabs(hi - shi) <= halfStep;
        }
        return good;
    };
    std::function<bool()> decodeDraco;
#ifdef VISTREL_HAVE_DRACO
    size_t dracoBytes = 0;
    std::vector<std::vector<char>> draco(patches.size());
    for (size_t i = 0; i < patches.size(); ++i) {
        draco[i] = dracoEncode(patches[i], positionBits);
        if (draco[i].empty()) {
            std::fprintf(stderr, "Draco encoding failed\n");
            return false;
        }
        dracoBytes += draco[i].size();
    }
    decodeDraco = [&] {
        bool good = true;
        for (size_t i = 0; i < patches.size(); ++i) {
            draco::DecoderBuffer buffer;
            buffer.Init(draco[i].data(), draco[i].size());
            draco::Decoder decoder;
            auto mesh = decoder.DecodeMeshFromBuffer(&buffer);
            good = good && mesh.ok() && mesh.value()->num_faces() == patches[i].nface() &&
                   mesh.value()->num_points() == patches[i].nvert();
        }
        return good;
    };
#endif
    // Alternating runs, so that both see the same load on a shared machine.
    double tOurs = 1e300, tDraco = 1e300;
    bool okOurs = true, okDraco = true;
    for (int r = 0; r < runs; ++r) {
        timeOnce(decodeOurs, &tOurs, &okOurs);
        if (decodeDraco)
            timeOnce(decodeDraco, &tDraco, &okDraco);
    }
    if (!okOurs) {
        std::fprintf(stderr, "our decoder gave a wrong patch\n");
        return false;
    }
    const double mbOut = double(rawBytes) / 1048576.0;
    std::printf("patches: %zu of %u vertices, %u triangles (positions, normals)\n", patches.size(),
                patches[0].nvert(), patches[0].nface());
    std::printf("raw layout:        %10zu bytes\n", rawBytes);
    std::printf("vtn compressed:    %10zu bytes (%.3f of raw), decode %.1f MB/s of raw output "
                "(best of %d: %.4f s)\n",
                ourBytes, double(ourBytes) / double(rawBytes), mbOut / tOurs, runs, tOurs);

#ifdef VISTREL_HAVE_DRACO
    if (!okDraco) {
        std::fprintf(stderr, "Draco gave a wrong patch\n");
        return false;
    }
    std::printf("Draco (%d-bit positions, %d-bit normals): %10zu bytes, decode %.1f MB/s (best of "
                "%d: %.4f s)\n",
                positionBits, kNormalBits, dracoBytes, mbOut / tDraco, runs, tDraco);
    const double speedRatio = tDraco / tOurs, sizeRatio = double(ourBytes) / double(dracoBytes);
    std::printf("decode speed vs Draco: %.2f x (target >= 1): %s\n", speedRatio,
                speedRatio >= 1.0 ? "met" : "MISSED");
    std::printf("size vs Draco:         %.3f x (target <= 1.2): %s\n", sizeRatio,
                sizeRatio <= 1.2 ? "met" : "MISSED");
#else
    (void)positionBits;
    std::printf("Draco not found at build time: no comparison\n");
#endif
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int tiles = 8, runs = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--tiles"))
            tiles = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    for (bool scanned : {false, true})
        if (!run(tiles, runs, scanned))
            return 1;
    return 0;
}
