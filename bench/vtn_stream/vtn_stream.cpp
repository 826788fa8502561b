// Streaming a dragon-size mesh (about 870,000 triangles with fine detail) as a
// compressed vtn file against downloading and importing it as binary PLY,
// both from nginx on 127.0.0.1 through the delaying proxy (100 Mbit/s; 0 ms
// and 20 ms each way), drawn lit in an 800 x 600 view:
//  - requests to the first frame;
//  - time to the still target (1 pixel) / PLY download + import + first
//    frame, for the whole model and a close-up, with requests and bytes;
//  - requests and time for every patch drawn (full detail) / PLY;
//  - the picture at the still target against full detail: mean grey-level
//    difference in three views (whole, half, close-up);
//  - frame time at full detail against the polygon model.
// Best of N runs for each (fresh caches and a fresh model every run).
//
// Usage: vtn_stream [--runs N] [--triangles N] [--surface bumpy|scan-like] [--keep DIR]
// [--reuse] [--delay MS]
// [--stream-only] (DIR keeps model.ply and model.vtn; --reuse takes them from DIR when
// they are there instead of making them again; --delay measures at that delay only;
// --stream-only leaves out the pictures and the frame time)
#include <GL/glew.h>

#include "delayproxy.h"
#include "gl/glcontext.h"
#include "glcontext.h"
#include "glsupport.h"
#include "models/polymodel3d.h"
#include "models/vortanmodel3d.h"
#include "multires/builder/vtnbuilder.h"
#include "multires/vcontroller.h"
#include "multires/vortan.h"
#include "nginxserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 800, kHeight = 600;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

enum class Surface
{
    // Fine bumps of one size everywhere, a few triangles across each, their
    // slopes up to 45 degrees: every level coarser than the finest loses
    // them, and with them most of the shading.
    Bumpy,
    // Detail at several scales, rougher at the larger ones and gentler at
    // the finer, the finest about ten samples across and not everywhere: a
    // scanner's samples are finer than the surface detail they resolve, and
    // merging the scans smooths what is left at the sample spacing.
    ScanLike
};

const char* surfaceName(Surface s)
{
    return s == Surface::Bumpy ? "bumpy" : "scan-like";
}

// The height of the surface over (x, y) in [-1, 1]^2; k samples across.
float height(Surface surface, float x, float y, int k)
{
    const float rolling = 0.25f * std::sin(7 * x) * std::cos(5 * y);
    if (surface == Surface::Bumpy)
        return rolling + 0.004f * std::sin(float(k) * 0.35f * x) * std::sin(float(k) * 0.3f * y);
    // Octaves of wavelength 0.24 down to 0.03 (ten samples at 870,000
    // triangles), each turned differently, with slopes of 0.5 down to
    // 0.18; the two finest fade out over part of the surface.
    const float twoPi = 6.2831853f;
    const float mask = 0.5f + 0.5f * std::sin(3 * x + 1) * std::cos(2 * y);
    float detail = 0;
    const float wavelength[4] = {0.24f, 0.12f, 0.06f, 0.03f};
    const float slope[4] = {0.5f, 0.35f, 0.25f, 0.18f};
    for (int o = 0; o < 4; ++o) {
        const float turn = 0.7f * float(o) + 0.3f;
        const float c = std::cos(turn), s = std::sin(turn);
        const float f = twoPi / wavelength[o];
        const float a = slope[o] / f;
        const float u = c * x + s * y, v = -s * x + c * y;
        detail += (o >= 2 ? mask : 1.0f) * a * std::sin(f * u + float(o)) *
                  std::sin(0.8f * f * v + 2.0f * float(o));
    }
    return rolling + detail;
}

