// Frame time of PolyModel3D::render() for a 2-million-triangle coloured mesh
// and a 5-million-point cloud, against (a) the plain immediate-mode drawing
// of the same mesh and (b) the least a GL program can do for the same
// primitives: one bare draw from one buffer object holding the same vertex
// data. Prints best-of-N times and the two ratios; checks that all three
// draw the same picture, so no path can be fast by being wrong.
//
// Usage: poly_render [--runs N] [--triangles N] [--points N] [--program]
// (--triangles 0 or --points 0 skips that part; --program draws through the
// projection program as the viewer does, instead of fixed-function lighting)
// Needs a display (Xvfb is enough).
#include <GL/glew.h>

#include "glsupport.h"
#include "models/polymodel3d.h"

#include "gl/technique.h"
#include "glcontext.h"

#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// A wavy height field over [-1, 1]^2, two triangles per cell, smooth colour
// bands with some noise; at least `triangles` triangles.
CMesh makeGrid(long triangles)
{
    const int k = int(std::ceil(std::sqrt(double(triangles) / 2)));
    CMesh m;
    m.vert.resize(size_t(k + 1) * size_t(k + 1));
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> noise(0, 40);
    for (int j = 0; j <= k; ++j) {
        for (int i = 0; i <= k; ++i) {
            CVertex& v = m.vert[size_t(j) * size_t(k + 1) + size_t(i)];
            const float x = -1 + 2.0f * float(i) / float(k), y = -1 + 2.0f * float(j) / float(k);
            v.p = {x, y, 0.25f * std::sin(7 * x) * std::cos(5 * y)};
            v.c = {uint8_t(128 + 100 * std::sin(3 * x) + noise(rng) - 20),
                   uint8_t(128 + 100 * std::cos(4 * y) + noise(rng) - 20),
                   uint8_t(160 + noise(rng)), 255};
        }
    }
    m.face.reserve(size_t(2) * size_t(k) * size_t(k));
    for (int j = 0; j < k; ++j) {
        for (int i = 0; i < k; ++i) {
            const int a = j * (k + 1) + i, b = a + 1, c = a + k + 1, d = c + 1;
            CFace f;
            f.v = {a, b, d};
            m.face.push_back(f);
            f.v = {a, d, c};
            m.face.push_back(f);
        }
    }
    m.updateCounts();
    return m;
}

// Points filling a ball of radius 1, coloured by position, with normals.
CMesh makeCloud(long points)
{
    CMesh m;
    m.vert.resize(size_t(points));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> coord(-1, 1);
    for (CVertex& v : m.vert) {
        float x, y, z;
        do {
            x = coord(rng), y = coord(rng), z = coord(rng);
        } while (x * x + y * y + z * z > 1);
        v.p = {x, y, z};
        const float len = std::max(std::sqrt(x * x + y * y + z * z), 1e-6f);
        v.n = {x / len, y / len, z / len};
        v.c = {uint8_t(127 + 127 * x), uint8_t(127 + 127 * y), uint8_t(127 + 127 * z), 255};
    }
    m.updateCounts();
    return m;
}

// The bare baseline: the same interleaved vertices our buffers hold
// (position, normal, colour; a triangle's corners carry its face normal),
// one buffer object, one draw call, no state saved or restored.
struct BareVertex
{
    float p[3];
    float n[3];
    uint8_t c[4];
};

class BareDraw
{
public:
    BareDraw(const CMesh& m, bool triangles)
    {
        std::vector<BareVertex> data;
        if (triangles) {
            data.reserve(size_t(m.fn) * 3);
            for (const CFace& f : m.face) {
                if (f.isDeleted())
                    continue;
                for (int i : f.v)
                    data.push_back(make(m.vert[size_t(i)], f.n.data()));
            }
        } else {
            data.reserve(size_t(m.vn));
            for (const CVertex& v : m.vert) {
                if (!v.isDeleted())
                    data.push_back(make(v, v.n.data()));
            }
        }
        _count = GLsizei(data.size());
        _mode = triangles ? GL_TRIANGLES : GL_POINTS;
        glGenBuffers(1, &_buffer);
        glBindBuffer(GL_ARRAY_BUFFER, _buffer);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * sizeof(BareVertex)), data.data(),
                     GL_STATIC_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    ~BareDraw() { glDeleteBuffers(1, &_buffer); }

