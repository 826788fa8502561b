// The vtn index reader and patch access on hand-made files: every header
// field, every fault of the index and of a patch, truncations and byte flips.
#include "io/datasource.h"
#include "multires/vortan.h"
#include "vtnwriter.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>

using namespace vtntest;

namespace {

// Tests the vtn index reader and patch access on models that the test writer builds in memory
// (`twoLevels`, `onePatch`) or writes to a temporary file. Each test builds a model, sometimes
// damages one field, and opens it through `openBytes`. It then checks header, patch-table and DAG
// fields, or the exact error text. `open` on a memory source is expected to return true even when
// the index is refused; the outcome of loading is read afterwards from `isLoaded`, `failed` and
// `error`. Every patch that `loadPatch` returns is handed back through `freePatch` or `dropPatch`.
std::unique_ptr<vor::Vortan> openBytes(const QByteArray& bytes)
{
    auto v = std::make_unique<vor::Vortan>();
    EXPECT_TRUE(v->open(std::make_unique<vor::MemorySource>("memory", bytes), false));
    return v;
}

// `memcpy` reads the value without assuming alignment, which patch fields don't have: in
// `twoLevels` the triangles of a 7-vertex patch start at mem + 4 + 7 * 23 = 165, an odd offset.
uint16_t u16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
float f32(const uint8_t* p)
{
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// In `twoLevels` the 96-byte header is followed by the patch table, 36 bytes per entry. The DAG
// then begins at 96 + 216 = 312. Its size, 184, is 8 bytes of counts + 32 per node for 4 nodes + 8
// per link for 6 links.
TEST(VortanTest, ReadsEveryHeaderFieldAndTheIndex)
{
    TestVtn t = twoLevels();
    t.compression = 1; // anything but 2 is raw
    t.sphere = {1.5f, -2.5f, 3.25f, 9.0f};
    t.patchSpheres.assign(6, {7, 8, 9, 0.5f});
    // Only node 1 gets a sphere, so the radius 4 read back at node 1 shows the node records are
    // not shifted.
    t.nodes[1].sphere = {1, 2, 3, 4};
    auto v = openBytes(t.write());
    ASSERT_TRUE(v->isLoaded()) << v->error();
    EXPECT_FALSE(v->failed());
    const vor::Header& h = v->header;
    EXPECT_EQ(1, h.compression);
    EXPECT_FALSE(h.compressed());
    EXPECT_EQ(6u, h.patchCount);
    EXPECT_EQ(8u + 4 * 32 + 6 * 8, h.dagSize);
    EXPECT_EQ(96u, h.patchTableOffset);
    EXPECT_EQ(96u + 6 * 36, h.dagOffset);
    EXPECT_EQ((std::vector<float>{1.5f, -2.5f, 3.25f, 9.0f}),
              std::vector<float>(h.sphere, h.sphere + 4));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(t.vertex[size_t(i)][0], h.vertexSignature.attributes[i].type) << i;
        EXPECT_EQ(t.vertex[size_t(i)][1], h.vertexSignature.attributes[i].count) << i;
        EXPECT_EQ(t.face[size_t(i)][0], h.faceSignature.attributes[i].type) << i;
        EXPECT_EQ(t.face[size_t(i)][1], h.faceSignature.attributes[i].count) << i;
    }
    // The 23 bytes are position 12, normal 6 and colour 4, plus one more attribute of one byte in
    // `twoLevels`' signature; the face signature is three 16-bit indices.
    EXPECT_EQ(12u + 6 + 4 + 1, h.vertexSignature.size());
    EXPECT_EQ(6u, h.faceSignature.size());

    ASSERT_EQ(6u, v->patches.size());
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(t.patchOffsets[i], v->patches[i].offset());
        EXPECT_EQ(uint32_t(t.patchData[i].size()), v->patches[i].size);
        EXPECT_EQ(0.5f, v->patches[i].sphere[3]);
    }
    ASSERT_EQ(4u, v->dag.nodes.size());
    ASSERT_EQ(6u, v->dag.links.size());
    EXPECT_EQ(2.0f, v->dag.nodes[1].error);
    // Node 1 owns the half-open link range [2, 4).
    EXPECT_EQ(2u, v->dag.nodes[1].firstLink);
    EXPECT_EQ(4u, v->dag.nodes[1].lastLink);
    EXPECT_EQ(4.0f, v->dag.nodes[1].sphere[3]);
    EXPECT_EQ(3u, v->dag.links[5].node);
    EXPECT_EQ(5u, v->dag.links[5].patch);
}