// A height field of about `triangles` triangles over [-1, 1]^2.
CMesh makeGrid(long triangles, Surface surface)
{
    const int k = int(std::ceil(std::sqrt(double(triangles) / 2)));
    CMesh m;
    m.vert.resize(size_t(k + 1) * size_t(k + 1));
    for (int j = 0; j <= k; ++j)
        for (int i = 0; i <= k; ++i) {
            CVertex& v = m.vert[size_t(j) * size_t(k + 1) + size_t(i)];
            const float x = -1 + 2.0f * float(i) / float(k), y = -1 + 2.0f * float(j) / float(k);
            v.p = {x, y, height(surface, x, y, k)};
            v.c = {255, 255, 255, 255};
        }
    m.face.reserve(size_t(2) * size_t(k) * size_t(k));
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < k; ++i) {
            const int a = j * (k + 1) + i, b = a + 1, c = a + k + 1, d = c + 1;
            CFace f;
            f.v = {a, b, d};
            m.face.push_back(f);
            f.v = {a, d, c};
            m.face.push_back(f);
        }
    m.updateCounts();
    return m;
}

bool writePly(const CMesh& m, const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray header = QStringLiteral("ply\nformat binary_little_endian 1.0\n"
                                             "element vertex %1\nproperty float x\nproperty float "
                                             "y\nproperty float z\n"
                                             "element face %2\nproperty list uchar int "
                                             "vertex_indices\nend_header\n")
                                  .arg(m.vert.size())
                                  .arg(m.face.size())
                                  .toLatin1();
    QByteArray body;
    body.reserve(qsizetype(m.vert.size() * 12 + m.face.size() * 13));
    for (const CVertex& v : m.vert)
        body.append(reinterpret_cast<const char*>(v.p.data()), 12);
    for (const CFace& face : m.face) {
        body.append(char(3));
        for (int k = 0; k < 3; ++k) {
            const int32_t i = face.v[size_t(k)];
            body.append(reinterpret_cast<const char*>(&i), 4);
        }
    }
    return f.write(header) == header.size() && f.write(body) == body.size();
}

enum class View
{
    Whole,
    Half,
    Close
};

const char* viewName(View v)
{
    return v == View::Whole ? "whole" : v == View::Half ? "half" : "close-up";
}

// The projection and modelview of a view, and the light.
void setView(View v)
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glMatrixMode(GL_PROJECTION);
    if (v == View::Close)
        glFrustum(-0.04, 0.04, -0.03, 0.03, 0.1, 20);
    else
        glFrustum(-0.4, 0.4, -0.3, 0.3, 1, 20);
    glMatrixMode(GL_MODELVIEW);
    const float light[4] = {0.3f, 0.5f, 1.0f, 0.0f};
    glLightfv(GL_LIGHT0, GL_POSITION, light);
    if (v == View::Whole) {
        glTranslatef(0, 0, -2.6f);
    } else if (v == View::Half) {
        glTranslatef(0, 0, -1.6f);
        glTranslatef(-0.4f, 0, 0);
    } else {
        glTranslatef(0, 0, -0.8f);
        glTranslatef(-0.3f, -0.2f, 0);
    }
    glRotatef(-30, 1, 0, 0);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_NORMALIZE);
    glEnable(GL_COLOR_MATERIAL);
    glColor4f(0.8f, 0.8f, 0.8f, 1);
    glClearColor(0, 0, 0, 1);
}

void frame(Model3D& model)
{
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    model.render();
    glFinish();
}

bool drewSomething(const QImage& image)
{
    return glsupport::countNot(image, qRgba(0, 0, 0, 255)) > kWidth * kHeight / 50;
}

// Mean absolute difference of the grey levels (0-255) of two pictures.
double meanGreyDifference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_Grayscale8);
    const QImage y = b.convertToFormat(QImage::Format_Grayscale8);
    double sum = 0;
    for (int r = 0; r < x.height(); ++r) {
        const uchar* p = x.constScanLine(r);
        const uchar* q = y.constScanLine(r);
        for (int c = 0; c < x.width(); ++c)
            sum += std::abs(int(p[c]) - int(q[c]));
    }
    return sum / (double(x.width()) * x.height());
}

// One streamed load of the vtn, drawn at a fixed target until the view is
// at it: its times and what it cost.
struct Streamed
{
    double firstFrame = -1, atTarget = -1;
    qint64 requestsToFirst = -1, requests = 0, bytes = 0;
    int patchesDrawn = 0;
    QImage picture;
};

