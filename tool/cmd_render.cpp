// vistrel-tool render: draws a dataset off-screen through the viewer's own
// scene document (no bars, no overlay) and writes a PNG. With --shot K the
// picture is taken through shot K's own camera (its view matrix, its frustum
// from the photo's intrinsics, by default its pixel size), so that it lines
// up pixel for pixel with the photo; the photo is then active and fully
// faded in unless --no-photo. Without --shot: the dataset's start pose with
// the viewer's field of view. --active K projects photo K instead, at full
// opacity, seen from the start pose or through --shot J: the way to look at a
// projection from the side. --occlusion off lets the photo paint surfaces its
// camera could not see, as the viewer does with "Hide occluded surfaces" off.
// A streamed (vtn) model is drawn at the viewer's still target (the "Detail
// when still" option) or at --target-error PX (0: full detail), and the
// picture is taken as soon as the view shows it at that target, every patch
// it needs on the GPU (the frames in between are not drawn: they would take
// the processor from the decoding). --timings writes to stderr how long the model took to
// its first frame and to the target, with the requests and bytes it read and
// the patches the picture draws.
#include "command.h"
#include "models/model3d.h"
#include "scene/document.h"
#include "scene/imagecollection.h"
#include "scene/settings.h"

#include <GL/glew.h>

#include "gl/glcontext.h"
#include "io/networksource.h"
#include "models/vortanmodel3d.h"
#include "multires/vcontroller.h"
#include "photos/caches.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const char* renderUsage = "render <dataset> [--shot J] [--active K] [--collection A|B] "
                          "[--no-photo] [--occlusion on|off] [--size WxH] [--refine-timeout S] "
                          "[--target-error PX] [--timings] -o out.png";

struct Options
{
    QString dataset;
    int shot = -1;
    int active = -1;
    int collection = 0;
    bool occlusion = Settings().hideOccluded;
    bool noPhoto = false;
    int width = 0, height = 0;
    int refineSeconds = 300;
    float targetError = -1; // -1: the viewer's still target
    bool timings = false;
    QString output;
};

int usage(const char* why)
{
    std::fprintf(stderr, "vistrel-tool render: %s\nusage: vistrel-tool %s\n", why, renderUsage);
    return toolUsageError;
}

// Returns 0 when the arguments read, else the usage error status.
int parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(a, "--shot") && hasValue) {
            bool ok = false;
            o.shot = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            if (!ok || o.shot < 0)
                return usage("--shot takes a shot number (0 or more)");
        } else if (!std::strcmp(a, "--active") && hasValue) {
            bool ok = false;
            o.active = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            if (!ok || o.active < 0)
                return usage("--active takes a shot number (0 or more)");
        } else if (!std::strcmp(a, "--occlusion") && hasValue) {
            const QString v = QString::fromLocal8Bit(argv[++i]);
            if (v == QLatin1String("on"))
                o.occlusion = true;
            else if (v == QLatin1String("off"))
                o.occlusion = false;
            else
                return usage("--occlusion takes on or off");
        } else if (!std::strcmp(a, "--collection") && hasValue) {
            const QString c = QString::fromLocal8Bit(argv[++i]);
            if (c == QLatin1String("A"))
                o.collection = 0;
            else if (c == QLatin1String("B"))
                o.collection = 1;
            else
                return usage("--collection takes A or B");
        } else if (!std::strcmp(a, "--no-photo")) {
            o.noPhoto = true;
        } else if (!std::strcmp(a, "--size") && hasValue) {
            const QRegularExpressionMatch m =
                QRegularExpression(QStringLiteral("^(\\d{1,5})x(\\d{1,5})$"))
                    .match(QString::fromLocal8Bit(argv[++i]));
            if (!m.hasMatch())
                return usage("--size takes WxH");
            o.width = m.captured(1).toInt();
            o.height = m.captured(2).toInt();
            if (o.width < 1 || o.height < 1 || o.width > 16384 || o.height > 16384)
                return usage("--size must be between 1x1 and 16384x16384");
        } else if (!std::strcmp(a, "--refine-timeout") && hasValue) {
            bool ok = false;
            o.refineSeconds = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            if (!ok || o.refineSeconds < 1)
                return usage("--refine-timeout takes a number of seconds (1 or more)");
        } else if (!std::strcmp(a, "--target-error") && hasValue) {
            bool ok = false;
            o.targetError = QString::fromLocal8Bit(argv[++i]).toFloat(&ok);
            if (!ok || !(o.targetError >= 0) || o.targetError > 1000)
                return usage("--target-error takes a number of pixels (0 for full detail)");
        } else if (!std::strcmp(a, "--timings")) {
            o.timings = true;
        } else if (!std::strcmp(a, "-o") && hasValue) {
            o.output = QString::fromLocal8Bit(argv[++i]);
        } else if (a[0] == '-' || !o.dataset.isEmpty()) {
            return usage("unknown or incomplete argument");
        } else {
            o.dataset = QString::fromLocal8Bit(a);
        }
    }
    if (o.dataset.isEmpty() || o.output.isEmpty())
        return usage("a dataset and -o out.png are needed");
    if (o.noPhoto && o.active >= 0)
        return usage("--active and --no-photo exclude each other");
    return 0;
}