// A raw patch holds 4 bytes of counts, then every attribute as a block of nvert elements in
// signature order, then the triangles. With 7 vertices the one-byte attribute sits between the
// colours (ending at 4 + 7 * 22) and the triangles at 4 + 7 * 23.
TEST(VortanTest, PatchViewFollowsTheRawLayout)
{
    const TestVtn t = twoLevels();
    auto v = openBytes(t.write());
    ASSERT_TRUE(v->isLoaded()) << v->error();
    vor::Patch p = v->loadPatch(3);
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(3u, p.index);
    EXPECT_EQ(7, p.nvert);
    EXPECT_EQ(2, p.nface);
    EXPECT_EQ(4u + 7 * 23 + 2 * 6, p.size);
    EXPECT_EQ(p.mem + 4, p.positions);
    EXPECT_EQ(p.mem + 4 + 7 * 12, p.normals);
    EXPECT_EQ(p.mem + 4 + 7 * 18, p.colours);
    EXPECT_EQ(p.mem + 4 + 7 * 23, p.triangles);
    // Byte 8 of a 12-byte position is its z; 2 of a 6-byte normal is its y.
    EXPECT_EQ(30.0f + 5 * 3, f32(p.positions + 5 * 12 + 8)); // z of vertex 5
    EXPECT_EQ(uint16_t(-5), u16(p.normals + 5 * 6 + 2));
    EXPECT_EQ(15, p.colours[5 * 4 + 2]);
    EXPECT_EQ(6, u16(p.triangles + 5 * 2)); // last index of the second face
    v->freePatch(p);
    // `freePatch` also resets the `Patch` value, so it no longer reports `ok()`.
    EXPECT_FALSE(p.ok());
}

// With an empty face signature and the default vertex signature (positions only), a patch is 4 + 5
// * 12 bytes. Every absent attribute is a null pointer, not an empty block.
TEST(VortanTest, PointPatchAndOptionalAttributes)
{
    TestVtn t;
    t.face = Sig{};
    RawPatch points;
    points.nvert = 5;
    points.nface = 0;
    points.triangles.clear();
    t.patchData.push_back(rawPatch(points, t.vertex, t.face));
    // Node 0's link range [0, 1) holds link 0, which leads to node 1 with patch 0; node 1 has the
    // empty range [1, 1).
    t.nodes = {TestNode{1, 0, 1}, TestNode{0, 1, 1}};
    t.links = {{1, 0}};
    auto v = openBytes(t.write());
    ASSERT_TRUE(v->isLoaded()) << v->error();
    vor::Patch p = v->loadPatch(0);
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(5, p.nvert);
    EXPECT_EQ(0, p.nface);
    EXPECT_EQ(nullptr, p.normals);
    EXPECT_EQ(nullptr, p.colours);
    EXPECT_EQ(nullptr, p.triangles);
    EXPECT_EQ(4u + 5 * 12, p.size);
    v->freePatch(p);
}

// Each case changes the smallest model in one way; the index must refuse to
// load with exactly this reason, or (error "") load as the counts say.
struct IndexCase
{
    const char* name;
    std::function<void(TestVtn&)> damage;
    // An empty text means the damaged model must still load.
    const char* error;
};

