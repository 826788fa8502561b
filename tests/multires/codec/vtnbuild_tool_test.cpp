// vistrel-tool vtn-build as a program: its usage and failures, and the real
// meshes of the importers' tests (scripts/fetch-test-meshes.sh, folder named
// by VISTREL_TEST_MESHES) built raw and compressed and passed through
// `vtn-info --check`.
#include "gridply.h"
#include "toolrun.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every run in these tests gets the same time limit of 600000, so the large real meshes have the
// same allowance as the tiny quad.
ToolRun tool(const QStringList& args)
{
    return runTool(args, 600000);
}

// The write result is not checked, and the path comes back even when the file could not be opened,
// so a failed write only shows up later when the tool cannot read the file.
QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& bytes)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return path;
}

TEST(VtnBuildTool, UsageAndFailures)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.vtn"));
    // A unit square in OFF form: 4 vertices and 2 triangles. The successful build below therefore
    // expects 2 nodes, 1 patch and 2 full-resolution triangles.
    const QString off = writeFile(dir, "quad.off",
                                  "OFF\n4 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n"
                                  "3 0 1 2\n3 0 2 3\n");
    const QString bad = writeFile(dir, "bad.off", "not a mesh\n");
    struct Case
    {
        const char* name;
        QStringList args;
        int status;
        const char* err;
    };
    // Exit status 2 marks command-line errors, which print usage. Status 1 marks failures while
    // running. 65536 is one past the largest 16-bit value, 65535.
    const Case cases[] = {
        {"no output", {off}, 2, "usage: vistrel-tool vtn-build"},
        {"no input", {QStringLiteral("-o"), out}, 2, "usage: vistrel-tool vtn-build"},
        {"patch size 0",
         {off, QStringLiteral("-o"), out, QStringLiteral("--patch-faces"), "0"},
         2,
         "usage"},
        {"patch size over 16 bits",
         {off, QStringLiteral("-o"), out, QStringLiteral("--patch-faces"), "65536"},
         2,
         "usage"},
        {"unknown option", {off, QStringLiteral("-o"), out, QStringLiteral("--fast")}, 2, "usage"},
        {"missing mesh",
         {dir.filePath(QStringLiteral("none.ply")), QStringLiteral("-o"), out},
         1,
         "no such file"},
        {"unreadable mesh", {bad, QStringLiteral("-o"), out}, 1, "bad.off"},
        {"unwritable output",
         {off, QStringLiteral("-o"), dir.filePath(QStringLiteral("no/such/dir/x.vtn"))},
         1,
         "cannot create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = tool(QStringList{QStringLiteral("vtn-build")} + c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.err.contains(c.err)) << r.err.constData();
        // No failing run may leave an output file behind. The successful build comes after the
        // loop so that it cannot spoil this check.
        EXPECT_FALSE(QFile::exists(out));
    }

    const ToolRun ok = tool(
        {QStringLiteral("vtn-build"), off, QStringLiteral("-o"), out, QStringLiteral("--json")});
    ASSERT_EQ(ok.status, 0) << ok.err.constData();
    // The tool prints its summary as one JSON object on standard output when given --json.
    const QJsonObject o = QJsonDocument::fromJson(ok.out).object();
    EXPECT_EQ(o.value(QStringLiteral("nodes")).toInt(), 2);
    EXPECT_EQ(o.value(QStringLiteral("patches")).toInt(), 1);
    EXPECT_EQ(o.value(QStringLiteral("trianglesFull")).toInt(), 2);
    // The reported fileSize must match the bytes actually on disk.
    EXPECT_EQ(o.value(QStringLiteral("fileSize")).toInt(), QFileInfo(out).size());
}

// Runs the tool with its output streams on a terminal (a pseudo-terminal);
// returns what it wrote there, or an empty array when it could not run.
QByteArray runOnTerminal(const QStringList& args)
{
    // argv[0] is the tool's own path. The byte arrays live in this vector, and their data()
    // pointers are taken only after the last push_back, so no reallocation can leave argv pointing
    // at freed storage.
    std::vector<QByteArray> bytes{QByteArrayLiteral(VISTREL_TOOL_PATH)};
    for (const QString& a : args)
        bytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    int master = -1;
    // forkpty makes the new terminal the child's standard input, output and error, so the tool
    // sees a terminal on every stream.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0)
        return {};
    if (child == 0) {
        execv(argv[0], argv.data());
        // If exec fails, the child exits with 127. The parent then sees a non-zero status and
        // returns an empty array.
        _exit(127);
    }
    QByteArray out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the child has closed the terminal
        out.append(buffer, int(n));
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    // Output counts only if the tool exited normally with status 0. An empty result therefore
    // means failure, which the callers assert against.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : QByteArray();
}

