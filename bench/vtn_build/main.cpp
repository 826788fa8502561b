// bench_vtn_build: builds a raw vtn file from a deterministic wavy grid
// (with normals) of 2 million and of 20 million triangles, and compares the
// build's time with one meshopt_simplify pass over the whole mesh to half its
// triangles (target: build <= 4 x that). In a child process started before
// anything is allocated, it also measures the builder's peak resident memory
// (input included) against the input's bare arrays: 12 bytes a vertex for
// positions, 6 for normals, 12 a triangle for indices (target <= 2 x).
// Prints best-of-N times and the ratios, for the time on the wall (the
// builder measures on a second thread) and for the CPU time; checks that the file holds every input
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

// CPU time of the process: all the builder's threads (the baseline has
// one). The time on the wall beside it: what a user waits, and what the
// target is for; on a shared machine it is the noisier of the two.
double now()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wall()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Times
{
    double cpu = 1e300, wall = 1e300;
    void keepBest(double c, double w)
    {
        cpu = std::min(cpu, c);
        wall = std::min(wall, w);
    }
};

// One simplification of the whole mesh to half; false when it does not get
// there.
bool simplifyOnce(const vtnbuild::Input& input, Times& times)
{
    std::vector<uint32_t> dst(input.triangles.size());
    const double t0 = now(), w0 = wall();
    float error = 0;
    const size_t n = meshopt_simplify(dst.data(), input.triangles.data(), input.triangles.size(),
                                      input.positions.data(), input.positions.size() / 3, 12,
                                      (input.triangles.size() / 6) * 3, 1.0f,
                                      meshopt_SimplifyLockBorder, &error);
    times.keepBest(now() - t0, wall() - w0);
    return n > 0 && n <= input.triangles.size() * 6 / 10;
}

// One build of a copy of input (the builder consumes it); false on failure.
bool buildOnce(const vtnbuild::Input& input, const std::string& out, Times& times,
               vtnbuild::Report& report)
{
    vtnbuild::Input copy = input;
    const double t0 = now(), w0 = wall();
    const bool ok = vtnbuild::buildVtn(copy, vtnbuild::Options(), out, report);
    times.keepBest(now() - t0, wall() - w0);
    return ok;
}

// What the child process measured (sent whole through a pipe).
struct Probe
{
    int ok = 0;
    size_t bytes = 0;
    long base = 0, peak = 0;
    Times build, simplify;
    uint64_t trianglesFull = 0, fileSize = 0;
    uint32_t nodes = 0, patches = 0, levels = 0;
};

// Measures one size; false when a build fails. The first run is made in a
// child that has allocated nothing before: the build (its peak memory read
// right after), then the baseline; further runs in this process.
bool measure(int cells, int runs, const std::string& out)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return false;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        Probe probe;
        probe.base = statusKb("VmRSS");
        vtnbuild::Input in = makeGrid(cells);
        probe.bytes = inputBytes(in);
        {
            vtnbuild::Report report;
            const double t0 = now(), w0 = wall();
            probe.ok = vtnbuild::buildVtn(in, vtnbuild::Options(), out, report) ? 1 : 0;
            probe.build.keepBest(now() - t0, wall() - w0);
            probe.trianglesFull = report.trianglesFull;
            probe.fileSize = report.fileSize;
            probe.nodes = report.nodes;
            probe.patches = report.patches;
            probe.levels = report.levels;
        }
        probe.peak = statusKb("VmHWM");
        in = vtnbuild::Input();
        const vtnbuild::Input input = makeGrid(cells);
        if (!simplifyOnce(input, probe.simplify))
            probe.ok = 0;
        (void)!write(pipefd[1], &probe, sizeof probe);
        _exit(probe.ok ? 0 : 1);
    }
    close(pipefd[1]);
    Probe probe;
    size_t got = 0;
    for (ssize_t n;
         got < sizeof probe &&
         (n = read(pipefd[0], reinterpret_cast<char*>(&probe) + got, sizeof probe - got)) > 0;)
        got += size_t(n);
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != sizeof probe || !probe.ok) {
        std::fprintf(stderr, "the build or the baseline in the child process failed\n");
        return false;
    }
    const size_t triangles = size_t(cells) * size_t(cells) * 2;
    std::printf("input: %zu vertices, %zu triangles, %.1f MB of bare arrays\n",
                size_t(cells + 1) * size_t(cells + 1), triangles, double(probe.bytes) / 1048576.0);
    if (probe.trianglesFull != triangles || probe.nodes < 3) {
        std::fprintf(stderr, "the file does not hold the input\n");
        return false;
    }
    std::printf("vtn file: %u nodes, %u patches, %u levels, %.1f MB\n", probe.nodes, probe.patches,
                probe.levels, double(probe.fileSize) / 1048576.0);

    Times build = probe.build, simplify = probe.simplify;
    if (runs > 1) {
        const vtnbuild::Input input = makeGrid(cells);
        vtnbuild::Report report;
        for (int r = 1; r < runs; ++r)
            if (!simplifyOnce(input, simplify) || !buildOnce(input, out, build, report)) {
                std::fprintf(stderr, "a run failed: %s\n", report.error.c_str());
                return false;
            }
    }
    std::remove(out.c_str());
    std::printf("meshopt_simplify to half, whole mesh: %.3f s CPU, %.3f s wall (best of %d)\n",
                simplify.cpu, simplify.wall, runs);
    std::printf("vtn build:                            %.3f s CPU, %.3f s wall (best of %d)\n",
                build.cpu, build.wall, runs);
    const double timeRatio = build.cpu / simplify.cpu, wallRatio = build.wall / simplify.wall;
    std::printf("build time vs one simplify pass: %.2f x wall (target <= 4): %s; %.2f x CPU\n",
                wallRatio, wallRatio <= 4.0 ? "met" : "MISSED", timeRatio);
    const double peakMb = double(probe.peak - probe.base) / 1024.0,
                 inMb = double(probe.bytes) / 1048576.0;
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