TEST(VortanTest, IndexLoadsOrFailsWithTheReason)
{
    // `onePatch` lays out a 96-byte header, one 36-byte patch-table entry at 96, the DAG at 132
    // and the patch at 256. `dagSize` 80 is 8 + 2 * 32 + 1 * 8, so 80 + 40 ends at 252, still
    // before the patch. `patchCount` 119304648 * 36 = 4294967328 is the first count whose table
    // exceeds 2^32 bytes. `UINT64_MAX - 4` plus 36 would wrap past zero.
    const IndexCase cases[] = {
        {"unknown type code",
         [](TestVtn& t) {
             t.vertex[3] = {9, 1};
         },
         "vertex attribute 3 has the unknown type code 9"},
        {"unknown face type code",
         [](TestVtn& t) {
             t.face[7] = {200, 1};
         },
         "face attribute 7 has the unknown type code 200"},
        {"no positions",
         [](TestVtn& t) {
             t.vertex[0] = {0, 0};
         },
         "vertex attribute 0 (position) has 0 bytes per element instead of 12"},
        {"positions as doubles",
         [](TestVtn& t) {
             // The messages fix the per-component sizes: code 8 is 8 bytes, 5 is 4, 3 is 2 and 1
             // is 1.
             t.vertex[0] = {8, 3};
         },
         "vertex attribute 0 (position) has 24 bytes per element instead of 12"},
        {"normals of four components",
         [](TestVtn& t) {
             t.vertex[1] = {3, 4};
         },
         "vertex attribute 1 (normal) has 8 bytes per element instead of 6"},
        {"colours of three bytes",
         [](TestVtn& t) {
             t.vertex[2] = {1, 3};
         },
         "vertex attribute 2 (colour) has 3 bytes per element instead of 4"},
        {"32-bit triangle indices",
         [](TestVtn& t) {
             t.face[0] = {5, 3};
         },
         "face attribute 0 (triangle) has 12 bytes per element instead of 6"},
        {"patch table over 4 GiB", [](TestVtn& t) { t.patchCount = 119304648; },
         "patchCount 119304648 is too large"},
        {"patch table past the end", [](TestVtn& t) { t.patchCount = 1000; },
         "the patch table (36000 bytes at 96) could not be read"},
        {"patch table offset past the end", [](TestVtn& t) { t.patchTableOffset = 1u << 20; },
         "the patch table (36 bytes at 1048576) could not be read"},
        {"patch table offset wrapping", [](TestVtn& t) { t.patchTableOffset = UINT64_MAX - 4; },
         "the patch table (36 bytes at 18446744073709551611) could not be read"},
        {"dagSize below the counts", [](TestVtn& t) { t.dagSize = 7; },
         "dagSize 7 is smaller than the 8 bytes of the DAG counts"},
        // dagSize says how much to read; the counts say what the block holds.
        {"DAG block padded by 8 bytes", [](TestVtn& t) { t.dagPadding = QByteArray(8, '\xa5'); },
         ""},
        {"DAG block padded by less than a record",
         [](TestVtn& t) { t.dagPadding = QByteArray(3, '\xff'); }, ""},
        {"dagSize over the counts, into the gap before the patch",
         [](TestVtn& t) { t.dagSize = 80 + 40; }, ""},
        {"dagSize past the end of the file", [](TestVtn& t) { t.dagSize = 80 + 4096; },
         "the DAG (4176 bytes at 132) could not be read"},
        {"node count larger than dagSize", [](TestVtn& t) { t.nodeCount = 3; },
         "the DAG counts (3 nodes, 1 links) need 112 bytes but dagSize is 80"},
        {"link count wrapping the byte count",
         [](TestVtn& t) {
             // The reported 4294967368 is 72 + 2^32: the byte count is summed in 64 bits rather
             // than wrapping to 72, which would fit in `dagSize`.
             t.linkCount = 0x20000000u; // 8 x count = 2^32
         },
         "the DAG counts (2 nodes, 536870912 links) need 4294967368 bytes but dagSize is 80"},
        {"DAG past the end", [](TestVtn& t) { t.dagOffset = 1u << 20; },
         "the DAG (80 bytes at 1048576) could not be read"},
        {"no nodes",
         [](TestVtn& t) {
             t.nodes.clear();
             t.links.clear();
         },
         "the DAG has no nodes"},
        {"reversed link range",
         [](TestVtn& t) {
             t.nodes[0] = TestNode{1, 1, 0};
         },
         "node 0 has the reversed link range [1, 0)"},
        {"link range beyond the links",
         [](TestVtn& t) {
             t.nodes[0] = TestNode{1, 0, 2};
         },
         "node 0 has the link range [0, 2) beyond the 1 links"},
        {"link to a missing node",
         [](TestVtn& t) {
             // Node numbers run from 0 to count - 1, so node 2 of 2 is one past the end.
             t.links[0] = {2, 0};
         },
         "link 0 leads to node 2 of 2"},
        {"link with a missing patch",
         [](TestVtn& t) {
             // Patch numbers are checked against the patch table, which holds one entry here.
             t.links[0] = {1, 1};
         },
         "link 0 carries patch 1 of 1"},
        {"cycle",
         [](TestVtn& t) {
             // Node 0 leads to node 1, whose link 1 leads back to node 0; node 2, the last, has no
             // links.
             t.nodes = {TestNode{1, 0, 1}, TestNode{1, 1, 2}, TestNode{0, 2, 2}};
             t.links = {{1, 0}, {0, 0}};
         },
         "the DAG has a cycle"},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestVtn t = onePatch();
        c.damage(t);
        auto v = openBytes(t.write());
        // A model that loads must still show `onePatch`'s DAG and its readable patch: padding and
        // a larger `dagSize` change nothing that is parsed.
        if (!*c.error) {
            ASSERT_TRUE(v->isLoaded()) << v->error();
            EXPECT_EQ(2u, v->dag.nodes.size());
            ASSERT_EQ(1u, v->dag.links.size());
            EXPECT_EQ(1u, v->dag.links[0].node);
            EXPECT_EQ(0u, v->dag.links[0].patch);
            vor::Patch p = v->loadPatch(0);
            EXPECT_TRUE(p.ok()) << p.error;
            v->freePatch(p);
            continue;
        }
        // A refused index leaves every table empty, so tokens and patches are refused too.
        EXPECT_FALSE(v->isLoaded());
        EXPECT_TRUE(v->failed());
        EXPECT_EQ(c.error, v->error());
        EXPECT_TRUE(v->patches.empty());
        EXPECT_TRUE(v->dag.nodes.empty());
        EXPECT_EQ(nullptr, v->getToken(0));
        EXPECT_FALSE(v->loadPatch(0).ok());
    }
}

