// Streaming a 2-million-triangle model against downloading it whole, over
// nginx on 127.0.0.1, drawn in an 800 x 600 view of the whole model:
//  - time to the first frame: vtn (index, root patches, draw) against PLY
//    (download, import, upload, draw);
//  - time to full detail: every patch of the vtn on the GPU and drawn,
//    against the same PLY path;
//  - bytes fetched for a view that shows a tenth of the model, refined to
//    the viewer's target error, against the vtn file's size;
//  - frame time of the vtn model at full detail against the polygon model.
// Best of N runs for each (fresh caches and a fresh model every run). Checks
// that both models draw and that the full-detail pictures agree.
//
// Usage: vtn_stream [--runs N] [--triangles N]
#include <GL/glew.h>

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
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 800, kHeight = 600;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

CMesh makeGrid(long triangles)
{
    const int k = int(std::ceil(std::sqrt(double(triangles) / 2)));
    CMesh m;
    m.vert.resize(size_t(k + 1) * size_t(k + 1));
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> noise(0, 40);
    for (int j = 0; j <= k; ++j)
        for (int i = 0; i <= k; ++i) {
            CVertex& v = m.vert[size_t(j) * size_t(k + 1) + size_t(i)];
            const float x = -1 + 2.0f * float(i) / float(k), y = -1 + 2.0f * float(j) / float(k);
            v.p = {x, y, 0.25f * std::sin(7 * x) * std::cos(5 * y)};
            v.c = {uint8_t(128 + 100 * std::sin(3 * x) + noise(rng) - 20),
                   uint8_t(128 + 100 * std::cos(4 * y) + noise(rng) - 20),
                   uint8_t(160 + noise(rng)), 255};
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
                                             "y\nproperty float z\nproperty uchar red\nproperty "
                                             "uchar green\nproperty uchar blue\n"
                                             "element face %2\nproperty list uchar int "
                                             "vertex_indices\nend_header\n")
                                  .arg(m.vert.size())
                                  .arg(m.face.size())
                                  .toLatin1();
    QByteArray body;
    body.reserve(qsizetype(m.vert.size() * 15 + m.face.size() * 13));
    for (const CVertex& v : m.vert) {
        body.append(reinterpret_cast<const char*>(v.p.data()), 12);
        body.append(reinterpret_cast<const char*>(v.c.data()), 3);
    }
    for (const CFace& face : m.face) {
        body.append(char(3));
        for (int k = 0; k < 3; ++k) {
            const int32_t i = face.v[size_t(k)];
            body.append(reinterpret_cast<const char*>(&i), 4);
        }
    }
    return f.write(header) == header.size() && f.write(body) == body.size();
}

class Bench
{
public:
    Bench(glsupport::RenderTarget& target) : _target(target) {}

    void view(bool tenth)
    {
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        if (tenth) {
            // Straight down on one quarter, close: the view's footprint at
            // distance d is 0.27 d^2 of the surface's 4, about a tenth at
            // d = 1.2 (a near plane at 0.5 keeps the crests).
            glMatrixMode(GL_PROJECTION);
            glFrustum(-0.15, 0.15, -0.1125, 0.1125, 0.5, 20);
            glMatrixMode(GL_MODELVIEW);
            glTranslatef(0, 0, -1.2f);
            glTranslatef(-0.5f, -0.5f, 0);
        } else {
            glMatrixMode(GL_PROJECTION);
            glFrustum(-0.4, 0.4, -0.3, 0.3, 1, 20);
            glMatrixMode(GL_MODELVIEW);
            glTranslatef(0, 0, -2.6f);
            glRotatef(-30, 1, 0, 0);
        }
        glEnable(GL_DEPTH_TEST);
        glClearColor(0, 0, 0, 1);
    }

    void frame(Model3D& model)
    {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        model.render();
        glFinish();
    }

    QImage picture() { return _target.read(); }

private:
    glsupport::RenderTarget& _target;
};

// The share of the mesh's vertices (a sample) inside the current view.
double shareInView(const CMesh& m)
{
    double p[16], mv[16];
    glGetDoublev(GL_PROJECTION_MATRIX, p);
    glGetDoublev(GL_MODELVIEW_MATRIX, mv);
    long inside = 0, total = 0;
    for (size_t i = 0; i < m.vert.size(); i += 7) {
        const auto& v = m.vert[i].p;
        double e[4], c[4];
        for (int r = 0; r < 4; ++r)
            e[r] = mv[r] * v[0] + mv[4 + r] * v[1] + mv[8 + r] * v[2] + mv[12 + r];
        for (int r = 0; r < 4; ++r)
            c[r] = p[r] * e[0] + p[4 + r] * e[1] + p[8 + r] * e[2] + p[12 + r] * e[3];
        ++total;
        inside +=
            c[3] > 0 && std::abs(c[0]) <= c[3] && std::abs(c[1]) <= c[3] && std::abs(c[2]) <= c[3];
    }
    return total ? double(inside) / double(total) : 0;
}

bool drewSomething(const QImage& image)
{
    return glsupport::countNot(image, qRgba(0, 0, 0, 255)) > kWidth * kHeight / 50;
}

