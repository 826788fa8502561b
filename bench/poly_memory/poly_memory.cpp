// Resident memory a loaded polygon model adds to the process, per triangle
// (per point for a cloud), against the bare size of what it draws: one
// buffer of shared vertices (position, normal, colour: 28 bytes) and one of
// 32-bit indices (12 bytes a triangle), or 28 bytes a point. llvmpipe keeps
// buffer objects in host memory, so the growth includes them.
//
// Each model is written as a binary PLY file, loaded through load() as the
// viewer does (import on the worker thread), drawn once and finished; the
// growth is the process's resident size after that against before the load.
// The picture is checked to cover the view, so the model cannot be small by
// drawing nothing. Each model is measured in a process of its own after a
// small model was drawn and dropped there, so that the driver's start-up
// costs are not counted against it and no model inherits another's memory.
//
// Usage: poly_memory [--triangles N ...] [--points N]
// (default: 871414 and 10000000 triangles, 3000000 points). Needs a display.
#include <GL/glew.h>

#include "glsupport.h"
#include "models/polymodel3d.h"

#include "glcontext.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 512;
glsupport::RenderTarget* _target = nullptr;

size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

void put(std::ofstream& out, const void* p, size_t n)
{
    out.write(static_cast<const char*>(p), std::streamsize(n));
}

// A wavy height field of k x k cells (two triangles each) over [-1, 1]^2 with
// colour bands, or (faces false) its vertices alone as a cloud with normals.
// Returns the number of faces (or points) written.
size_t writeGrid(const std::string& path, int k, bool faces)
{
    std::ofstream out(path, std::ios::binary);
    const size_t vn = size_t(k + 1) * size_t(k + 1);
    const size_t fn = faces ? size_t(2) * size_t(k) * size_t(k) : 0;
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << vn
        << "\nproperty float x\nproperty float y\nproperty float z\n";
    if (!faces)
        out << "property float nx\nproperty float ny\nproperty float nz\n";
    out << "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (faces)
        out << "element face " << fn << "\nproperty list uchar int vertex_indices\n";
    out << "end_header\n";
    for (int j = 0; j <= k; ++j) {
        for (int i = 0; i <= k; ++i) {
            const float x = -1 + 2.0f * float(i) / float(k), y = -1 + 2.0f * float(j) / float(k);
            const float p[3] = {x, y, 0.25f * std::sin(7 * x) * std::cos(5 * y)};
            put(out, p, sizeof p);
            if (!faces) {
                const float n[3] = {0, 0, 1};
                put(out, n, sizeof n);
            }
            const uint8_t c[3] = {uint8_t(128 + 100 * std::sin(3 * x)),
                                  uint8_t(128 + 100 * std::cos(4 * y)), 160};
            put(out, c, sizeof c);
        }
    }
    for (int j = 0; j < k && faces; ++j) {
        for (int i = 0; i < k; ++i) {
            const int a = j * (k + 1) + i, b = a + 1, c = a + k + 1, d = c + 1;
            const uint8_t three = 3;
            const int f1[3] = {a, b, d}, f2[3] = {a, d, c};
            put(out, &three, 1);
            put(out, f1, sizeof f1);
            put(out, &three, 1);
            put(out, f2, sizeof f2);
        }
    }
    return faces ? fn : vn;
}

struct Outcome
{
    size_t elements = 0;
    size_t growth = 0;
    size_t bare = 0;
    size_t buffers = 0;
    bool drawn = false;
    long covered = 0; // pixels the model drew
};

// Resident size with the allocator's free memory given back first, so that
// what is measured is memory in use.
size_t residentInUse()
{
    malloc_trim(0);
    return residentBytes();
}

Outcome measure(const QString& path, size_t elements, bool triangles)
{
    Outcome o;
    o.elements = elements;
    o.bare = triangles ? elements / 2 * 28 + elements * 12 : elements * 28;
    const size_t before = residentInUse();
    auto model = std::make_unique<PolyModel3D>();
    model->setPointSize(3);
    if (!model->load(path) || !model->waitForLoad(600000))
        return o;
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    model->render();
    glFinish();
    o.drawn = glGetError() == GL_NO_ERROR;
    o.covered = glsupport::countNot(_target->read(), qRgba(0, 0, 0, 255));
    // A frame without the model: the driver's state of the last frame goes.
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glFinish();
    const size_t loaded = residentInUse();
    o.growth = loaded > before ? loaded - before : 0;
    o.buffers = model->bufferBytes();
    return o;
}