// The progress line (phase and percentage, rewritten in place) goes to a
// terminal only: not into a pipe, and not with --json.
TEST(VtnBuildTool, ProgressLineOnATerminalOnly)
{
    QTemporaryDir dir;
    const QString mesh = dir.filePath(QStringLiteral("grid.ply"));
    ASSERT_TRUE(writeGridPly(mesh, 300));
    const QString out = dir.filePath(QStringLiteral("grid.vtn"));

    const QByteArray terminal =
        runOnTerminal({QStringLiteral("vtn-build"), mesh, QStringLiteral("-o"), out});
    ASSERT_FALSE(terminal.isEmpty());
    // "\r\033[K" is a carriage return followed by the ANSI erase-to-end-of-line sequence. Each
    // progress update overwrites the previous one on the same line.
    for (const char* part : {"\r\033[Kvtn-build: reading 0%", "\r\033[Kvtn-build: simplifying 0%",
                             "\r\033[Kvtn-build: writing"})
        EXPECT_TRUE(terminal.contains(part)) << part << " in " << terminal.toStdString();
    // At least five simplifying updates are expected, so the grid must take long enough to build
    // for the percentage to be redrawn several times.
    EXPECT_GE(terminal.count("vtn-build: simplifying"), 5) << "the percentage moves";
    // The line is cleared before the result is printed.
    const qsizetype result = terminal.indexOf(out.toLocal8Bit() + ": raw");
    ASSERT_GE(result, 0) << terminal.toStdString();
    // Everything before the result must end with the clearing sequence, so no stale progress text
    // is left on the line the result is printed on.
    EXPECT_TRUE(terminal.left(result).endsWith("\r\033[K")) << terminal.toStdString();

    const QByteArray json = runOnTerminal(
        {QStringLiteral("vtn-build"), mesh, QStringLiteral("-o"), out, QStringLiteral("--json")});
    ASSERT_FALSE(json.isEmpty());
    // With --json, no percentage may appear anywhere in what the terminal received.
    EXPECT_FALSE(json.contains('%')) << json.toStdString();

    // When output goes to a pipe, standard error must stay completely empty. A progress line would
    // break this.
    const ToolRun piped = tool({QStringLiteral("vtn-build"), mesh, QStringLiteral("-o"), out});
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.err.isEmpty()) << piped.err.constData();
}

TEST(VtnBuildTool, RealMeshesPassTheCheck)
{
    const char* env = std::getenv("VISTREL_TEST_MESHES");
    const QString root = QString::fromLocal8Bit(env ? env : "");
    const QString cgal = root + QStringLiteral("/libcgal-demo/data/meshes/");
    const QString assimp = root + QStringLiteral("/assimp-testmodels/usr/share/assimp/models/");
    // A missing mesh folder fails the test rather than skipping it, so the real-mesh check cannot
    // pass unnoticed.
    ASSERT_TRUE(env && QDir(cgal).exists() && QDir(assimp).exists())
        << "VISTREL_TEST_MESHES does not hold the test meshes: run scripts/fetch-test-meshes.sh "
           "<folder> and set VISTREL_TEST_MESHES=<folder> (scripts/test.sh does both)";
    // Meshes of several levels (small patches), a point cloud, colours,
    // several formats.
    const QString meshes[] = {cgal + QStringLiteral("armadillo.off"),
                              cgal + QStringLiteral("bunny00.off"),
                              cgal + QStringLiteral("b9.ply"),
                              assimp + QStringLiteral("PLY/cube.ply"),
                              assimp + QStringLiteral("STL/Spider_binary.stl"),
                              assimp + QStringLiteral("OBJ/spider.obj")};
    QTemporaryDir dir;
    for (const QString& mesh : meshes) {
        // Each mesh is built twice, first raw and then with --compress. Both files must pass the
        // same check.
        for (bool compress : {false, true}) {
            SCOPED_TRACE(
                (mesh + (compress ? QStringLiteral(" compressed") : QString())).toStdString());
            // The same output path is used for every build; each build overwrites the previous
            // file.
            const QString out = dir.filePath(QStringLiteral("m.vtn"));
            // 1000 faces per patch keeps patches small, so the larger meshes are split into
            // several levels.
            QStringList args{QStringLiteral("vtn-build"),
                             mesh,
                             QStringLiteral("-o"),
                             out,
                             QStringLiteral("--patch-faces"),
                             QStringLiteral("1000"),
                             QStringLiteral("--json")};
            if (compress)
                args << QStringLiteral("--compress");
            const ToolRun built = tool(args);
            ASSERT_EQ(built.status, 0) << built.err.constData();
            const QJsonObject b = QJsonDocument::fromJson(built.out).object();
            // vtn-info reads the file back on its own. Its counts are compared with what the
            // builder reported, so the two tools must agree on the file's contents.
            const ToolRun check = tool({QStringLiteral("vtn-info"), out, QStringLiteral("--check"),
                                        QStringLiteral("--json")});
            EXPECT_EQ(check.status, 0) << check.out.constData() << check.err.constData();
            const QJsonObject c = QJsonDocument::fromJson(check.out).object();
            // A clean file has an empty "faults" array in the check's JSON.
            EXPECT_TRUE(c.value(QStringLiteral("faults")).toArray().isEmpty());
            EXPECT_EQ(c.value(QStringLiteral("nodes")), b.value(QStringLiteral("nodes")));
            EXPECT_EQ(c.value(QStringLiteral("patches")), b.value(QStringLiteral("patches")));
            EXPECT_EQ(c.value(QStringLiteral("pointsFull")), b.value(QStringLiteral("pointsFull")));
            // Quantisation may drop triangles thinner than a step.
            if (!compress) {
                EXPECT_EQ(c.value(QStringLiteral("trianglesFull")),
                          b.value(QStringLiteral("trianglesFull")));
            }
        }
    }
}

} // namespace