TEST(VortanTest, ShortHeaderFailsTheModel)
{
    // One byte short of the fixed header.
    const QByteArray file = onePatch().write().left(95);
    auto v = openBytes(file);
    EXPECT_TRUE(v->failed());
    EXPECT_EQ("the 96-byte header could not be read", v->error());
}

// Links out of the sink are never followed, so a loop through the sink is
// harmless and accepted.
TEST(VortanTest, LinksOfTheSinkMayLeadAnywhere)
{
    TestVtn t = onePatch();
    // Node 1 now covers [1, 2), taking the appended link 1 back to node 0.
    t.nodes[1] = TestNode{0, 1, 2};
    t.links.push_back({0, 0});
    auto v = openBytes(t.write());
    EXPECT_TRUE(v->isLoaded()) << v->error();
}

// Each case damages patch 0 of the smallest model: the index loads, the
// patch fails with this reason, and nothing else is affected.
struct PatchFault
{
    const char* name;
    std::function<void(TestVtn&)> damage;
    const char* error;
};

TEST(VortanTest, PatchFaultsFailThatPatch)
{
    // Patch 0 of `onePatch` has 3 vertices and 1 face, laid out in 4 + 3 * 12 + 6 = 46 bytes at
    // 256. The stored position counts 256-byte units: 0xffffffff * 256 = 1099511627520.
    const PatchFault cases[] = {
        {"range past the end", [](TestVtn& t) { t.storedSize = {100000}; },
         "patch 0 (100000 bytes at 256) could not be read"},
        {"position past the end", [](TestVtn& t) { t.position = {0xffffffffu}; },
         "patch 0 (46 bytes at 1099511627520) could not be read"},
        {"nothing stored", [](TestVtn& t) { t.storedSize = {0}; },
         "patch 0 (0 bytes at 256) could not be read"},
        {"shorter than the counts", [](TestVtn& t) { t.storedSize = {3}; },
         "patch 0 stores 3 bytes, fewer than its 4 bytes of counts"},
        {"shorter than the layout", [](TestVtn& t) { t.storedSize = {45}; },
         "patch 0 has 3 vertices and 1 faces in 46 bytes but stores 45"},
        {"more faces than stored",
         [](TestVtn& t) {
             // 4 + 3 * 12 + 65535 * 6 = 393250: the layout size from the counts is compared with
             // the 100 stored bytes before any face is read.
             RawPatch p;
             p.nface = 65535;
             t.patchData[0] = rawPatch(p, t.vertex, t.face);
             t.patchData[0].resize(100);
         },
         "patch 0 has 3 vertices and 65535 faces in 393250 bytes but stores 100"},
        {"triangle beyond the vertices",
         [](TestVtn& t) {
             // Index 3 equals the vertex count, the first index out of range.
             RawPatch p;
             p.triangles = {0, 1, 3};
             t.patchData[0] = rawPatch(p, t.vertex, t.face);
         },
         "patch 0: triangle 0 names vertex 3 of 3"},
    };
    for (const PatchFault& c : cases) {
        SCOPED_TRACE(c.name);
        TestVtn t = onePatch();
        c.damage(t);
        auto v = openBytes(t.write());
        ASSERT_TRUE(v->isLoaded()) << v->error();
        vor::Patch p = v->loadPatch(0);
        EXPECT_FALSE(p.ok());
        EXPECT_EQ(nullptr, p.positions);
        EXPECT_EQ(c.error, p.error);
    }
}