uint64_t rangeBytes(const QString& log)
{
    uint64_t total = 0;
    const QRegularExpression re(QStringLiteral("bytes=(\\d+)-(\\d+) 206"));
    auto it = re.globalMatch(log);
    while (it.hasNext()) {
        const auto m = it.next();
        total += m.captured(2).toULongLong() - m.captured(1).toULongLong() + 1;
    }
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    long triangles = 2000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--triangles"))
            triangles = std::max(1000L, std::atol(argv[i + 1]));
    }
    glsupport::prepareEnvironment();
    QGuiApplication app(argc, argv);
    glsupport::GlContext context;
    if (!context.ok()) {
        std::fprintf(stderr, "vtn_stream: no GL context: %s\n", qPrintable(context.error()));
        return 1;
    }
    QOpenGLContext* share = currentGlContext();
    glsupport::RenderTarget target(kWidth, kHeight);
    if (!target.complete()) {
        std::fprintf(stderr, "vtn_stream: no framebuffer\n");
        return 1;
    }
    target.bind();

    QTemporaryDir dir;
    const CMesh mesh = makeGrid(triangles);
    const QString plyPath = dir.filePath("model.ply"), vtnPath = dir.filePath("model.vtn");
    if (!writePly(mesh, plyPath)) {
        std::fprintf(stderr, "vtn_stream: cannot write the PLY\n");
        return 1;
    }
    {
        vtnbuild::Input input;
        std::string error;
        vtnbuild::Report report;
        vtnbuild::Options options;
        options.compress = true;
        if (!vtnbuild::fromMesh(mesh, false, true, input, error) ||
            !vtnbuild::buildVtn(input, options, vtnPath.toStdString(), report)) {
            std::fprintf(stderr, "vtn_stream: cannot build the vtn: %s %s\n", error.c_str(),
                         report.error.c_str());
            return 1;
        }
        std::printf("mesh: %zu triangles; PLY %.1f MB, vtn %.1f MB (%u patches, %u levels)\n",
                    mesh.face.size(), QFileInfo(plyPath).size() / 1048576.0,
                    QFileInfo(vtnPath).size() / 1048576.0, report.patches, report.levels);
    }
    const double vtnSize = double(QFileInfo(vtnPath).size());

    NginxOptions nginxOptions;
    nginxOptions.logRanges = true;
    NginxServer server;
    if (!server.start(dir.path(), nginxOptions)) {
        std::fprintf(stderr, "vtn_stream: nginx: %s\n", qPrintable(server.errorText()));
        return 1;
    }
    Bench bench(target);
    const int timeoutS = 600;

    // --- PLY: download, import, first frame.
    double plyBest = 1e30;
    QImage plyPicture;
    double plyFrame = 1e30;
    for (int r = 0; r < runs; ++r) {
        bench.view(false);
        PolyModel3D model;
        bool ready = false, failed = false;
        QObject::connect(&model, &Model3D::readyToRender, [&] { ready = true; });
        QObject::connect(&model, &Model3D::error, [&] { failed = true; });
        const auto t0 = Clock::now();
        if (!model.load(server.url("/model.ply")))
            return 1;
        while (!ready && !failed && seconds(t0, Clock::now()) < timeoutS)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!ready) {
            std::fprintf(stderr, "vtn_stream: the PLY did not load\n");
            return 1;
        }
        bench.frame(model);
        plyBest = std::min(plyBest, seconds(t0, Clock::now()));
        plyPicture = bench.picture();
        for (int f = 0; f < 10; ++f) {
            const auto a = Clock::now();
            bench.frame(model);
            plyFrame = std::min(plyFrame, seconds(a, Clock::now()));
        }
        model.releaseGL();
    }
    if (!drewSomething(plyPicture)) {
        std::fprintf(stderr, "vtn_stream: the polygon model drew nothing\n");
        return 1;
    }

    // --- vtn: first frame, full detail, frame time at full detail.
    double firstBest = 1e30, fullBest = 1e30, vtnFrame = 1e30;
    QImage vtnPicture;
    for (int r = 0; r < runs; ++r) {
        bench.view(false);
        vor::VortanController controller;
        controller.shareContext(share);
        controller.setRamBudget(2000LL << 20);
        controller.setGpuBudget(2000LL << 20);
        controller.start();
        controller.renderer().targetError = 0; // full detail: every patch
        VortanModel3D model(&controller);
        const auto t0 = Clock::now();
        if (!model.load(server.url("/model.vtn")))
            return 1;
        double first = -1;
        while (seconds(t0, Clock::now()) < timeoutS) {
            QCoreApplication::processEvents();
            if (!model.vortan()->isLoaded()) {
                if (model.vortan()->failed())
                    return 1;
                QThread::usleep(200);
                continue;
            }
            bench.frame(model);
            if (first < 0 && controller.renderer().primitives > 0)
                first = seconds(t0, Clock::now());
            if (model.atTargetError())
                break;
        }
        if (!model.atTargetError()) {
            std::fprintf(stderr, "vtn_stream: the vtn never reached full detail\n");
            return 1;
        }
        firstBest = std::min(firstBest, first);
        fullBest = std::min(fullBest, seconds(t0, Clock::now()));
        vtnPicture = bench.picture();
        for (int f = 0; f < 10; ++f) {
            const auto a = Clock::now();
            bench.frame(model);
            vtnFrame = std::min(vtnFrame, seconds(a, Clock::now()));
        }
    }
    const glsupport::ImageDifference d = glsupport::compareImages(vtnPicture, plyPicture, 8);
    std::printf("full-detail pictures: %ld of %d pixels differ by more than 8 (largest %d)\n",
                d.pixelsOver, kWidth * kHeight, d.maxChannel);
    if (!drewSomething(vtnPicture) || d.pixelsOver > kWidth * kHeight / 50) {
        std::fprintf(stderr, "vtn_stream: the full-detail pictures differ\n");
        return 1;
    }

    // --- the viewer's way: target 4 pixels, a frame whenever the chain
    // reports new data (as the document redraws on updated()).
    double viewerBest = 1e30;
    for (int r = 0; r < runs; ++r) {
        bench.view(false);
        vor::VortanController controller;
        controller.shareContext(share);
        controller.setRamBudget(2000LL << 20);
        controller.setGpuBudget(2000LL << 20);
        controller.start();
        bool update = true;
        QObject::connect(&controller, &vor::VortanController::updated, [&] { update = true; });
        VortanModel3D model(&controller);
        const auto t0 = Clock::now();
        if (!model.load(server.url("/model.vtn")))
            return 1;
        while (seconds(t0, Clock::now()) < timeoutS) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (!model.vortan()->isLoaded() || !update) {
                QThread::usleep(500);
                continue;
            }
            update = false;
            bench.frame(model);
            if (model.atTargetError())
                break;
        }
        if (!model.atTargetError()) {
            std::fprintf(stderr, "vtn_stream: the vtn never reached its target error\n");
            return 1;
        }
        viewerBest = std::min(viewerBest, seconds(t0, Clock::now()));
    }

    // --- bytes for a tenth of the model at the viewer's target error, with
    // the prioritizer's usual allowance of 200 nodes below its target, and
    // with 20 (how much of the fetch is that look-ahead).
    uint64_t tenthBytes = 0, tenthBytesSmall = 0;
    double tenthCovered = 0, tenthShare = 0;
    for (uint32_t extra : {200u, 20u}) {
        bench.view(true);
        tenthShare = shareInView(mesh);
        const QString before = server.accessLog();
        vor::VortanController controller;
        controller.shareContext(share);
        controller.setRamBudget(2000LL << 20);
        controller.setGpuBudget(2000LL << 20);
        controller.prioritizer().extraNodes = extra;
        controller.start();
        VortanModel3D model(&controller);
        if (!model.load(server.url("/model.vtn")) || !model.vortan()->waitForIndex())
            return 1;
        const auto t0 = Clock::now();
        auto quiet = Clock::now();
        uint64_t reads = controller.ramCache()->reads();
        while (seconds(t0, Clock::now()) < timeoutS) {
            QCoreApplication::processEvents();
            bench.frame(model);
            if (controller.ramCache()->reads() != reads) {
                reads = controller.ramCache()->reads();
                quiet = Clock::now();
            }
            if (model.atTargetError() && seconds(quiet, Clock::now()) > 1)
                break;
        }
        const QImage picture = bench.picture();
        tenthCovered =
            double(glsupport::countNot(picture, qRgba(0, 0, 0, 255))) / (kWidth * kHeight);
        QThread::msleep(200); // the log is written when a transfer ends
        (extra == 200 ? tenthBytes : tenthBytesSmall) =
            rangeBytes(server.accessLog().mid(before.size()));
    }

    std::printf("time to first frame: vtn %.3f s, PLY download+import %.3f s: ratio %.3f "
                "(target <= 0.1)\n",
                firstBest, plyBest, firstBest / plyBest);
    std::printf("time to full detail (the viewer's 4-pixel target, frames on updates): vtn "
                "%.3f s, PLY %.3f s: ratio %.3f (target <= 1.5)\n",
                viewerBest, plyBest, viewerBest / plyBest);
    std::printf("time to every patch drawn (target 0, frames back to back): vtn %.3f s, PLY "
                "%.3f s: ratio %.3f\n",
                fullBest, plyBest, fullBest / plyBest);
    std::printf("bytes for a view of %.1f%% of the model (%.0f%% of the view covered): %.2f MB "
                "of %.2f MB: ratio %.3f (target <= 0.3)\n",
                100 * tenthShare, 100 * tenthCovered, tenthBytes / 1048576.0, vtnSize / 1048576.0,
                double(tenthBytes) / vtnSize);
    std::printf("  the same with 20 nodes of look-ahead below the target instead of 200: %.2f MB: "
                "ratio %.3f\n",
                tenthBytesSmall / 1048576.0, double(tenthBytesSmall) / vtnSize);
    std::printf("frame at full detail: vtn %.2f ms, polygon model %.2f ms: ratio %.3f "
                "(target <= 1.25)\n",
                1000 * vtnFrame, 1000 * plyFrame, vtnFrame / plyFrame);
    return 0;
}
