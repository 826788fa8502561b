// A dataset made by vistrel-tool import from a COLMAP reconstruction and a
// dense mesh opens in the viewer: above two million triangles the import
// builds a multiresolution model, and the real main window streams its
// patches to the GPU and draws it, with no error or warning.
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "gridply.h"
#include "models/vortanmodel3d.h"
#include "multires/vcontroller.h"
#include "scene/document.h"
#include "scene/settings.h"
#include "toolrun.h"
#include "viewerdocument.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

const QString kFixture = QStringLiteral(VISTREL_SFM_DATA "/colmap_demo/sparse_bin");
const QString kPhotos = QStringLiteral(VISTREL_DEMO_DIR "/photos");

// Runs the event loop for up to ms milliseconds, until done() holds.
bool spinUntil(int ms, const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QTest::qWait(20);
    return done();
}

// Pixels of the middle third of the picture (clear of the thumbnail bars)
// that differ from the background by more than a few grey levels.
double modelShare(const QImage& image, QRgb background)
{
    const int w = image.width(), h = image.height();
    int differing = 0, all = 0;
    for (int y = h / 3; y < 2 * h / 3; ++y) {
        for (int x = w / 3; x < 2 * w / 3; ++x, ++all) {
            const QRgb p = image.pixel(x, y);
            differing += std::abs(qRed(p) - qRed(background)) > 8 ||
                         std::abs(qGreen(p) - qGreen(background)) > 8 ||
                         std::abs(qBlue(p) - qBlue(background)) > 8;
        }
    }
    return all ? double(differing) / all : 0;
}

TEST(ViewerImport, DenseMeshDatasetOpensWithItsMultiresolutionModelDrawn)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // 2 x 1225 x 1225 = 3 001 250 triangles: a wall through the middle of
    // the reconstruction's points (x -1.3 to 3.2, y 0 to 2.3, z 1.7 to 7.5),
    // its front towards the cameras (at z -2.6 to 1.9, looking along +z);
    // x runs backwards so that the front faces -z.
    const QString mesh = dir.filePath(QStringLiteral("dense.ply"));
    const float origin[3] = {5, -2, 6.4f}, size[2] = {-8, 6};
    ASSERT_TRUE(writeGridPly(mesh, 1225, origin, size));
    const QString out = dir.filePath(QStringLiteral("dataset"));
    const ToolRun import =
        runTool({QStringLiteral("import"), kFixture, QStringLiteral("-o"), out,
                 QStringLiteral("--images"), kPhotos, QStringLiteral("--model"), mesh,
                 QStringLiteral("--multires"), QStringLiteral("auto"),
                 QStringLiteral("--thumb-width"), QStringLiteral("64"), QStringLiteral("--json")},
                1500000); // a Debug vtn build on a loaded machine takes minutes
    ASSERT_EQ(0, import.status) << import.err.toStdString();
    ASSERT_EQ(out + QStringLiteral("/model.vtn"),
              import.json()[QStringLiteral("model")].toString());

    Document& doc = testDocument();
    QSignalSpy errors(&doc, &Document::error);
    QSignalSpy warnings(&doc, &Document::warning);
    const std::unique_ptr<MainWindow> window = showFreshWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The program's default budgets (a fresh Settings holds none), given to
    // the controller that outlives datasets as the options dialog gives them:
    // with no room the streamed model could never load its first node.
    Settings& settings = Settings::instance();
    settings.ramUsage = 256;
    settings.gpuUsage = 128;
    doc.setRAMcapacity(settings.ramUsage);
    doc.setGPUcapacity(settings.gpuUsage);
    window->open(out + QStringLiteral("/index.vsx"));

    const auto vtn = [&] { return qobject_cast<VortanModel3D*>(doc.model()); };
    ASSERT_TRUE(spinUntil(60000, [&] { return window->view()->isRendering() && vtn(); }))
        << "the dataset's model is not a streamed one, or it never rendered";
    vor::VortanController* chain = vtn()->controller();
    ASSERT_NE(nullptr, chain);
    // Patches reach the GPU level, and the model refines until it is drawn
    // at the renderer's target (or in full).
    EXPECT_TRUE(spinUntil(120000, [&] { return chain->gpuCache()->admitted() > 0; }))
        << "no patch reached the GPU";
    EXPECT_TRUE(spinUntil(120000, [&] { return vtn() && vtn()->atTargetError(); }))
        << "drawn at " << vtn()->currentError() << " pixels, target " << vtn()->targetError();
    QTest::qWait(200);

    const QImage image = window->view()->grabFramebuffer();
    // The index's background, 0.25 0.25 0.28.
    const double share = modelShare(image, qRgb(64, 64, 71));
    if (share < 0.5)
        image.save(QDir::temp().filePath(QStringLiteral("vistrel-imported-vtn-failed.png")));
    EXPECT_GE(share, 0.5) << "the middle of the view shows the model";
    EXPECT_EQ(0, errors.size()) << (errors.isEmpty()
                                        ? std::string()
                                        : errors.first().at(1).toString().toStdString());
    EXPECT_EQ(0, warnings.size()) << (warnings.isEmpty()
                                          ? std::string()
                                          : warnings.first().at(1).toString().toStdString());
}

} // namespace
