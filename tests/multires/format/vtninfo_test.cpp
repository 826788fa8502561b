// vistrel-tool vtn-info as a separate process on hand-made files, local and
// over HTTP: the figures, every fault --check reports, and the exit status.
#include "nginxserver.h"
#include "toolrun.h"
#include "vtnwriter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

using namespace vtntest;

// Lets gtest print a QString in failure messages as quoted text, for example in the EXPECT_EQ on
// fault lists.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Every run starts the tool as a separate process with the vtn-info subcommand put in front of the
// given arguments.
ToolRun tool(const QStringList& args)
{
    return runTool(QStringList{QStringLiteral("vtn-info")} + args);
}

// Reads the "faults" array of the JSON output as strings; if the key is missing or is not an
// array, Qt's toArray gives an empty array, so the result is an empty list.
QStringList faults(const ToolRun& r)
{
    QStringList f;
    for (const QJsonValue& v : r.json()[QStringLiteral("faults")].toArray())
        f << v.toString();
    return f;
}

// Turns all 8 (type, count) pairs of a signature, unused zero pairs included, into nested JSON
// arrays for comparison with the tool's signature fields.
QJsonArray pairs(const Sig& s)
{
    QJsonArray a;
    for (const auto& d : s)
        a.append(QJsonArray{int(d[0]), int(d[1])});
    return a;
}

// Each test gets its own temporary directory; write() keeps the last file's bytes so a test can
// quote the file size.
class VtnInfoTest : public ::testing::Test
{
protected:
    // ASSERT in SetUp stops the test before any file is written into a directory that does not
    // exist.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString write(const TestVtn& t, const char* name = "model.vtn")
    {
        const QString path = dir.filePath(QLatin1String(name));
        QFile f(path);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        bytes = t.write();
        f.write(bytes);
        return path;
    }
    QTemporaryDir dir;
    QByteArray bytes;
};

// Figures expected for twoLevels(): 4 nodes, 6 links, 6 patches of 2 triangles each, and the
// default file sphere (1, 2, 3, 4).
void expectTwoLevels(const QJsonObject& o, const TestVtn& t)
{
    EXPECT_EQ(4, o[QStringLiteral("nodes")].toInt());
    EXPECT_EQ(6, o[QStringLiteral("links")].toInt());
    EXPECT_EQ(6, o[QStringLiteral("patches")].toInt());
    EXPECT_EQ(0, o[QStringLiteral("compression")].toInt());
    EXPECT_EQ((QJsonArray{1, 2, 3, 4}), o[QStringLiteral("sphere")].toArray());
    EXPECT_EQ(pairs(t.vertex), o[QStringLiteral("vertexSignature")].toArray());
    EXPECT_EQ(pairs(t.face), o[QStringLiteral("faceSignature")].toArray());
    // The root's patch 0 goes to nodes 1 and 2, and their patches go to the sink, so the file has
    // two levels.
    EXPECT_EQ(2, o[QStringLiteral("levels")].toInt());
    // Inner nodes only: the root's 4 and the sink's 0 are left out.
    EXPECT_EQ((QJsonArray{1.5, 2}), o[QStringLiteral("errorRange")].toArray());
    // Full detail: patches 2..5 into the sink; root: patches 0 and 1.
    EXPECT_EQ(8, o[QStringLiteral("trianglesFull")].toInt());
    EXPECT_EQ(0, o[QStringLiteral("pointsFull")].toInt());
    EXPECT_EQ(4, o[QStringLiteral("trianglesRoot")].toInt());
}

TEST_F(VtnInfoTest, FiguresOfAGoodFile)
{
    const TestVtn t = twoLevels();
    const QString path = write(t);
    // Both runs must give the same figures: --check may only add to the output, never change it.
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check);
        QStringList args{path, QStringLiteral("--json")};
        if (check)
            args << QStringLiteral("--check");
        const ToolRun r = tool(args);
        EXPECT_EQ(0, r.status) << r.err.constData();
        expectTwoLevels(r.json(), t);
        EXPECT_EQ(QStringList(), faults(r));
    }
    const ToolRun text = tool({QStringLiteral("file://") + path, QStringLiteral("--check")});
    EXPECT_EQ(0, text.status);
    EXPECT_TRUE(text.out.contains("nodes: 4\nlinks: 6\npatches: 6\nlevels: 2\n"))
        << text.out.constData();
    EXPECT_TRUE(text.out.contains("triangles at full detail: 8\n"));
    EXPECT_TRUE(text.out.contains("faults: 0\n"));
}

