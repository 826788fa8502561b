// Compressed vtn files through the reader: loadPatch decodes with the patch
// codec, the counts vtn-info reads from the start of each stream agree with
// the decoder, damaged or truncated streams fail that patch cleanly, and the
// committed demo's normals need no clamping.
#include "io/datasource.h"
#include "multires/patchcodec.h"
#include "multires/patchencoder.h"
#include "multires/vortan.h"
#include "multires/vtninspect.h"
#include "vtnwriter.h"

#include <QFile>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>

using namespace vtntest;

namespace {

// A wavy grid of w x h vertices with normals and colours, as the encoder
// takes it; all coordinates positive.
struct Grid
{
    std::vector<float> positions;
    std::vector<int16_t> normals;
    std::vector<uint8_t> colours;
    std::vector<uint16_t> triangles;
};

Grid grid(int w, int h, float dx)
{
    Grid g;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            g.positions.insert(g.positions.end(),
                               {dx + float(x), float(y), 0.5f + 0.25f * std::sin(float(x + y))});
            g.normals.insert(g.normals.end(), {0, 0, 32767});
            g.colours.insert(g.colours.end(),
                             {uint8_t(x * 20), uint8_t(y * 20), uint8_t(x * y), 255});
        }
    for (int y = 0; y + 1 < h; ++y)
        for (int x = 0; x + 1 < w; ++x) {
            const uint16_t a = uint16_t(y * w + x), b = uint16_t(a + 1), c = uint16_t(a + w),
                           d = uint16_t(c + 1);
            g.triangles.insert(g.triangles.end(), {a, b, d, a, d, c});
        }
    return g;
}

vor::Signature signature(const Sig& s)
{
    vor::Signature out;
    for (int i = 0; i < 8; ++i)
        out.attributes[i] = {s[size_t(i)][0], s[size_t(i)][1]};
    return out;
}

// The two-level model of the reader tests with its six patches compressed.
TestVtn compressedModel(std::vector<vor::PatchEncodeResult>& results)
{
    TestVtn t = twoLevels();
    t.vertex = Sig{};
    t.vertex[0] = {5, 3};
    t.vertex[1] = {3, 3};
    t.vertex[2] = {1, 4};
    t.compression = 2;
    results.assign(6, {});
    for (size_t i = 0; i < 6; ++i) {
        const Grid g = grid(3 + int(i), 4, 10.0f * float(i));
        vor::PatchEncodeInput in;
        in.nvert = uint32_t(g.positions.size() / 3);
        in.nface = uint32_t(g.triangles.size() / 3);
        in.positions = g.positions.data();
        in.normals = g.normals.data();
        in.colours = g.colours.data();
        in.triangles = g.triangles.data();
        vor::PatchEncodeParams params;
        params.quantExponent = -8;
        std::vector<uint8_t> stream;
        EXPECT_TRUE(vor::encodePatch(signature(t.vertex), signature(t.face), in, params, stream,
                                     &results[i]));
        t.patchData[i] =
            QByteArray(reinterpret_cast<const char*>(stream.data()), qsizetype(stream.size()));
    }
    return t;
}

std::unique_ptr<vor::Vortan> openBytes(const QByteArray& bytes)
{
    auto v = std::make_unique<vor::Vortan>();
    EXPECT_TRUE(v->open(std::make_unique<vor::MemorySource>("memory", bytes), false));
    return v;
}

TEST(VortanCompressedTest, LoadPatchDecodes)
{
    std::vector<vor::PatchEncodeResult> results;
    const TestVtn t = compressedModel(results);
    auto v = openBytes(t.write());
    ASSERT_TRUE(v->isLoaded()) << v->error();
    EXPECT_TRUE(v->header.compressed());
    uint64_t faces = 0;
    for (uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const Grid g = grid(3 + int(i), 4, 10.0f * float(i));
        vor::VorToken* token = v->getToken(i);
        vor::Patch p = v->loadPatch(i);
        ASSERT_TRUE(p.ok()) << p.error;
        EXPECT_EQ(results[i].nvert, p.nvert);
        EXPECT_EQ(results[i].nface, p.nface);
        EXPECT_EQ(4u + p.nvert * (12u + 6 + 4) + p.nface * 6u, p.size);
        ASSERT_NE(nullptr, p.normals);
        ASSERT_NE(nullptr, p.colours);
        ASSERT_NE(nullptr, p.triangles);
        // Every input vertex comes back within the quantisation step.
        for (size_t j = 0; j < results[i].vertexMap.size(); ++j) {
            float q[3];
            std::memcpy(q, p.positions + 12 * size_t(results[i].vertexMap[j]), 12);
            for (int k = 0; k < 3; ++k)
                ASSERT_NEAR(g.positions[3 * j + size_t(k)], q[k], 1.0f / 256) << j;
        }
        if (i >= 2)
            faces += p.nface;
        token->mem = p.mem;
        token->size = p.size;
        // A decoded patch is the decoder's buffer: released with delete[],
        // which the address sanitizer checks against how it was made.
        EXPECT_EQ(p.size, v->dropPatch(token));
    }
    // The counts vtn-info takes from the start of each stream agree with the
    // decoder's; the check decodes everything and finds nothing wrong.
    const vor::VtnSummary s = vor::summarizeVtn(*v, true);
    EXPECT_EQ(faces, s.trianglesFull);
    EXPECT_EQ(0u, s.unreadable);
    EXPECT_EQ(std::vector<std::string>(), s.faults);
}