    void draw() const
    {
        glBindBuffer(GL_ARRAY_BUFFER, _buffer);
        glVertexPointer(3, GL_FLOAT, sizeof(BareVertex), nullptr);
        glNormalPointer(GL_FLOAT, sizeof(BareVertex),
                        reinterpret_cast<const void*>(offsetof(BareVertex, n)));
        glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(BareVertex),
                       reinterpret_cast<const void*>(offsetof(BareVertex, c)));
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_NORMAL_ARRAY);
        glEnableClientState(GL_COLOR_ARRAY);
        glDrawArrays(_mode, 0, _count);
        glDisableClientState(GL_VERTEX_ARRAY);
        glDisableClientState(GL_NORMAL_ARRAY);
        glDisableClientState(GL_COLOR_ARRAY);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }

private:
    static BareVertex make(const CVertex& v, const float* n)
    {
        BareVertex b;
        std::memcpy(b.p, v.p.data(), sizeof b.p);
        std::memcpy(b.n, n, sizeof b.n);
        std::memcpy(b.c, v.c.data(), sizeof b.c);
        return b;
    }
    GLuint _buffer = 0;
    GLsizei _count = 0;
    GLenum _mode = GL_TRIANGLES;
};

// The point state the model sets for its points: size, no smoothing,
// attenuation that keeps the size at the distance of the box centre.
void pointState(const PolyModel3D& model)
{
    const Point3f c = model.center();
    glsupport::referencePointState(model.pointSize, c.data());
}