TEST_F(VtnInfoTest, PointCloud)
{
    TestVtn t;
    // An all-zero face signature with nface 0 makes every patch a point cloud, so rawPatch writes
    // only vertex positions.
    t.face = Sig{};
    for (uint16_t n : {2, 7, 9}) {
        RawPatch p;
        p.nvert = n;
        p.nface = 0;
        p.triangles.clear();
        t.patchData.push_back(rawPatch(p, t.vertex, t.face));
    }
    // Root -> node 1 (patch 0) -> sink (patches 1 and 2 on two links).
    t.nodes = {TestNode{2, 0, 1}, TestNode{1, 1, 3}, TestNode{0, 3, 3}};
    t.links = {{1, 0}, {2, 1}, {2, 2}};
    const ToolRun r = tool({write(t), QStringLiteral("--json"), QStringLiteral("--check")});
    EXPECT_EQ(0, r.status) << r.err.constData();
    const QJsonObject o = r.json();
    // At full detail, patches 1 and 2 into the sink give 7 + 9 = 16 points; the root's 2-point
    // patch 0 is not counted.
    EXPECT_EQ(16, o[QStringLiteral("pointsFull")].toInt());
    EXPECT_EQ(0, o[QStringLiteral("trianglesFull")].toInt());
    EXPECT_EQ(0, o[QStringLiteral("trianglesRoot")].toInt());
    EXPECT_EQ(2, o[QStringLiteral("levels")].toInt());
}

// A minimal range encoder for uniform 16-bit values, the inverse of the
// decoder's start: enough to make the opening counts of a compressed stream.
QByteArray encodeCounts(uint16_t nvert, uint16_t nface)
{
    // When low and low + range differ in their top byte, the loop stops once range is at least
    // 2^16. If range is smaller, it is cut so that the interval ends at the next 2^16 boundary,
    // and then bytes are shifted out.
    constexpr uint32_t TOP = 1u << 24, BOT = 1u << 16;
    uint32_t low = 0, range = 0xffffffffu;
    QByteArray out;
    for (uint16_t v : {nvert, nface}) {
        // Splits the interval into 65536 equal slots. For the first value the range becomes
        // 0xffff, so nvert 100 gives low = 6553500 = 0x63FF9C.
        range >>= 16;
        low += v * range;
        for (;;) {
            // Example: low 0x63FF9C and low + range are both below 2^24, so their top bytes match.
            // Byte 0 is written, and the shift gives low = 0x63FF9C00 and range = 0xFFFF00. On the
            // next pass the top bytes differ and the loop ends.
            if ((low ^ (low + range)) >= TOP) {
                if (range >= BOT)
                    break;
                range = (0u - low) & (BOT - 1);
            }
            out.append(char(low >> 24));
            low <<= 8;
            range <<= 8;
        }
    }
    // The four bytes of low are written so the decoder can fill its 32-bit state.
    for (int i = 0; i < 4; ++i, low <<= 8)
        out.append(char(low >> 24));
    return out;
}

// Without --check the figures of a compressed file come from the opening
// counts of the streams; nothing is decoded.
TEST_F(VtnInfoTest, CompressedCountsWithoutDecoding)
{
    TestVtn t = twoLevels(positionsOnly());
    t.compression = 2;
    const uint16_t faces[6] = {1, 65535, 300, 0, 7, 4096};
    for (int i = 0; i < 6; ++i)
        t.patchData[size_t(i)] = encodeCounts(uint16_t(100 + i), faces[i]) + QByteArray(8, 'z');
    const ToolRun r = tool({write(t), QStringLiteral("--json")});
    EXPECT_EQ(0, r.status) << r.err.constData();
    const QJsonObject o = r.json();
    EXPECT_EQ(2, o[QStringLiteral("compression")].toInt());
    // The root's patches 0 and 1 add up to 65536, which is more than a 16-bit count can hold.
    EXPECT_EQ(1 + 65535, o[QStringLiteral("trianglesRoot")].toInt());
    EXPECT_EQ(300 + 0 + 7 + 4096, o[QStringLiteral("trianglesFull")].toInt());
    // All six patches gave readable opening counts, so none is counted as unreadable.
    EXPECT_EQ(0, o[QStringLiteral("unreadablePatches")].toInt());
}

// Each case damages the two-level model so that it still loads; --check
// must report exactly these faults and exit with 1.
struct CheckFault
{
    const char* name;
    std::function<void(TestVtn&)> damage;
    QStringList faults;
};