TEST(VortanTest, StoredSizeMayExceedTheLayout)
{
    TestVtn t = onePatch();
    // The 50 extra stored bytes are ignored; the patch size is taken from its counts, 46.
    t.patchData[0].append(QByteArray(50, 'x'));
    auto v = openBytes(t.write());
    ASSERT_TRUE(v->isLoaded());
    vor::Patch p = v->loadPatch(0);
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(46u, p.size);
    v->freePatch(p);
}

TEST(VortanTest, PatchIndexOutOfRange)
{
    auto v = openBytes(onePatch().write());
    ASSERT_TRUE(v->isLoaded());
    // With one patch, index 1 is past the table.
    const vor::Patch p = v->loadPatch(1);
    EXPECT_FALSE(p.ok());
    EXPECT_EQ("patch 1 is not in the index", p.error);
}

TEST(VortanTest, TokensGrowOnDemandAndDropReleases)
{
    auto v = openBytes(twoLevels().write());
    ASSERT_TRUE(v->isLoaded());
    // `getToken` grows the token list to index + 1 and leaves the skipped slots null. An index
    // past the patch count returns null without growing it.
    vor::VorToken* t2 = v->getToken(2);
    ASSERT_NE(nullptr, t2);
    EXPECT_EQ(3u, v->tokens.size());
    EXPECT_EQ(nullptr, v->tokens[0].get());
    vor::VorToken* t5 = v->getToken(5);
    ASSERT_NE(nullptr, t5);
    EXPECT_EQ(6u, v->tokens.size());
    EXPECT_EQ(nullptr, v->tokens[3].get());
    EXPECT_EQ(nullptr, v->tokens[4].get());
    EXPECT_EQ(t2, v->getToken(2));
    EXPECT_EQ(nullptr, v->getToken(6));
    EXPECT_EQ(6u, v->tokens.size());

    EXPECT_EQ(v.get(), t5->vortan);
    EXPECT_EQ(5u, t5->patch);
    EXPECT_EQ(nullptr, t5->mem);
    EXPECT_EQ(0u, t5->size);
    // A fresh token has no memory, `UNTRACKED` count and zero priority.
    EXPECT_EQ(vor::VorToken::UNTRACKED, t5->getCount());
    EXPECT_EQ(0, t5->getPriority().frame);
    EXPECT_EQ(0.0f, t5->getPriority().error);

    vor::Patch p = v->loadPatch(5);
    ASSERT_TRUE(p.ok());
    t5->mem = p.mem;
    t5->size = p.size;
    // `dropPatch` returns the bytes it released and clears the token's memory.
    EXPECT_EQ(p.size, v->dropPatch(t5));
    EXPECT_EQ(nullptr, t5->mem);
    // A token still holding its patch is released with the model (the
    // address sanitizer's leak check sees it otherwise).
    vor::Patch q = v->loadPatch(2);
    ASSERT_TRUE(q.ok());
    t2->mem = q.mem;
    t2->size = q.size;
}