void clearTarget()
{
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

struct FrameTime
{
    double wall = std::numeric_limits<double>::infinity();
    // CPU time of all the process's threads (llvmpipe rasterises on worker
    // threads): steadier than wall time on a machine shared with other work.
    double cpu = std::numeric_limits<double>::infinity();
};

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// One frame timed from an idle GPU to a finished one; the clear is outside
// the timed part.
FrameTime timeFrame(const std::function<void()>& draw)
{
    clearTarget();
    glFinish();
    const double c0 = processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    draw();
    glFinish();
    FrameTime t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = processCpuSeconds() - c0;
    return t;
}

// Best of `runs` frames for each path, the paths taking turns so that a
// change in machine load falls on all of them alike.
std::vector<FrameTime> bestFrames(int runs, const std::vector<std::function<void()>>& paths)
{
    std::vector<FrameTime> best(paths.size());
    for (int r = 0; r < runs; ++r) {
        for (size_t p = 0; p < paths.size(); ++p) {
            const FrameTime t = timeFrame(paths[p]);
            best[p].wall = std::min(best[p].wall, t.wall);
            best[p].cpu = std::min(best[p].cpu, t.cpu);
        }
    }
    return best;
}

QImage frame(glsupport::RenderTarget& target, const std::function<void()>& draw)
{
    clearTarget();
    draw();
    return target.read();
}

// The pictures of the three paths must agree up to rasterisation noise.
bool samePicture(const QImage& a, const QImage& b, const char* what)
{
    const glsupport::ImageDifference d = glsupport::compareImages(a, b, 1);
    const long allowed = long(a.width()) * a.height() / 10000; // 0.01 %
    if (d.pixelsOver > allowed) {
        std::printf("  MISMATCH %s: %ld pixels differ (largest channel difference %d)\n", what,
                    d.pixelsOver, d.maxChannel);
        return false;
    }
    return true;
}

struct Result
{
    FrameTime ours, immediate, bare;
    bool pictureOk;
};

Result measure(glsupport::RenderTarget& target, PolyModel3D& model, bool triangles, int runs)
{
    // A copy: the model lets go of its record once its buffers are made.
    const CMesh mesh = model.mesh()->mesh;
    const float pointSize = model.pointSize;
    BareDraw bare(mesh, triangles);
    const auto ours = [&] { model.render(); };
    const auto immediate = [&] { glsupport::referenceDraw(mesh, pointSize); };
    const auto bareDraw = [&] { bare.draw(); };
    // The bare draw needs the same point state to draw the same picture; it
    // is set once, outside its timed frames, as a program drawing only this
    // would do.
    glPushAttrib(GL_POINT_BIT | GL_ENABLE_BIT);
    if (!triangles)
        pointState(model);

    // First frames: buffer building and driver warm-up, not timed.
    const auto t0 = std::chrono::steady_clock::now();
    const QImage picOurs = frame(target, ours);
    glFinish();
    const double build =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  first render() with buffer build: %.3f s\n", build);
    const QImage picImmediate = frame(target, immediate);
    const QImage picBare = frame(target, bareDraw);
    bool ok = glsupport::countNot(picOurs, qRgba(0, 0, 0, 255)) > kWidth * kHeight / 10;
    if (!ok)
        std::printf("  MISMATCH: render() drew almost nothing\n");
    ok = samePicture(picOurs, picImmediate, "render() vs immediate mode") && ok;
    ok = samePicture(picOurs, picBare, "render() vs bare draw") && ok;

    Result r;
    const std::vector<FrameTime> best = bestFrames(runs, {ours, immediate, bareDraw});
    r.ours = best[0];
    r.immediate = best[1];
    r.bare = best[2];
    glPopAttrib();
    r.pictureOk = ok && glGetError() == GL_NO_ERROR;
    return r;
}

void report(const Result& r, const char* baseline, bool triangles)
{
    std::printf("  wall: render() %.4f s   %s %.4f s   bare draw %.4f s\n", r.ours.wall, baseline,
                r.immediate.wall, r.bare.wall);
    std::printf("  cpu:  render() %.4f s   %s %.4f s   bare draw %.4f s\n", r.ours.cpu, baseline,
                r.immediate.cpu, r.bare.cpu);
    std::printf("  ratio (a) %s / render() = %.2f wall, %.2f cpu%s\n", baseline,
                r.immediate.wall / r.ours.wall, r.immediate.cpu / r.ours.cpu,
                triangles ? "   (target >= 5)" : "");
    std::printf("  ratio (b) render() / bare draw = %.3f wall, %.3f cpu   (target <= 1.25)\n",
                r.ours.wall / r.bare.wall, r.ours.cpu / r.bare.cpu);
}

void viewFrom(float distance, float tilt)
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    const double aspect = double(kWidth) / kHeight;
    glFrustum(-0.4 * aspect, 0.4 * aspect, -0.4, 0.4, 1, 20);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // Headlight along the view axis, colours as material.
    const GLfloat dir[4] = {0, 0, 1, 0};
    glLightfv(GL_LIGHT0, GL_POSITION, dir);
    glTranslatef(0, 0, -distance);
    glRotatef(tilt, 1, 0, 0);
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    long triangles = 2000000, points = 5000000;
    bool program = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool valued = flag == "--runs" || flag == "--triangles" || flag == "--points";
        if (flag == "--program") {
            program = true;
        } else if (valued && i + 1 < argc) {
            const long value = std::atol(argv[++i]);
            if (flag == "--runs")
                runs = int(std::clamp(value, 1L, 1000L));
            else if (flag == "--triangles")
                triangles = std::max(0L, value);
            else
                points = std::max(0L, value);
        } else {
            std::fprintf(stderr, "usage: poly_render [--runs N] [--triangles N] [--points N] "
                                 "[--program]\n");
            return 1;
        }
    }

    glsupport::prepareEnvironment();
    QGuiApplication app(argc, argv);
    glsupport::GlContext context;
    if (!context.ok()) {
        std::fprintf(stderr, "poly_render: %s\n", qPrintable(context.error()));
        return 1;
    }
    glsupport::RenderTarget target(kWidth, kHeight);
    if (!target.complete()) {
        std::fprintf(stderr, "poly_render: no complete framebuffer\n");
        return 1;
    }
    std::printf("poly_render: %s, %dx%d, best of %d frames, %s\n",
                reinterpret_cast<const char*>(glGetString(GL_RENDERER)), kWidth, kHeight, runs,
                program ? "projection program bound, lit, no photo" : "fixed-function headlight");
    glClearColor(0, 0, 0, 1);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_COLOR_MATERIAL);
    // As the viewer draws the model: through the projection program.
    const QString shaders = QCoreApplication::applicationDirPath() + "/shaders/";
    Technique proj((shaders + "proj.vp").toLocal8Bit().constData(),
                   (shaders + "proj.fp").toLocal8Bit().constData());
    if (program) {
        if (!proj.bind()) {
            std::fprintf(stderr, "poly_render: the projection program did not build\n");
            return 1;
        }
        glUniform1i(glGetUniformLocation(proj.program(), "lightingEnabled"), 1);
        glUniform1f(glGetUniformLocation(proj.program(), "texAlpha"), 0.0f);
    }

    bool ok = true;
    if (triangles > 0) {
        PolyModel3D model;
        model.setMesh(makeGrid(triangles));
        std::printf("triangles: %d coloured triangles\n", model.mesh()->mesh.fn);
        viewFrom(2.6f, -35);
        const Result r = measure(target, model, true, runs);
        report(r, "immediate mode", true);
        ok = ok && r.pictureOk;
        model.releaseGL();
    }
    if (points > 0) {
        PolyModel3D model;
        model.setMesh(makeCloud(points));
        model.setPointSize(2);
        std::printf("points: %d coloured points, size 2 with distance attenuation\n",
                    model.mesh()->mesh.vn);
        viewFrom(3.2f, -20);
        const Result r = measure(target, model, false, runs);
        report(r, "described drawing (client arrays)", false);
        ok = ok && r.pictureOk;
        model.releaseGL();
    }
    glUseProgram(0);
    proj.release();
    if (!ok) {
        std::printf("poly_render: FAILED (pictures differ or GL error)\n");
        return 2;
    }
    return 0;
}