// Target: resident growth per element.
bool report(const char* what, const Outcome& o, const char* unit, double target)
{
    const auto per = [&](size_t bytes) { return double(bytes) / double(o.elements); };
    const bool drawn = o.drawn && o.covered > kSize * kSize / 4;
    const bool ok = drawn && per(o.growth) <= target;
    const char* verdict = !drawn ? "[NOT DRAWN]" : ok ? "[ok]" : "[over target]";
    std::printf("%-12s %9zu %ss: growth %6.1f B/%s, bare buffers %5.1f B/%s, ratio %.2f "
                "(target %.0f B/%s) %s; the model's buffer objects %.1f B/%s\n",
                what, o.elements, unit, per(o.growth), unit, per(o.bare), unit,
                per(o.growth) / per(o.bare), target, unit, verdict, per(o.buffers), unit);
    return ok;
}

} // namespace

// One measurement in a process of its own, so that no model inherits the
// memory an earlier one left in the allocator or the driver: the GL context,
// a small mesh and cloud drawn and dropped (the driver's start-up costs:
// compiling its pipeline, starting its rasteriser's threads), then the
// model. Returns false when the measurement could not be made.
bool measureInChild(int argc, char** argv, bool triangles, long count, Outcome& out)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return false;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        close(pipeEnds[0]);
        glsupport::prepareEnvironment();
        QGuiApplication app(argc, argv);
        glsupport::GlContext context;
        glsupport::RenderTarget target(kSize, kSize);
        Outcome o;
        if (context.ok() && target.complete()) {
            _target = &target;
            glMatrixMode(GL_PROJECTION);
            glLoadIdentity();
            glFrustum(-0.5, 0.5, -0.5, 0.5, 1, 20);
            glMatrixMode(GL_MODELVIEW);
            glLoadIdentity();
            glTranslatef(0, 0, -2.2f);
            glEnable(GL_DEPTH_TEST);
            QTemporaryDir dir;
            const QString warm = dir.filePath(QStringLiteral("warmup.ply"));
            for (bool faces : {true, false})
                measure(warm, writeGrid(warm.toStdString(), 40, faces), faces);
            const QString path = dir.filePath(QStringLiteral("model.ply"));
            const int k = triangles ? std::max(1, int(std::lround(std::sqrt(double(count) / 2))))
                                    : std::max(1, int(std::lround(std::sqrt(double(count)))) - 1);
            const size_t n = writeGrid(path.toStdString(), k, triangles);
            o = measure(path, n, triangles);
        }
        const bool written = write(pipeEnds[1], &o, sizeof o) == ssize_t(sizeof o);
        _exit(written ? 0 : 1);
    }
    close(pipeEnds[1]);
    const bool read = ::read(pipeEnds[0], &out, sizeof out) == ssize_t(sizeof out);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return read && WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.elements > 0;
}

int main(int argc, char** argv)
{
    std::vector<long> triangles;
    long points = 3000000;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if ((flag == "--triangles" || flag == "--points") && i + 1 < argc) {
            const long value = std::atol(argv[++i]);
            if (flag == "--triangles")
                triangles.push_back(value);
            else
                points = value;
        } else {
            std::fprintf(stderr, "usage: poly_memory [--triangles N ...] [--points N]\n");
            return 1;
        }
    }
    if (triangles.empty())
        triangles = {871414, 10000000};

    std::printf("poly_memory: each model in a process of its own, on the platform's GL "
                "(llvmpipe under Xvfb holds buffer objects in host memory)\n"
                "  growth: resident memory after the load and one frame against before the "
                "load, the allocator's free memory given back at both; it includes what the "
                "driver keeps for drawing a frame of that many primitives\n"
                "  bare buffers: 28 B a shared vertex (about half a vertex a triangle) + 12 B of "
                "indices a triangle; 28 B a point\n");
    bool ok = true;
    for (long t : triangles) {
        Outcome o;
        if (!measureInChild(argc, argv, true, t, o)) {
            std::printf("poly_memory: the %ld-triangle measurement failed\n", t);
            ok = false;
            continue;
        }
        ok = report("mesh", o, "tri", 60) && ok;
    }
    if (points > 0) {
        Outcome o;
        if (!measureInChild(argc, argv, false, points, o)) {
            std::printf("poly_memory: the point cloud measurement failed\n");
            ok = false;
        } else {
            ok = report("point cloud", o, "point", 1.5 * 28) && ok;
        }
    }
    return ok ? 0 : 2;
}
