// bench_mesh_import: writes one deterministic mesh of 2 million triangles as
// binary PLY, ASCII PLY, binary STL and OBJ, then times, per file, our import
// (importMesh, as the viewer calls it for a file on disk), our import of the
// same bytes from memory (as for a model downloaded over HTTP), the text
// formats' import on one thread instead of two, Assimp's
// import of the same file (when built with Assimp) and a plain read of the
// file's bytes. Prints the best of several runs and the ratios ours/Assimp,
// ours/read and memory/ours; every import is checked against the generated
// mesh so that none is fast by being wrong.
//
// usage: bench_mesh_import [--cells N] [--runs R] [--dir D] [--keep]
//        (--cells 1000 gives 2,000,000 triangles; with Google Benchmark also
//        --gbench [benchmark flags] to run the same imports through it)
#include "mesh/meshimport.h"
#include "meshgen.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef VISTREL_HAVE_ASSIMP
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#endif
#ifdef VISTREL_HAVE_GBENCH
#include <benchmark/benchmark.h>
#endif

namespace {

struct Target
{
    const char* name;
    const char* file;
    bool (*write)(const BenchMesh&, const std::string&);
    double maxVsAssimp; // performance targets; 0 = none
    double maxVsRead;
    bool sharedVertices; // the format has a vertex table
    bool text;           // parsed on two threads: also timed on one
};

const Target kTargets[] = {
    {"binary PLY", "bench.ply", writePlyBinary, 0.5, 3.0, true, false},
    {"ASCII PLY", "bench_ascii.ply", writePlyAscii, 0.3, 0, true, true},
    {"binary STL", "bench.stl", writeStlBinary, 0.7, 0, false, false},
    {"OBJ", "bench.obj", writeObj, 0.3, 0, true, true},
};

double seconds(const std::function<bool()>& f, int runs, bool* ok)
{
    double best = 1e300;
    *ok = true;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool good = f();
        const auto t1 = std::chrono::steady_clock::now();
        *ok = *ok && good;
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

// The baseline every reader pays: the file's bytes into memory.
bool plainRead(const std::string& path, long long expectedSize)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::unique_ptr<char[]> buf(new char[size_t(expectedSize)]);
    const size_t got = std::fread(buf.get(), 1, size_t(expectedSize), f);
    std::fclose(f);
    volatile char sink = got ? buf[got / 2] : 0;
    (void)sink;
    return (long long)got == expectedSize;
}

bool oursImport(const MeshSource& source, const BenchMesh& m, bool shared)
{
    const std::string& path = source.name;
    CMesh mesh;
    const MeshImportResult r = importMesh(mesh, source);
    if (!importSucceeded(r.kind, r.code)) {
        std::fprintf(stderr, "%s: code %d (%s)\n", path.c_str(), r.code,
                     importerMessage(r.kind, r.code).c_str());
        return false;
    }
    if (size_t(mesh.fn) != m.f.size() || (shared && size_t(mesh.vn) != m.p.size())) {
        std::fprintf(stderr, "%s: vn %d fn %d, expected %zu and %zu\n", path.c_str(), mesh.vn,
                     mesh.fn, m.p.size(), m.f.size());
        return false;
    }
    // Spot checks: the last triangle's corners where the generator put them.
    const CFace& f = mesh.face.back();
    const auto& want = m.f.back();
    for (int k = 0; k < 3; ++k) {
        const auto& p = mesh.vert[size_t(f.v[size_t(k)])].p;
        const auto& q = m.p[size_t(want[size_t(k)])];
        for (int c = 0; c < 3; ++c)
            if (std::fabs(p[size_t(c)] - q[size_t(c)]) > 1e-5f) {
                std::fprintf(stderr, "%s: last face corner %d is off\n", path.c_str(), k);
                return false;
            }
    }
    return true;
}

#ifdef VISTREL_HAVE_ASSIMP
bool assimpImport(const std::string& path, const BenchMesh& m)
{
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(path, 0);
    if (!scene) {
        std::fprintf(stderr, "Assimp: %s: %s\n", path.c_str(), importer.GetErrorString());
        return false;
    }
    size_t faces = 0;
    for (unsigned k = 0; k < scene->mNumMeshes; ++k)
        faces += scene->mMeshes[k]->mNumFaces;
    if (faces != m.f.size()) {
        std::fprintf(stderr, "Assimp: %s: %zu faces, expected %zu\n", path.c_str(), faces,
                     m.f.size());
        return false;
    }
    return true;
}
#endif

long long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Rows appear as they are measured, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int cells = 1000, runs = 3;
    bool keep = false, gbench = false;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cells" && i + 1 < argc)
            cells = std::max(1, std::atoi(argv[++i]));
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc)
            base = argv[++i];
        else if (a == "--keep")
            keep = true;
        else if (a == "--gbench")
            gbench = true;
        else if (!gbench) {
            std::fprintf(stderr, "usage: %s [--cells N] [--runs R] [--dir D] [--keep] [--gbench]\n",
                         argv[0]);
            return 2;
        }
    }

    std::string dirPattern = base + "/vistrel-bench-XXXXXX";
    std::vector<char> dirBuf(dirPattern.begin(), dirPattern.end());
    dirBuf.push_back('\0');
    if (!mkdtemp(dirBuf.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirBuf.data();

    const BenchMesh mesh = makeGrid(cells);
    std::printf("mesh: %zu vertices, %zu triangles, best of %d runs, files in %s\n", mesh.p.size(),
                mesh.f.size(), runs, dir.c_str());
    std::vector<std::string> paths;
    for (const Target& t : kTargets) {
        paths.push_back(dir + "/" + t.file);
        if (!t.write(mesh, paths.back())) {
            std::fprintf(stderr, "cannot write %s\n", paths.back().c_str());
            return 1;
        }
    }

    int status = 0;
#ifdef VISTREL_HAVE_GBENCH
    if (gbench) {
        for (size_t k = 0; k < paths.size(); ++k) {
            const Target& t = kTargets[k];
            const std::string path = paths[k];
            benchmark::RegisterBenchmark(
                (std::string("ours/") + t.name).c_str(),
                [&mesh, path, t](benchmark::State& s) {
                    for (auto _ : s)
                        if (!oursImport(MeshSource::file(path), mesh, t.sharedVertices))
                            s.SkipWithError("import failed");
                })
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        gbench = false;
    }
#endif
    if (gbench)
        std::fprintf(stderr, "built without Google Benchmark; --gbench ignored\n");

    std::printf("\n%-11s %8s %9s %9s %9s %9s %10s %12s %10s %11s %12s\n", "format", "MB", "read ms",
                "ours ms", "memory ms", "1 thread", "assimp ms", "ours/assimp", "ours/read",
                "memory/ours", "ours/1thread");
    std::vector<std::string> verdicts;
    for (size_t k = 0; k < paths.size(); ++k) {
        const Target& t = kTargets[k];
        const std::string& path = paths[k];
        const long long size = fileSize(path);
        bool ok = true;
        // The plain read goes first, so that every reader finds the file in
        // the page cache.
        const double read = seconds([&] { return plainRead(path, size); }, runs + 1, &ok);
        const double ours = seconds(
            [&] { return oursImport(MeshSource::file(path), mesh, t.sharedVertices); }, runs, &ok);
        // The same bytes already in memory: the import alone.
        std::vector<char> bytes(static_cast<size_t>(size));
        {
            FILE* f = std::fopen(path.c_str(), "rb");
            ok = ok && f && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
            if (f)
                std::fclose(f);
        }
        const double memory = seconds(
            [&] {
                return oursImport(MeshSource::memory(bytes.data(), bytes.size(), path), mesh,
                                  t.sharedVertices);
            },
            runs, &ok);
        // The text formats once more on one thread: what the second core buys.
        double oneThread = 0;
        if (t.text) {
            MeshSource source = MeshSource::file(path);
            source.threads = 1;
            oneThread =
                seconds([&] { return oursImport(source, mesh, t.sharedVertices); }, runs, &ok);
        }
        if (!ok)
            status = 1;
        double assimp = 0;
#ifdef VISTREL_HAVE_ASSIMP
        bool aok = true;
        assimp = seconds([&] { return assimpImport(path, mesh); }, runs, &aok);
        if (!aok)
            assimp = 0;
#endif
        char vsAssimp[32] = "-";
        if (assimp > 0)
            std::snprintf(vsAssimp, sizeof vsAssimp, "%.3f", ours / assimp);
        char vsOne[32] = "-";
        if (oneThread > 0)
            std::snprintf(vsOne, sizeof vsOne, "%.2f", ours / oneThread);
        std::printf("%-11s %8.1f %9.1f %9.1f %9.1f %9.1f %10.1f %12s %10.2f %11.2f %12s%s\n",
                    t.name, size / 1048576.0, read * 1e3, ours * 1e3, memory * 1e3, oneThread * 1e3,
                    assimp * 1e3, vsAssimp, ours / read, memory / ours, vsOne,
                    ok ? "" : "  (import FAILED)");
        std::string v = std::string(t.name) + ":";
        if (assimp > 0 && t.maxVsAssimp > 0) {
            char line[96];
            std::snprintf(line, sizeof line, " ours/Assimp %.3f (target <= %.1f: %s)",
                          ours / assimp, t.maxVsAssimp,
                          ours / assimp <= t.maxVsAssimp ? "met" : "MISSED");
            v += line;
        }
        if (t.maxVsRead > 0) {
            char line[96];
            std::snprintf(line, sizeof line, " ours/read %.2f (target <= %.1f: %s)", ours / read,
                          t.maxVsRead, ours / read <= t.maxVsRead ? "met" : "MISSED");
            v += line;
        }
        verdicts.push_back(v);
    }
#ifndef VISTREL_HAVE_ASSIMP
    std::printf("(built without Assimp: no Assimp comparison)\n");
#endif
    std::printf("\n");
    for (const std::string& v : verdicts)
        std::printf("%s\n", v.c_str());

    if (!keep) {
        for (const std::string& p : paths)
            std::remove(p.c_str());
        rmdir(dir.c_str());
    }
    return status;
}