bool stream(const QString& url, View view, float target, DelayProxy& proxy, QOpenGLContext* share,
            glsupport::RenderTarget& fb, Streamed& out, double timeoutS)
{
    setView(view);
    vor::VortanController controller;
    controller.shareContext(share);
    controller.setRamBudget(2000LL << 20);
    controller.setGpuBudget(2000LL << 20);
    controller.start();
    VortanModel3D model(&controller);
    model.setFixedTarget(target);
    // As vistrel-tool render: the first frame and the one at the target are
    // drawn, the passes in between are not (on a software renderer each
    // frame of a large model would take the processor from the decoding).
    model.setDrawOnlyAtTarget(true);
    proxy.resetCounts();
    const auto t0 = Clock::now();
    if (!model.load(url))
        return false;
    // A frame only when patches reached the GPU since the last one, as
    // vistrel-tool render draws: frames of a large model would otherwise
    // take the processor from the decoding.
    std::uint64_t drawnWith = 0;
    bool firstPass = true;
    Clock::time_point lastFrame = t0;
    while (seconds(t0, Clock::now()) < timeoutS) {
        QCoreApplication::processEvents();
        if (!model.vortan()->isLoaded()) {
            if (model.vortan()->failed())
                return false;
            QThread::usleep(200);
            continue;
        }
        // The count rises as a patch's upload begins, a moment before the
        // patch can be drawn: a frame every 50 ms as well, so that the last
        // patch is not missed.
        const std::uint64_t admitted = controller.gpuCache()->admitted();
        if (!firstPass && admitted == drawnWith && seconds(lastFrame, Clock::now()) < 0.05) {
            QThread::usleep(500);
            continue;
        }
        firstPass = false;
        drawnWith = admitted;
        lastFrame = Clock::now();
        frame(model);
        if (out.firstFrame < 0 && controller.renderer().primitives > 0) {
            out.firstFrame = seconds(t0, Clock::now());
            out.requestsToFirst = proxy.counts().requests;
        }
        if (model.atTargetError()) {
            out.atTarget = seconds(t0, Clock::now());
            const DelayProxy::Counts c = proxy.counts();
            out.requests = c.requests;
            out.bytes = c.bytesDown;
            out.patchesDrawn = controller.renderer().patchesDrawn;
            out.picture = fb.read();
            return true;
        }
    }
    return false;
}

