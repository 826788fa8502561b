// Reading from memory: every importer gives the same mesh and code for a
// buffer as for a file holding the same bytes (every prefix of every seed),
// the files a mesh names are asked of the resolver relative to the mesh, and
// a cancelled import stops early.
#include "mesh/meshimport.h"
#include "meshtestutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

std::string readAll(const std::string& path)
{
    // Binary mode returns the bytes unchanged, line endings included.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void expectSameMesh(const CMesh& a, const CMesh& b)
{
    // The size ASSERTs stop before the loops below could index past the end of the smaller mesh.
    ASSERT_EQ(a.vert.size(), b.vert.size());
    ASSERT_EQ(a.face.size(), b.face.size());
    EXPECT_EQ(a.vn, b.vn);
    EXPECT_EQ(a.fn, b.fn);
    EXPECT_EQ(a.textures, b.textures);
    EXPECT_EQ(a.color, b.color);
    for (size_t i = 0; i < a.vert.size(); ++i) {
        EXPECT_EQ(a.vert[i].p, b.vert[i].p) << "vertex " << i;
        EXPECT_EQ(a.vert[i].c, b.vert[i].c) << "vertex " << i;
    }
    for (size_t i = 0; i < a.face.size(); ++i)
        EXPECT_EQ(a.face[i].v, b.face[i].v) << "face " << i;
}

// libFuzzer names what it adds to a corpus by the SHA-1 of its bytes.
bool fuzzerFind(const std::string& name)
{
    // Any name of exactly 40 lowercase hex digits counts as a fuzzer find, a seed named that way
    // included.
    return name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MemoryInput, EveryPrefixOfEverySeedReadsAsFromAFile)
{
    namespace fs = std::filesystem;
    TempDir dir;
    int inputs = 0;
    // Each kind has its own subfolder under the VISTREL_FUZZ_CORPUS folder.
    for (const char* kind : {"ply", "stl", "off", "obj", "vmi"}) {
        for (const fs::directory_entry& e :
             fs::directory_iterator(fs::path(VISTREL_FUZZ_CORPUS) / kind)) {
            const std::string bytes = readAll(e.path().string());
            const std::string name = e.path().filename().string();
            // Every prefix of small seeds; a spread of them for larger ones. The
            // fuzzer's own finds (named by their hash) are many: a few prefixes
            // of each keep this test short, and their corpus test reads them whole.
            const size_t step = std::max<size_t>(1, bytes.size() / (fuzzerFind(name) ? 8 : 400));
            // n moves by step but is clamped to the size, so the whole input is always imported;
            // after that n + 1 passes the size and the loop ends. Size 25 with step 10 gives 0,
            // 10, 20, 25.
            for (size_t n = 0; n <= bytes.size();
                 n = n < bytes.size() ? std::min(n + step, bytes.size()) : n + 1) {
                SCOPED_TRACE(name + " prefix " + std::to_string(n));
                // One name is reused for every prefix; write truncates the earlier contents.
                const std::string path = dir.write(name, bytes.substr(0, n));
                CMesh fromFile, fromMemory;
                const MeshImportResult a = importMesh(fromFile, path);
                // Its own allocation of exactly n bytes: an over-read is an
                // address sanitizer finding.
                const std::vector<char> copy(bytes.begin(), bytes.begin() + long(n));
                // The file's path goes along as the buffer's name, so both imports see the same
                // name for the data and for the files it names.
                const MeshImportResult b =
                    importMesh(fromMemory, MeshSource::memory(copy.data(), copy.size(), path));
                EXPECT_EQ(a.kind, b.kind);
                EXPECT_EQ(a.code, b.code);
                EXPECT_EQ(a.mask, b.mask);
                expectMeshSane(fromMemory);
                expectSameMesh(fromFile, fromMemory);
                ++inputs;
                // HasFailure also counts non-fatal EXPECT failures, so the first mismatching
                // prefix ends the whole test rather than flooding the log.
                if (HasFailure())
                    return;
            }
        }
    }
    // A missing or near-empty corpus would otherwise pass without testing anything.
    EXPECT_GT(inputs, 100);
}

// A resolver that records what it is asked for.
class RecordingResolver : public MemoryResolver
{
public:
    // Each question, with its kind and the name asked, in call order; the cases compare this list
    // as a whole.
    std::vector<std::string> asked;
    bool read(const std::string& name, std::vector<char>& bytes) override
    {
        asked.push_back("read " + name);
        // The answer comes from the base class, so what the test put in files decides what is
        // found.
        return MemoryResolver::read(name, bytes);
    }
    bool exists(const std::string& name) override
    {
        asked.push_back("exists " + name);
        return MemoryResolver::exists(name);
    }
};

std::vector<char> bytesOf(const std::string& s)
{
    return std::vector<char>(s.begin(), s.end());
}

TEST(MemoryInput, NamedFilesAreAskedOfTheResolverBesideTheMesh)
{
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    struct Case
    {
        const char* name;
        std::string obj;
        std::map<std::string, std::string> files;
        int code;
        std::vector<std::string> asked;
        std::vector<std::string> textures;
        std::vector<std::string> paths; // of the textures, from the model's folder
    };
    // Codes are compared as numbers; odd ones, as in the missing-library case, still load the
    // vertices. The absolute texture is not among files, so its exists question fails, yet the
    // name is kept in textures and texturePaths.
    const Case cases[] = {
        {"library in a subfolder names its texture beside itself",
         "mtllib sub/lib.mtl\nusemtl wood\n" + tri + "f 1 2 3\n",
         {{"sub/lib.mtl", "newmtl wood\nmap_Kd tex.png\n"}, {"sub/tex.png", "png"}},
         0,
         {"read sub/lib.mtl", "exists sub/tex.png"},
         {"tex.png"},
         {"sub/tex.png"}},
        {"absolute names stay absolute",
         "mtllib /abs/lib.mtl\n" + tri,
         {{"/abs/lib.mtl", "newmtl a\nmap_Kd /pics/t.png\n"}},
         7,
         {"read /abs/lib.mtl", "exists /pics/t.png"},
         {"/pics/t.png"},
         {"/pics/t.png"}},
        {"a missing library is a warning",
         "mtllib none.mtl\n" + tri + "f 1 2 3\n",
         {},
         3,
         {"read none.mtl"},
         {},
         {}},
        {"several words: the whole name first, then each word",
         "mtllib a.mtl b.mtl\n" + tri,
         {{"a.mtl", "newmtl a\n"}, {"b.mtl", "newmtl b\n"}},
         0,
         {"exists a.mtl b.mtl", "read a.mtl", "read b.mtl"},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingResolver resolver;
        for (const auto& [name, text] : c.files)
            resolver.files[name] = bytesOf(text);
        const std::vector<char> obj = bytesOf(c.obj);
        // The asked names stay relative to the model ("sub/lib.mtl"), without the host and folder
        // from this name; texturePaths is from the model's folder, so sub/tex.png.
        MeshSource source = MeshSource::memory(obj.data(), obj.size(), "http://host/m/model.obj");
        source.resolver = &resolver;
        CMesh mesh;
        const MeshImportResult r = importMesh(mesh, source);
        EXPECT_EQ(ImporterObj, r.kind);
        EXPECT_EQ(c.code, r.code);
        // Checks the order of questions, not only the set: in the last case exists for the whole
        // name comes before the two reads.
        EXPECT_EQ(c.asked, resolver.asked);
        EXPECT_EQ(c.textures, mesh.textures);
        EXPECT_EQ(c.paths, mesh.texturePaths);
        // The three vertex lines load in every case, whatever happens to the materials.
        EXPECT_EQ(3u, mesh.vert.size());
    }
}

TEST(MemoryInput, FolderResolverPlacesNamesWithoutTheWorkingDirectory)
{
    TempDir dir;
    dir.write("lib.mtl", "newmtl red\nKd 1 0 0\n");
    const std::string path =
        dir.write("m.obj", "mtllib lib.mtl\nusemtl red\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    // The working directory is recorded so the test can show a file import finds lib.mtl beside
    // the model without changing directory.
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    CMesh mesh;
    const MeshImportResult r = importMesh(mesh, path);
    EXPECT_EQ(0, r.code);
    ASSERT_EQ(3u, mesh.vert.size());
    // Kd 1 0 0 of the material in use becomes an opaque red vertex colour.
    EXPECT_EQ((std::array<uint8_t, 4>{255, 0, 0, 255}), mesh.vert[2].c);
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);

    // dir.path("") gives the folder's name followed by '/'.
    FolderResolver folder(dir.path(""));
    EXPECT_EQ(dir.path("lib.mtl"), folder.locate("lib.mtl"));
    // An absolute name comes back unchanged, not joined to the folder.
    EXPECT_EQ("/x/y.png", folder.locate("/x/y.png"));
    EXPECT_TRUE(folder.exists("lib.mtl"));
    EXPECT_FALSE(folder.exists("none.mtl"));
    // An empty name would locate the folder itself, which exists must not count.
    EXPECT_FALSE(folder.exists("")) << "the folder itself is not a file";
    std::vector<char> bytes;
    EXPECT_TRUE(folder.read("lib.mtl", bytes));
    EXPECT_EQ(bytesOf("newmtl red\nKd 1 0 0\n"), bytes);
}

TEST(MemoryInput, ProgressCountsBytesAndCancelStopsTheRead)
{
    // An ASCII PLY of 20000 vertices and 10000 faces, about 400 kB.
    std::string ply = "ply\nformat ascii 1.0\nelement vertex 20000\nproperty float x\n"
                      "property float y\nproperty float z\nelement face 10000\n"
                      "property list uchar int vertex_indices\nend_header\n";
    // Vertex lines are "i 1.5 2.5"; face lines "3 2i 2i+1 0" keep every index below 20000.
    for (int i = 0; i < 20000; ++i)
        ply += std::to_string(i) + " 1.5 2.5\n";
    for (int i = 0; i < 10000; ++i)
        ply += "3 " + std::to_string(2 * i) + " " + std::to_string(2 * i + 1) + " 0\n";
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    struct Case
    {
        const char* name;
        // A reference to ply or obj, both of which outlive the cases array.
        const std::string& bytes;
        int cancelledCode;
    };
    // Cancelled from the start, the input reads as empty.
    const Case cases[] = {{"big.ply", ply, 3}, {"small.obj", obj, 16}};
    // Each input is imported twice, without and with cancel set before the call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool cancel : {false, true}) {
            ImportProgress progress;
            progress.cancel = cancel;
            MeshSource source = MeshSource::memory(c.bytes.data(), c.bytes.size(), c.name);
            source.progress = &progress;
            CMesh mesh;
            const MeshImportResult r = importMesh(mesh, source);
            // bytesTotal is the whole buffer's size even when the import is cancelled before
            // reading.
            EXPECT_EQ(c.bytes.size(), progress.bytesTotal.load());
            if (cancel) {
                EXPECT_EQ(c.cancelledCode, r.code);
                // No bytes are counted as read and no faces are made once cancel is set from the
                // start.
                EXPECT_EQ(0u, progress.bytesRead.load());
                EXPECT_TRUE(mesh.face.empty());
            } else {
                EXPECT_EQ(0, r.code);
                // Once to the end, though the OBJ importer reads twice.
                EXPECT_EQ(c.bytes.size(), progress.bytesRead.load());
            }
        }
    }
}

TEST(MemoryInput, EndingsAreListedForMessages)
{
    // The endings appear in this exact order and format.
    EXPECT_EQ("ply, stl, off, obj, vmi", meshEndings());
}

} // namespace