// Every prefix of one compressed stream (the stored size cut, the bytes
// otherwise unchanged): it decodes to the whole patch or fails cleanly.
TEST(VortanCompressedTest, EveryTruncatedStream)
{
    std::vector<vor::PatchEncodeResult> results;
    const TestVtn t = compressedModel(results);
    const QByteArray stream = t.patchData[5];
    const uint32_t full = uint32_t(stream.size());
    int failed = 0;
    for (uint32_t n = 0; n < full; ++n) {
        SCOPED_TRACE(n);
        TestVtn cut = t;
        cut.patchData[5] = stream.left(qsizetype(n));
        auto v = openBytes(cut.write());
        ASSERT_TRUE(v->isLoaded());
        vor::Patch p = v->loadPatch(5);
        if (p.ok()) {
            EXPECT_EQ(results[5].nvert, p.nvert);
            EXPECT_EQ(results[5].nface, p.nface);
        } else {
            ++failed;
            EXPECT_TRUE(p.error == "patch 5: the compressed stream is malformed" ||
                        p.error == "patch 5 (0 bytes at " + std::to_string(cut.patchOffsets[5]) +
                                       ") could not be read")
                << p.error;
        }
        v->freePatch(p);
    }
    // A range coder may not need its last flushed bytes, but every prefix
    // that misses real data fails.
    EXPECT_GE(failed, int(full) - 4);
}

// Random byte flips inside compressed streams: each patch decodes to
// something whose triangles name its own vertices, or fails with a reason.
TEST(VortanCompressedTest, ByteFlipsInStreams)
{
    std::vector<vor::PatchEncodeResult> results;
    const TestVtn t = compressedModel(results);
    const QByteArray file = t.write();
    std::mt19937 random(7);
    int failures = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray damaged = file;
        const size_t patch = random() % 6;
        const uint64_t at = t.patchOffsets[patch] + random() % uint64_t(t.patchData[patch].size());
        damaged[qsizetype(at)] ^= char(1 + random() % 255);
        auto v = openBytes(damaged);
        ASSERT_TRUE(v->isLoaded());
        vor::Patch p = v->loadPatch(uint32_t(patch));
        if (!p.ok()) {
            ++failures;
            EXPECT_EQ("patch " + std::to_string(patch) + ": the compressed stream is malformed",
                      p.error);
            continue;
        }
        for (uint32_t k = 0; k < 3u * p.nface; ++k) {
            uint16_t index;
            std::memcpy(&index, p.triangles + 2 * k, 2);
            ASSERT_LT(index, p.nvert);
        }
        v->freePatch(p);
    }
    EXPECT_GT(failures, 0);
}

// The committed streamed demo (examples/demo/demo.vtn) came from our encoder:
// every normal component in it needs no clamping, so a decoder that narrows
// to 16 bits instead of clamping reads the same normals as ours. Each stream
// is decoded from its own allocation, for the address sanitizer.
TEST(VortanCompressedTest, CommittedDemoNormalsNeedNoClamping)
{
    QFile file(QStringLiteral(VISTREL_EXAMPLES_DIR "/demo/demo.vtn"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    auto v = openBytes(bytes);
    ASSERT_TRUE(v->isLoaded()) << v->error();
    ASSERT_TRUE(v->header.compressed());
    ASSERT_TRUE(v->header.vertexSignature.has(1));
    vor::PatchDecodeStats stats;
    uint64_t vertices = 0;
    for (uint32_t i = 0; i < v->patches.size(); ++i) {
        const vor::PatchEntry& e = v->patches[i];
        ASSERT_LE(e.offset() + e.size, uint64_t(bytes.size())) << "patch " << i;
        const std::vector<uint8_t> stream(bytes.constData() + e.offset(),
                                          bytes.constData() + e.offset() + e.size);
        std::unique_ptr<uint8_t[]> raw;
        size_t size = 0;
        ASSERT_TRUE(vor::decodePatch(stream.data(), stream.size(), v->header.vertexSignature,
                                     v->header.faceSignature, raw, size, &stats))
            << "patch " << i;
        vertices += uint16_t(raw[0] | (raw[1] << 8));
    }
    EXPECT_GT(vertices, 0u);
    EXPECT_EQ(0u, stats.normalsOutside16Bits)
        << "of " << 2 * vertices << " x and y components in " << v->patches.size() << " patches";
    EXPECT_GE(stats.normalLow, -32767);
    EXPECT_LE(stats.normalHigh, 32767);
}

} // namespace
