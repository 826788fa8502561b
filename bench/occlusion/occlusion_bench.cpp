// Times the scene document's frame with the active photo kept off occluded
// surfaces against the same frames with that setting off (the baseline, in
// the same process), while the viewer flies around near the active shot of
// the demo; and the time of one depth pass against one ordinary frame.
//
//   bench_occlusion [dataset] [shot] [rounds]
//
// Prints best-of-rounds means and the ratios; exits 1 when a measurement
// could not be taken (no frame, a GL error).
#include <GL/glew.h>

#include "glcontext.h"
#include "glsupport.h"
#include "photos/caches.h"
#include "scene/document.h"
#include "scene/imagecollection.h"
#include "scene/settings.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const int framesPerRound = 60;

// Mean milliseconds per frame over one flight of framesPerRound frames
// around the shot's viewpoint (a small circle, looking the shot's way).
double flight(Document& doc, glsupport::RenderTarget& target, const Avatar& viewpoint,
              bool newMapEachFrame)
{
    target.bind();
    glFinish();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < framesPerRound; ++i) {
        Avatar a = viewpoint;
        const float phase = float(i) / framesPerRound * 6.2831853f;
        a.pos[0] += 0.5f * std::cos(phase);
        a.pos[1] += 0.2f * std::sin(2 * phase);
        a.pos[2] += 0.5f * std::sin(phase);
        doc.navigation().start(a);
        if (newMapEachFrame)
            doc.invalidateOcclusionMap();
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        doc.render();
    }
    glFinish();
    return double(clock.nsecsElapsed()) / 1e6 / framesPerRound;
}

} // namespace

int main(int argc, char** argv)
{
    QStandardPaths::setTestModeEnabled(true);
    glsupport::prepareEnvironment();
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString dataset = args.size() > 1 ? args.at(1) : QStringLiteral(VISTREL_DEMO_INDEX);
    const int shot = args.size() > 2 ? args.at(2).toInt() : 0;
    const int rounds = args.size() > 3 ? std::max(1, args.at(3).toInt()) : 5;

    glsupport::GlContext context;
    if (!context.ok()) {
        std::fprintf(stderr, "bench_occlusion: %s\n", qPrintable(context.error()));
        return 1;
    }
    int status = 0;
    {
        Document doc;
        doc.setStreaming(false);
        doc.initGL(1024, 768, nullptr);
        QEventLoop loop;
        bool loaded = false;
        QObject::connect(&doc, &Document::loaded, &loop, [&] {
            loaded = true;
            loop.quit();
        });
        QObject::connect(&doc, &Document::error, &loop, &QEventLoop::quit);
        doc.open(dataset);
        if (!loaded)
            loop.exec();
        ImageCollection* c = doc.collection(0);
        if (!loaded || !c || !c->isProjectable(shot)) {
            std::fprintf(stderr, "bench_occlusion: %s did not load or has no shot %d\n",
                         qPrintable(dataset), shot);
            doc.releaseGL();
            return 1;
        }
        ImageToken* photo = c->hiRes(shot);
        if (!photo->loadRam() || !photo->loadGpu()) {
            std::fprintf(stderr, "bench_occlusion: cannot load the photo\n");
            doc.releaseGL();
            return 1;
        }
        doc.setCurrentCollection(0);
        c->setActive(shot);
        glsupport::RenderTarget target(1024, 768);
        const Avatar viewpoint = c->viewpoint(shot);

        // Warm-up: programs built, buffers uploaded, the map drawn.
        Settings::instance().hideOccluded = true;
        flight(doc, target, viewpoint, false);
        Settings::instance().hideOccluded = false;
        flight(doc, target, viewpoint, false);

        double off = 1e30, on = 1e30, everyFrame = 1e30;
        for (int r = 0; r < rounds; ++r) {
            Settings::instance().hideOccluded = false;
            off = std::min(off, flight(doc, target, viewpoint, false));
            Settings::instance().hideOccluded = true;
            on = std::min(on, flight(doc, target, viewpoint, false));
            everyFrame = std::min(everyFrame, flight(doc, target, viewpoint, true));
        }
        const int passes = doc.occlusionPasses();
        if (glGetError() != GL_NO_ERROR || doc.occlusionTexture() == 0 ||
            passes < rounds * framesPerRound) {
            std::fprintf(stderr, "bench_occlusion: the frames were not drawn as expected\n");
            status = 1;
        }
        const double pass = std::max(everyFrame - on, 0.0);
        std::printf("dataset %s, shot %d, %dx%d map, best of %d rounds of %d frames\n",
                    qPrintable(dataset), shot, doc.occlusionWidth(), doc.occlusionHeight(), rounds,
                    framesPerRound);
        std::printf("frame, hide occluded off (baseline): %8.3f ms\n", off);
        std::printf("frame, hide occluded on:             %8.3f ms  ratio %.3f (target <= 1.1)\n",
                    on, on / off);
        std::printf("frame with a new depth pass:         %8.3f ms\n", everyFrame);
        std::printf("one depth pass:                      %8.3f ms  ratio to a frame %.3f\n", pass,
                    pass / on);
        photo->dropGpu();
        photo->dropRam();
        doc.releaseGL();
    }
    return status;
}
