// bench_vtn_build: builds a raw vtn file from a deterministic wavy grid
// (with normals) of 2 million and of 20 million triangles, and compares the
// build's time with one meshopt_simplify pass over the whole mesh to half its
// triangles (target: build <= 4 x that). In a child process started before
// anything is allocated, it also measures the builder's peak resident memory
// (input included) against the input's bare arrays: 12 bytes a vertex for
// positions, 6 for normals, 12 a triangle for indices (target <= 2 x).
// Prints best-of-N times and the ratios, for the CPU time of the building
// thread and for the time on the wall; checks that the file holds every input
// triangle at full detail.
//
// usage: bench_vtn_build [--cells N] [--runs R] [--out FILE]
//        (--cells 1000 gives 2,000,000 triangles, 3163 about 20,000,000;
//        without --cells both, the larger with one run unless --runs)
#include "multires/builder/vtnbuilder.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

vtnbuild::Input makeGrid(int cells)
{
    vtnbuild::Input in;
    const size_t nv = size_t(cells + 1) * size_t(cells + 1);
    in.positions.reserve(nv * 3);
    in.normals.reserve(nv * 3);
    for (int y = 0; y <= cells; ++y)
        for (int x = 0; x <= cells; ++x) {
            const float fx = float(x) * 0.1f, fy = float(y) * 0.1f;
            const float h =
                std::sin(fx * 0.7f) * std::cos(fy * 0.5f) + 0.2f * std::sin(fx * 3.1f + fy * 1.7f);
            in.positions.insert(in.positions.end(), {fx, fy, h});
            in.normals.insert(in.normals.end(), {0, 0, 32767});
        }
    in.triangles.reserve(size_t(cells) * size_t(cells) * 6);
    for (int y = 0; y < cells; ++y)
        for (int x = 0; x < cells; ++x) {
            const uint32_t a = uint32_t(y * (cells + 1) + x), b = a + 1,
                           c = a + uint32_t(cells + 1), d = c + 1;
            in.triangles.insert(in.triangles.end(), {a, b, d, a, d, c});
        }
    return in;
}

size_t inputBytes(const vtnbuild::Input& in)
{
    return in.positions.size() * 4 + in.normals.size() * 2 + in.colours.size() +
           in.triangles.size() * 4;
}

// A field of /proc/self/status in kB.
long statusKb(const char* field)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (!std::strncmp(line, field, n) && line[n] == ':')
            value = std::atol(line + n + 1);
    std::fclose(f);
    return value;
}

// CPU time of this thread (both sides run on it): on a shared machine the
// time while descheduled would otherwise dominate. The wall clock beside it.
double now()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wall()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Measures one size; false when a build fails.
bool measure(int cells, int runs, const std::string& out)
{
    // Memory first, in a child that has allocated nothing yet.
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return false;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        const long base = statusKb("VmRSS");
        vtnbuild::Input in = makeGrid(cells);
        const size_t bytes = inputBytes(in);
        vtnbuild::Report report;
        const bool ok = vtnbuild::buildVtn(in, vtnbuild::Options(), out, report);
        const long peak = statusKb("VmHWM");
        char msg[128];
        const int n =
            std::snprintf(msg, sizeof msg, "%d %zu %ld %ld", ok ? 1 : 0, bytes, base, peak);
        (void)!write(pipefd[1], msg, size_t(n));
        _exit(ok ? 0 : 1);
    }
    close(pipefd[1]);
    char msg[128] = {};
    (void)!read(pipefd[0], msg, sizeof msg - 1);
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    int memOk = 0;
    size_t bytes = 0;
    long base = 0, peak = 0;
    if (std::sscanf(msg, "%d %zu %ld %ld", &memOk, &bytes, &base, &peak) != 4 || !memOk) {
        std::fprintf(stderr, "the build in the memory probe failed\n");
        return false;
    }

    const vtnbuild::Input input = makeGrid(cells);
    std::printf("input: %zu vertices, %zu triangles, %.1f MB of bare arrays\n",
                input.positions.size() / 3, input.triangles.size() / 3,
                double(inputBytes(input)) / 1048576.0);

    double tSimplify = 1e300, wSimplify = 1e300;
    size_t simplified = 0;
    for (int r = 0; r < runs; ++r) {
        std::vector<uint32_t> dst(input.triangles.size());
        const double t0 = now(), w0 = wall();
        float error = 0;
        simplified = meshopt_simplify(dst.data(), input.triangles.data(), input.triangles.size(),
                                      input.positions.data(), input.positions.size() / 3, 12,
                                      (input.triangles.size() / 6) * 3, 1.0f,
                                      meshopt_SimplifyLockBorder, &error);
        tSimplify = std::min(tSimplify, now() - t0);
        wSimplify = std::min(wSimplify, wall() - w0);
    }
    if (simplified == 0 || simplified > input.triangles.size() * 6 / 10) {
        std::fprintf(stderr, "the baseline simplification did not reach half\n");
        return false;
    }

    double tBuild = 1e300, wBuild = 1e300;
    vtnbuild::Report report;
    for (int r = 0; r < runs; ++r) {
        vtnbuild::Input copy = input;
        const double t0 = now(), w0 = wall();
        if (!vtnbuild::buildVtn(copy, vtnbuild::Options(), out, report)) {
            std::fprintf(stderr, "build failed: %s\n", report.error.c_str());
            return false;
        }
        tBuild = std::min(tBuild, now() - t0);
        wBuild = std::min(wBuild, wall() - w0);
    }
    std::remove(out.c_str());
    if (report.trianglesFull != input.triangles.size() / 3 || report.nodes < 3) {
        std::fprintf(stderr, "the file does not hold the input\n");
        return false;
    }
    std::printf("vtn file: %u nodes, %u patches, %u levels, %.1f MB\n", report.nodes,
                report.patches, report.levels, double(report.fileSize) / 1048576.0);
    std::printf("meshopt_simplify to half, whole mesh: %.3f s CPU, %.3f s wall (best of %d)\n",
                tSimplify, wSimplify, runs);
    std::printf("vtn build:                            %.3f s CPU, %.3f s wall (best of %d)\n",
                tBuild, wBuild, runs);
    const double timeRatio = tBuild / tSimplify, wallRatio = wBuild / wSimplify;
    std::printf("build time vs one simplify pass: %.2f x CPU, %.2f x wall (target <= 4): %s\n",
                timeRatio, wallRatio, timeRatio <= 4.0 ? "met" : "MISSED");
    const double peakMb = double(peak - base) / 1024.0, inMb = double(bytes) / 1048576.0;
    const double memRatio = peakMb / inMb;
    std::printf("builder peak memory (input included): %.1f MB for %.1f MB of input: %.2f x "
                "(target <= 2): %s\n",
                peakMb, inMb, memRatio, memRatio <= 2.0 ? "met" : "MISSED");
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int cells = 0, runs = 0;
    std::string out = "/tmp/bench_vtn_build_" + std::to_string(getpid()) + ".vtn";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--cells"))
            cells = std::max(2, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--out"))
            out = argv[i + 1];
    }
    if (cells > 0)
        return measure(cells, runs > 0 ? runs : 3, out) ? 0 : 1;
    std::printf("== 2 million triangles\n");
    if (!measure(1000, runs > 0 ? runs : 3, out))
        return 1;
    std::printf("== 20 million triangles\n");
    return measure(3163, runs > 0 ? runs : 1, out) ? 0 : 1;
}