TEST_F(VtnInfoTest, CheckReportsEachFault)
{
    const CheckFault cases[] = {
        {"error rising towards the leaves",
         [](TestVtn& t) { t.nodes[2].error = 5; },
         {QStringLiteral("node 0 (error 4) leads to node 2 with the larger error 5")}},
        {"patch on no link",
         [](TestVtn& t) { t.patchData.push_back(rawPatch(RawPatch{}, t.vertex, t.face)); },
         {QStringLiteral("patch 6 is on no link followed from the root")}},
        {"links out of the sink",
         [](TestVtn& t) {
             t.nodes[3] = TestNode{0, 6, 7};
             t.links.push_back({0, 0});
         },
         {QStringLiteral("the sink (node 3) has 1 outgoing links")}},
        {"node leading nowhere",
         [](TestVtn& t) {
             t.nodes[2] = TestNode{1.5f, 4, 4};
             t.nodes[3] = TestNode{0, 4, 4};
             t.links.resize(4);
         },
         {QStringLiteral("node 2 has no outgoing links"),
          QStringLiteral("patch 4 is on no link followed from the root"),
          QStringLiteral("patch 5 is on no link followed from the root")}},
        {"sink out of reach",
         [](TestVtn& t) {
             t.links[2] = {2, 2};
             t.links[3] = {2, 3};
             t.links[4] = {1, 4};
             t.links[5] = {1, 5};
             t.nodes[2] = TestNode{1.5f, 6, 6};
             t.nodes[1] = TestNode{2, 2, 4};
         },
         {QStringLiteral("the sink (node 3) is not reachable from the root"),
          QStringLiteral("node 2 has no outgoing links"),
          QStringLiteral("patch 4 is on no link followed from the root"),
          QStringLiteral("patch 5 is on no link followed from the root")}},
        {"patch past the end of the file",
         [](TestVtn& t) {
             // Patch 1 starts at 768. The index ends at 96 + 36·6 + 184 = 496, so patch 0 starts
             // at 512. Patch 0 has 108 bytes, which rounds up to one 256-byte block.
             t.storedSize = {std::nullopt, 9000};
         },
         {QStringLiteral("patch 1 (9000 bytes at 768) ends beyond the end of the file "
                         "(%SIZE% bytes)")}},
        {"triangle beyond the vertices",
         [](TestVtn& t) {
             // The default patch has 3 vertices, so vertex index 7 is out of range.
             RawPatch p;
             p.triangles = {0, 7, 1};
             t.patchData[4] = rawPatch(p, t.vertex, t.face);
         },
         {QStringLiteral("patch 4: triangle 0 names vertex 7 of 3")}},
    };
    for (const CheckFault& c : cases) {
        SCOPED_TRACE(c.name);
        TestVtn t = twoLevels();
        c.damage(t);
        const QString path = write(t);
        // The damage does not stop the file from loading, so it shows up only when --check is
        // given.
        EXPECT_EQ(0, tool({path}).status); // no check, no fault
        const ToolRun r = tool({path, QStringLiteral("--json"), QStringLiteral("--check")});
        EXPECT_EQ(1, r.status) << r.err.constData();
        QStringList expected = c.faults;
        // The file size is known only after write(), so it is put into the expected text here.
        expected.replaceInStrings(QStringLiteral("%SIZE%"), QString::number(bytes.size()));
        EXPECT_EQ(expected, faults(r));
    }
}

TEST_F(VtnInfoTest, FilesThatDoNotRead)
{
    TestVtn cyclic = onePatch();
    // Node 1's link 1 leads back to the root, so the graph has a cycle. The error goes to stderr
    // only.
    cyclic.nodes = {TestNode{1, 0, 1}, TestNode{1, 1, 2}, TestNode{0, 2, 2}};
    cyclic.links = {{1, 0}, {0, 0}};
    const QString path = write(cyclic);
    ToolRun r = tool({path, QStringLiteral("--check")});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(QStringLiteral("vtn-info: %1: the DAG has a cycle\n").arg(path).toUtf8(), r.err);
    EXPECT_EQ(QByteArray(), r.out);

    // For a file that does not exist, the system's error text comes first, then the tool's own
    // message.
    r = tool({dir.filePath(QStringLiteral("none.vtn"))});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(QStringLiteral("No such file or directory\nvtn-info: cannot open %1\n")
                  .arg(dir.filePath(QStringLiteral("none.vtn")))
                  .toUtf8(),
              r.err);
}

TEST_F(VtnInfoTest, UsageErrors)
{
    const QString path = write(onePatch());
    // No file, only an option, an unknown option, and two files: each must print the usage line
    // and exit with 2.
    const QStringList cases[] = {
        {}, {QStringLiteral("--json")}, {path, QStringLiteral("--verbose")}, {path, path}};
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        const ToolRun r = tool(args);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(QByteArray("usage: vistrel-tool vtn-info <file or URL> [--json] [--check]\n"),
                  r.err);
    }
}

TEST_F(VtnInfoTest, OverHttp)
{
    const TestVtn t = twoLevels();
    // The file is saved as model.vtn in the served directory, so the server can deliver it as
    // /model.vtn.
    write(t);
    NginxServer server;
    // The test is skipped, not failed, when no local nginx can be started.
    if (!server.start(dir.path()))
        GTEST_SKIP() << server.errorText().toStdString();
    const QString url = server.url(QStringLiteral("/model.vtn"));
    ToolRun r = tool({url, QStringLiteral("--json"), QStringLiteral("--check")});
    EXPECT_EQ(0, r.status) << r.err.constData();
    expectTwoLevels(r.json(), t);
    EXPECT_EQ(QStringList(), faults(r));

    const QString missing = server.url(QStringLiteral("/none.vtn"));
    r = tool({missing});
    EXPECT_EQ(1, r.status);
    // For a missing URL, the download error comes first, and the message about the unreadable
    // header comes last.
    EXPECT_TRUE(
        r.err.startsWith(QStringLiteral("Could not load data from: %1\n").arg(missing).toUtf8()))
        << r.err.constData();
    EXPECT_TRUE(
        r.err.endsWith(QStringLiteral("vtn-info: %1: the 96-byte header could not be read\n")
                           .arg(missing)
                           .toUtf8()))
        << r.err.constData();
}

} // namespace