TEST(VortanTest, PriorityOrdersByFrameThenError)
{
    // The second value in the braces decides first (1 < 2 despite 9 and 0); the first orders only
    // when the second ties.
    EXPECT_LT((vor::VorPriority{9, 1}), (vor::VorPriority{0, 2}));
    EXPECT_LT((vor::VorPriority{1, 2}), (vor::VorPriority{3, 2}));
    EXPECT_FALSE((vor::VorPriority{3, 2}) < (vor::VorPriority{3, 2}));
}

class VortanFileTest : public ::testing::Test
{
protected:
    // The same bytes are kept so reads can be compared with the file.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("model.vtn")).toStdString();
        QFile f(QString::fromStdString(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        bytes = twoLevels().write();
        f.write(bytes);
    }
    QTemporaryDir dir;
    std::string path;
    QByteArray bytes;
};

TEST_F(VortanFileTest, NamesChooseTheSource)
{
    for (const std::string& name : {path, "file://" + path}) {
        SCOPED_TRACE(name);
        vor::Vortan v;
        // Opening by name starts a loader, and `waitForIndex` blocks until the index has been read
        // or refused.
        ASSERT_TRUE(v.open(name, true));
        EXPECT_EQ(name, v.filename);
        EXPECT_NE(nullptr, v.loader);
        ASSERT_TRUE(v.waitForIndex()) << v.error();
        EXPECT_EQ(path, v.source->name);
        EXPECT_NE(nullptr, dynamic_cast<vor::FileSource*>(v.source.get()));
        vor::Patch p = v.loadPatch(4);
        ASSERT_TRUE(p.ok()) << p.error;
        EXPECT_EQ(8, p.nvert);
        v.freePatch(p);
    }
}

// Neither mode creates the file: a missing model is an error, not an empty
// file left behind.
TEST_F(VortanFileTest, MissingFileFailsToOpen)
{
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly);
        vor::Vortan v;
        // The failing open prints the system error text to stderr, captured here to compare.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(v.open(path + ".missing", readOnly));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ("No such file or directory\n", err);
        EXPECT_FALSE(v.isLoaded());
        EXPECT_EQ(nullptr, v.loader);
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path + ".missing")));
    }
}

TEST_F(VortanFileTest, FileSourceRanges)
{
    vor::FileSource s(path);
    // `get` refuses every range until the source is opened.
    EXPECT_EQ(nullptr, s.get(0, 1)); // not open yet
    ASSERT_TRUE(s.open(true));
    const uint64_t size = uint64_t(bytes.size());
    EXPECT_EQ(int64_t(size), s.size());
    uint8_t* last = s.get(size - 1, 1);
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(uint8_t(bytes[bytes.size() - 1]), last[0]);
    s.drop(last, size - 1, 1, false);
    // A range is refused if it crosses the end, starts at it, is empty, or wraps: `UINT64_MAX` + 2
    // overflows.
    EXPECT_EQ(nullptr, s.get(size - 1, 2));
    EXPECT_EQ(nullptr, s.get(size, 1));
    EXPECT_EQ(nullptr, s.get(UINT64_MAX, 2));
    EXPECT_EQ(nullptr, s.get(0, 0));
    uint8_t* all = s.get(0, uint32_t(size));
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(0, std::memcmp(all, bytes.constData(), size_t(size)));
    s.drop(all, 0, uint32_t(size), false);
}