// An RGBA8 colour and depth framebuffer of its own.
class Target
{
public:
    Target(int w, int h) : _w(w), _h(h)
    {
        glGenFramebuffers(1, &_fbo);
        glGenRenderbuffers(1, &_colour);
        glGenRenderbuffers(1, &_depth);
        glBindRenderbuffer(GL_RENDERBUFFER, _colour);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
        glBindRenderbuffer(GL_RENDERBUFFER, _depth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, _colour);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, _depth);
        _complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    }
    ~Target()
    {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &_fbo);
        glDeleteRenderbuffers(1, &_colour);
        glDeleteRenderbuffers(1, &_depth);
    }
    bool complete() const { return _complete; }
    QImage read() const
    {
        QImage image(_w, _h, QImage::Format_RGBA8888);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, _w, _h, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
        // GL rows go bottom-up; the frame is opaque whatever alpha says.
        return image.mirrored().convertToFormat(QImage::Format_RGB888);
    }

private:
    int _w, _h;
    GLuint _fbo = 0, _colour = 0, _depth = 0;
    bool _complete = false;
};

// What --timings reports, in seconds from the start of the dataset's load.
struct Timings
{
    double firstFrame = -1;
    double atTarget = -1;
};

// Draws the picture: a model loaded whole once; a streamed model frame after
// frame at `target` pixels until the view shows it at that target (or at
// full detail). False if that takes longer than the time allowed.
bool refine(Document& doc, int seconds, float target, const QElapsedTimer& clock, Timings& t)
{
    auto* model = qobject_cast<VortanModel3D*>(doc.model());
    if (!model) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        doc.render();
        return true;
    }
    model->setFixedTarget(target);
    // Only the first frame and the one at the target are drawn; the passes
    // in between still ask for what the view needs.
    model->setDrawOnlyAtTarget(true);
    const vor::GpuCache* gpu = model->controller()->gpuCache();
    QElapsedTimer total;
    total.start();
    // A frame only when patches reached the GPU since the last one (nothing
    // else changes what the view can show), and no sooner after the last
    // than that one took: frames of a large model would otherwise take the
    // processor the decoding needs.
    std::uint64_t drawnWith = 0;
    bool first = true;
    QElapsedTimer sinceFrame;
    qint64 frameCost = 0;
    for (;;) {
        const std::uint64_t admitted = gpu->admitted();
        // The count rises as a patch's upload begins, a moment before the
        // patch can be drawn: a frame every 50 ms as well (those before the
        // target draw nothing), so that the last patch is not missed.
        if (first || (admitted != drawnWith && sinceFrame.elapsed() >= frameCost) ||
            sinceFrame.elapsed() >= std::max<qint64>(50, frameCost)) {
            first = false;
            drawnWith = admitted;
            sinceFrame.start();
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            doc.render();
            glFinish();
            frameCost = sinceFrame.elapsed();
            sinceFrame.start();
            if (t.firstFrame < 0 && model->controller()->renderer().primitives > 0)
                t.firstFrame = double(clock.nsecsElapsed()) * 1e-9;
            if (model->atTargetError()) {
                t.atTarget = double(clock.nsecsElapsed()) * 1e-9;
                return true;
            }
        }
        if (total.elapsed() >= qint64(seconds) * 1000)
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
}

void printTimings(Document& doc, float target, const Timings& t)
{
    auto* model = qobject_cast<VortanModel3D*>(doc.model());
    if (!model) {
        std::fprintf(stderr, "timings: the model is not streamed\n");
        return;
    }
    vor::VortanController* c = model->controller();
    const io::Loader& reads = c->network()->loader();
    std::fprintf(stderr,
                 "timings: first frame %.3f s, at target %.3f s (%.2f px), requests %lld, "
                 "bytes %lld, patches drawn %d of %zu, triangles %d\n",
                 t.firstFrame, t.atTarget, double(target),
                 static_cast<long long>(reads.transfersStarted()),
                 static_cast<long long>(reads.bytesDelivered()), c->renderer().patchesDrawn,
                 model->vortan()->patches.size(), c->renderer().primitives);
}