// Download, import and first frame of the PLY.
double plyTime(const QString& url, glsupport::RenderTarget& fb, QImage* picture)
{
    setView(View::Whole);
    PolyModel3D model;
    bool ready = false, failed = false;
    QObject::connect(&model, &Model3D::readyToRender, [&] { ready = true; });
    QObject::connect(&model, &Model3D::error, [&] { failed = true; });
    const auto t0 = Clock::now();
    if (!model.load(url))
        return -1;
    while (!ready && !failed && seconds(t0, Clock::now()) < 600)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!ready)
        return -1;
    frame(model);
    const double t = seconds(t0, Clock::now());
    if (picture)
        *picture = fb.read();
    model.releaseGL();
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 2;
    long triangles = 871414;
    QString keep; // a folder that keeps the PLY and the vtn
    bool reuse = false, streamOnly = false;
    Surface surface = Surface::Bumpy;
    std::vector<int> delays = {0, 20};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--reuse") || !std::strcmp(argv[i], "--stream-only")) {
            (argv[i][2] == 'r' ? reuse : streamOnly) = true;
            continue;
        }
        if (i + 1 == argc)
            break;
        if (!std::strcmp(argv[i], "--surface"))
            surface = !std::strcmp(argv[++i], "scan-like") ? Surface::ScanLike : Surface::Bumpy;
        else if (!std::strcmp(argv[i], "--delay"))
            delays = {std::max(0, std::atoi(argv[++i]))};
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--triangles"))
            triangles = std::max(1000L, std::atol(argv[++i]));
        else if (!std::strcmp(argv[i], "--keep"))
            keep = QString::fromLocal8Bit(argv[++i]);
    }
    glsupport::prepareEnvironment();
    QGuiApplication app(argc, argv);
    glsupport::GlContext context;
    if (!context.ok()) {
        std::fprintf(stderr, "vtn_stream: no GL context: %s\n", qPrintable(context.error()));
        return 1;
    }
    QOpenGLContext* share = currentGlContext();
    glsupport::RenderTarget fb(kWidth, kHeight);
    if (!fb.complete()) {
        std::fprintf(stderr, "vtn_stream: no framebuffer\n");
        return 1;
    }
    fb.bind();

    QTemporaryDir temporary;
    const QDir dir(keep.isEmpty() ? temporary.path() : keep);
    const QString plyPath = dir.filePath("model.ply"), vtnPath = dir.filePath("model.vtn");
    if (reuse && !keep.isEmpty() && QFileInfo::exists(plyPath) && QFileInfo::exists(vtnPath)) {
        std::printf("mesh: reused from %s; PLY %.1f MB, vtn %.1f MB\n", qPrintable(keep),
                    QFileInfo(plyPath).size() / 1048576.0, QFileInfo(vtnPath).size() / 1048576.0);
    } else {
        const CMesh mesh = makeGrid(triangles, surface);
        if (!writePly(mesh, plyPath)) {
            std::fprintf(stderr, "vtn_stream: cannot write the PLY\n");
            return 1;
        }
        vtnbuild::Input input;
        std::string error;
        vtnbuild::Report report;
        vtnbuild::Options options;
        options.compress = true;
        const auto b0 = Clock::now();
        if (!vtnbuild::fromMesh(mesh, false, false, input, error) ||
            !vtnbuild::buildVtn(input, options, vtnPath.toStdString(), report)) {
            std::fprintf(stderr, "vtn_stream: cannot build the vtn: %s %s\n", error.c_str(),
                         report.error.c_str());
            return 1;
        }
        std::printf("mesh: %s surface, %zu triangles; PLY %.1f MB, vtn %.1f MB (%u patches, %u "
                    "levels, built "
                    "in %.1f s)\n",
                    surfaceName(surface), mesh.face.size(), QFileInfo(plyPath).size() / 1048576.0,
                    QFileInfo(vtnPath).size() / 1048576.0, report.patches, report.levels,
                    seconds(b0, Clock::now()));
    }
    const double vtnMB = double(QFileInfo(vtnPath).size()) / 1048576.0;

    NginxServer server;
    if (!server.start(dir.absolutePath())) {
        std::fprintf(stderr, "vtn_stream: nginx: %s\n", qPrintable(server.errorText()));
        return 1;
    }
    const double timeoutS = 600;
    QImage plyPicture, fullPicture;
    double plyFrame = 1e30, vtnFrame = 1e30;
    for (const int delay : delays) {
        DelayProxy proxy;
        DelayProxy::Options po;
        po.delayMs = delay;
        po.megabitsPerSecond = 100;
        if (!proxy.start(server.port(), po)) {
            std::fprintf(stderr, "vtn_stream: proxy: %s\n", qPrintable(proxy.errorText()));
            return 1;
        }
        std::printf("\n--- %d ms each way, 100 Mbit/s\n", delay);
        double ply = 1e30;
        for (int r = 0; r < runs; ++r) {
            const double t = plyTime(proxy.url("/model.ply"), fb, &plyPicture);
            if (t < 0) {
                std::fprintf(stderr, "vtn_stream: the PLY did not load\n");
                return 1;
            }
            ply = std::min(ply, t);
        }
        std::printf("PLY download + import + first frame: %.3f s\n", ply);
        for (const View v : {View::Whole, View::Close}) {
            Streamed best;
            for (int r = 0; r < runs; ++r) {
                Streamed s;
                if (!stream(proxy.url("/model.vtn"), v, 1.0f, proxy, share, fb, s, timeoutS)) {
                    std::fprintf(stderr, "vtn_stream: the vtn never reached its target\n");
                    return 1;
                }
                if (best.atTarget < 0 || s.atTarget < best.atTarget)
                    best = s;
            }
            std::printf("%s view: requests to the first frame %lld (target <= 2); first frame "
                        "%.3f s, ratio to PLY %.3f\n",
                        viewName(v), static_cast<long long>(best.requestsToFirst), best.firstFrame,
                        best.firstFrame / ply);
            std::printf("%s view: time to the 1-pixel still target %.3f s / PLY %.3f s: ratio "
                        "%.3f (target <= 0.5); %lld requests, %.2f MB, %d patches drawn\n",
                        viewName(v), best.atTarget, ply, best.atTarget / ply,
                        static_cast<long long>(best.requests), best.bytes / 1048576.0,
                        best.patchesDrawn);
        }
        Streamed full;
        for (int r = 0; r < runs; ++r) {
            Streamed s;
            if (!stream(proxy.url("/model.vtn"), View::Whole, 0.0f, proxy, share, fb, s,
                        timeoutS)) {
                std::fprintf(stderr, "vtn_stream: the vtn never reached full detail\n");
                return 1;
            }
            if (full.atTarget < 0 || s.atTarget < full.atTarget)
                full = s;
        }
        fullPicture = full.picture;
        std::printf("every patch drawn (full detail): %.3f s / PLY %.3f s: ratio %.3f (target <= "
                    "1.5)\n",
                    full.atTarget, ply, full.atTarget / ply);
        std::printf("requests for every patch: %lld for %.2f MB, %.2f per MB + 4 allowed: ratio "
                    "%.3f (target <= 1); %.2f MB read\n",
                    static_cast<long long>(full.requests), vtnMB, vtnMB + 4,
                    double(full.requests) / (vtnMB + 4), full.bytes / 1048576.0);
    }

    if (streamOnly)
        return 0;
    // Still target against full detail, three views (no proxy: the
    // pictures do not depend on the link); coarser targets for comparison.
    for (const View v : {View::Whole, View::Half, View::Close}) {
        DelayProxy direct;
        if (!direct.start(server.port(), DelayProxy::Options()))
            return 1;
        Streamed full;
        if (!stream(direct.url("/model.vtn"), v, 0.0f, direct, share, fb, full, timeoutS) ||
            !drewSomething(full.picture))
            return 1;
        for (const float target : {1.0f, 2.0f, 4.0f}) {
            Streamed still;
            if (!stream(direct.url("/model.vtn"), v, target, direct, share, fb, still, timeoutS) ||
                !drewSomething(still.picture)) {
                std::fprintf(stderr, "vtn_stream: a picture shows nothing\n");
                return 1;
            }
            if (qEnvironmentVariableIsSet("VTN_STREAM_PICTURES")) {
                const QString d = qEnvironmentVariable("VTN_STREAM_PICTURES");
                still.picture.save(d + QStringLiteral("/%1-%2px.png").arg(viewName(v)).arg(target));
                full.picture.save(d + QStringLiteral("/%1-full.png").arg(viewName(v)));
            }
            std::printf(
                "%s view, %g-pixel target against full detail: mean grey difference "
                "%.2f%s; %d against %d patches drawn\n",
                viewName(v), double(target), meanGreyDifference(still.picture, full.picture),
                target == 1.0f ? " (target <= 2)" : "", still.patchesDrawn, full.patchesDrawn);
        }
    }

    // Frame time at full detail against the polygon model.
    {
        setView(View::Whole);
        PolyModel3D poly;
        bool ready = false;
        QObject::connect(&poly, &Model3D::readyToRender, [&] { ready = true; });
        if (!poly.load(plyPath))
            return 1;
        while (!ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        for (int f = 0; f < 10; ++f) {
            const auto a = Clock::now();
            frame(poly);
            plyFrame = std::min(plyFrame, seconds(a, Clock::now()));
        }
        poly.releaseGL();
        vor::VortanController controller;
        controller.shareContext(share);
        controller.setRamBudget(2000LL << 20);
        controller.setGpuBudget(2000LL << 20);
        controller.start();
        VortanModel3D model(&controller);
        model.setFixedTarget(0);
        if (!model.load(vtnPath))
            return 1;
        while (!model.atTargetError()) {
            QCoreApplication::processEvents();
            if (model.vortan()->isLoaded())
                frame(model);
        }
        for (int f = 0; f < 10; ++f) {
            const auto a = Clock::now();
            frame(model);
            vtnFrame = std::min(vtnFrame, seconds(a, Clock::now()));
        }
    }
    std::printf("\nframe at full detail: vtn %.2f ms, polygon model %.2f ms: ratio %.3f "
                "(target <= 1.25)\n",
                1000 * vtnFrame, 1000 * plyFrame, vtnFrame / plyFrame);
    (void)plyPicture;
    (void)fullPicture;
    return 0;
}