TEST_F(VortanFileTest, FileSourceWritesBack)
{
    vor::FileSource s(path);
    ASSERT_TRUE(s.open(false));
    uint8_t* head = s.get(0, 4);
    ASSERT_NE(nullptr, head);
    std::memcpy(head, "ABCD", 4);
    // The last argument true writes the changed bytes back. `close` must follow before the file is
    // read again.
    s.drop(head, 0, 4, true);
    s.close();
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QByteArray("ABCD"), f.read(4));
}

// Every prefix of a valid file, each in its own allocation: the index loads
// exactly when the prefix holds all of it (a padded DAG block included), and
// each patch reads exactly when the prefix holds all of its bytes.
TEST(VortanTest, EveryTruncatedPrefix)
{
    // The 24 padding bytes lie inside the DAG block, so `indexEnd` moves with them.
    TestVtn padded = twoLevels();
    padded.dagPadding = QByteArray(24, '\x5a');
    for (const TestVtn& t : {twoLevels(), padded}) {
        const QByteArray file = t.write();
        for (qsizetype n = 0; n <= file.size(); ++n) {
            SCOPED_TRACE(std::to_string(t.dagPadding.size()) + " bytes of DAG padding, prefix " +
                         std::to_string(n));
            const QByteArray prefix(file.constData(), n);
            auto v = openBytes(prefix);
            // The index needs every byte up to `indexEnd`; a patch needs every byte of its own
            // range.
            ASSERT_EQ(uint64_t(n) >= t.indexEnd, v->isLoaded());
            if (!v->isLoaded())
                continue;
            for (uint32_t i = 0; i < 6; ++i) {
                vor::Patch p = v->loadPatch(i);
                EXPECT_EQ(uint64_t(n) >= t.patchOffsets[i] + uint64_t(t.patchData[i].size()),
                          p.ok())
                    << i;
                v->freePatch(p);
            }
        }
    }
}

// Random byte flips in the index: whatever loads must be consistent, and
// every patch of it must read or fail cleanly.
TEST(VortanTest, ByteFlipsInTheIndex)
{
    const TestVtn t = twoLevels();
    const QByteArray file = t.write();
    std::mt19937 random(12);
    int loaded = 0;
    for (int round = 0; round < 4000; ++round) {
        QByteArray damaged = file;
        const int flips = 1 + int(random() % 3);
        for (int k = 0; k < flips; ++k)
            damaged[qsizetype(random() % t.indexEnd)] ^= char(1 + random() % 255);
        auto v = openBytes(damaged);
        // Every open ends in exactly one of loaded or failed.
        ASSERT_NE(v->isLoaded(), v->failed());
        if (!v->isLoaded())
            continue;
        ++loaded;
        const uint32_t n = uint32_t(v->dag.nodes.size());
        for (const vor::Node& node : v->dag.nodes) {
            ASSERT_LE(node.firstLink, node.lastLink);
            ASSERT_LE(node.lastLink, v->dag.links.size());
        }
        for (const vor::Link& l : v->dag.links) {
            ASSERT_LT(l.node, n);
            ASSERT_LT(l.patch, v->patches.size());
        }
        for (uint32_t i = 0; i < v->patches.size(); ++i) {
            vor::Patch p = v->loadPatch(i);
            // A patch with no faces or no face attribute has null triangles.
            if (p.ok() && p.triangles) {
                for (uint32_t k = 0; k < 3u * p.nface; ++k)
                    ASSERT_LT(u16(p.triangles + 2 * k), p.nvert);
            }
            v->freePatch(p);
        }
    }
    // Most flips land in bytes that are read but not constrained (spheres,
    // errors, unread fields), so many damaged files still load.
    EXPECT_GT(loaded, 100);
}

} // namespace