int render(int argc, char** argv)
{
    Options o;
    if (const int status = parse(argc, argv, o))
        return status;

    OffscreenContext gl;
    if (!gl.create() || !gl.makeCurrent()) {
        std::fprintf(stderr, "vistrel-tool render: no OpenGL context (is there a display?)\n");
        return 1;
    }
    glewExperimental = GL_TRUE;
    if (glewInit() != GLEW_OK || !glGenFramebuffers) {
        std::fprintf(stderr, "vistrel-tool render: OpenGL entry points not found\n");
        return 1;
    }
    glGetError(); // GLEW may leave one behind

    int status = 0;
    {
        Document doc;
        // The photo is loaded here, at once, instead of streamed.
        doc.setStreaming(false);
        doc.initGL(o.width > 0 ? o.width : 1024, o.height > 0 ? o.height : 768, nullptr);

        QElapsedTimer clock;
        clock.start();
        QEventLoop loop;
        bool loaded = false;
        QString failure;
        QObject::connect(&doc, &Document::loaded, &loop, [&] {
            loaded = true;
            loop.quit();
        });
        QObject::connect(&doc, &Document::error, &loop, [&](QString title, QString body) {
            failure = title + QStringLiteral(": ") + body;
            loop.quit();
        });
        doc.open(o.dataset);
        if (!loaded && failure.isEmpty())
            loop.exec();
        if (!loaded) {
            std::fprintf(
                stderr, "vistrel-tool render: %s\n",
                qPrintable(failure.isEmpty() ? QStringLiteral("dataset did not load") : failure));
            doc.releaseGL();
            return 1;
        }

        int w = o.width > 0 ? o.width : 1024, h = o.height > 0 ? o.height : 768;
        ImageToken* photo = nullptr;
        ImageCollection* c = doc.collection(o.collection);
        auto projectable = [&](int id) {
            if (c && id < c->count() && c->isProjectable(id))
                return true;
            std::fprintf(stderr, "vistrel-tool render: collection %c has no projectable shot %d\n",
                         o.collection ? 'B' : 'A', id);
            return false;
        };
        if ((o.shot >= 0 && !projectable(o.shot)) || (o.active >= 0 && !projectable(o.active))) {
            doc.releaseGL();
            return 1;
        }
        if (o.shot >= 0) {
            const TarnelCamera& cam = c->camera(o.shot);
            if (o.width == 0) {
                w = cam.ViewportPx[0];
                h = cam.ViewportPx[1];
            }
            doc.navigation().start(c->viewpoint(o.shot));
            doc.setViewCamera(cam);
        }
        // Through a shot's camera its own photo by default; --active names
        // another one (or one seen from the start pose).
        const int active = o.active >= 0 ? o.active : (o.noPhoto ? -1 : o.shot);
        if (active >= 0) {
            c->setActive(active);
            photo = c->hiRes(active);
            if (!photo->loadRam() || !photo->loadGpu()) {
                std::fprintf(stderr, "vistrel-tool render: cannot load the photo %s\n",
                             qPrintable(photo->format->lastError()));
                doc.releaseGL();
                return 1;
            }
            // Fully shown wherever the picture is taken from.
            doc.setPhotoOpacity(1.f);
            // The document projects the photo of the current collection.
            doc.setCurrentCollection(o.collection);
        }
        Settings::instance().hideOccluded = o.occlusion;
        doc.resizeGL(w, h);
        {
            Target target(w, h);
            if (!target.complete()) {
                std::fprintf(stderr, "vistrel-tool render: cannot make a %dx%d framebuffer\n", w,
                             h);
                status = 1;
            } else {
                const Settings& s = Settings::instance();
                glViewport(0, 0, w, h);
                glClearColor(s.backgroundColor[0], s.backgroundColor[1], s.backgroundColor[2],
                             s.backgroundColor[3]);
                glClearDepth(1.0);
                const float targetError = o.targetError >= 0 ? o.targetError : float(s.stillDetail);
                Timings timings;
                if (!refine(doc, o.refineSeconds, targetError, clock, timings))
                    std::fprintf(stderr,
                                 "vistrel-tool render: the model did not reach its target "
                                 "error within %d s; the picture shows it coarser\n",
                                 o.refineSeconds);
                if (o.timings)
                    printTimings(doc, targetError, timings);
                glFinish();
                const QImage image = target.read();
                if (glGetError() != GL_NO_ERROR || !image.save(o.output, "PNG")) {
                    std::fprintf(stderr, "vistrel-tool render: cannot write %s\n",
                                 qPrintable(o.output));
                    status = 1;
                }
            }
        }
        if (photo) {
            photo->dropGpu();
            photo->dropRam();
        }
        doc.releaseGL();
    }
    return status;
}

const ToolCommand command("render", renderUsage, render, false, true);

} // namespace
