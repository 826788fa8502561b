// The streamed demo in the real main window (Xvfb): opened from disk and over
// HTTP it draws, refines to its target error while the status bar says so,
// looks like the polygon model of the same mesh, and the photos stream
// beside it; opening another dataset leaves nothing of it in the model chain.
// The same from a folder whose name is not ASCII, and with "HTTP://".
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "models/vortanmodel3d.h"
#include "multires/vcontroller.h"
#include "nginxserver.h"
#include "photos/pccontroller.h"
#include "scene/document.h"
#include "scene/imagecollection.h"
#include "scene/settings.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>

Document& windowTestDocument();

namespace {

const QString demoDir = QStringLiteral(VISTREL_EXAMPLES_DIR "/demo");

// Copies every file under from into to (made as needed).
bool copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to + file.mid(from.size());
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

class VtnWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Settings& s = Settings::instance();
        s = Settings();
        s.ramUsage = 256;
        s.gpuUsage = 128;
        window = std::make_unique<MainWindow>(doc);
        window->resize(640, 480);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override { window.reset(); }

    bool openAndWait(const QString& path)
    {
        QSignalSpy loaded(&doc, &Document::loaded);
        window->open(path);
        if (loaded.isEmpty() && !loaded.wait(30000))
            return false;
        QElapsedTimer t;
        t.start();
        while (!window->view()->isRendering() && t.elapsed() < 5000)
            QTest::qWait(10);
        return window->view()->isRendering();
    }

    // Waits for the frames the chain's updates cause to reach the target.
    static bool waitRefined(VortanModel3D* model, int ms)
    {
        QElapsedTimer t;
        t.start();
        while (!model->atTargetError() && t.elapsed() < ms)
            QTest::qWait(20);
        return model->atTargetError();
    }

    // Every thumbnail of both bars reaches the GPU.
    bool photosStream()
    {
        PCController* pc = doc.pcController();
        const std::vector<ImageToken*> lr = pc->lowResImages();
        if (lr.empty())
            return false;
        QElapsedTimer t;
        t.start();
        auto all = [&] {
            return std::all_of(lr.begin(), lr.end(), [](ImageToken* k) { return k->onGpu.load(); });
        };
        while (!all() && t.elapsed() < 30000)
            QTest::qWait(20);
        return all();
    }

    Document& doc = windowTestDocument();
    std::unique_ptr<MainWindow> window;
};

TEST_F(VtnWindow, StreamedDemoRefinesLooksLikeThePolygonModelAndPhotosStreamBeside)
{
    NginxServer server;
    ASSERT_TRUE(server.start(demoDir)) << server.errorText().toStdString();
    // The polygon model's picture first.
    ASSERT_TRUE(openAndWait(demoDir + "/demo.vsx"));
    QTest::qWait(200);
    const QImage polygon = window->view()->grabFramebuffer();

    for (const QString& index : {demoDir + "/demo-vtn.vsx", server.url("/demo-vtn.vsx")}) {
        SCOPED_TRACE(index.toStdString());
        QSignalSpy messages(&doc, &Document::debugMsg);
        ASSERT_TRUE(openAndWait(index));
        auto* model = qobject_cast<VortanModel3D*>(doc.model());
        ASSERT_NE(model, nullptr);
        auto* chain = qobject_cast<vor::VortanController*>(doc.pcController()->modelController());
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(model->controller(), chain) << "the photo controller's model chain";
        EXPECT_TRUE(chain->sharedContext());
        ASSERT_TRUE(waitRefined(model, 60000));
        EXPECT_GT(chain->gpuCache()->uploads(), 0u) << "uploaded on the GPU worker";
        EXPECT_LE(chain->gpuCache()->used(), std::uint64_t(PCController::modelShare(128)));
        EXPECT_LE(chain->ramCache()->used(), std::uint64_t(PCController::modelShare(256)));
        bool refining = false, sharp = false;
        for (const QList<QVariant>& m : messages) {
            refining |= m[0].toString().startsWith("Refining the model:");
            sharp |= m[0].toString() == "Model at full detail.";
        }
        EXPECT_TRUE(refining);
        EXPECT_TRUE(sharp);
        EXPECT_TRUE(photosStream());

        QTest::qWait(200);
        const QImage streamed = window->view()->grabFramebuffer();
        ASSERT_EQ(streamed.size(), polygon.size());
        // Same mesh, same view; the streamed one is smooth-shaded and at
        // most 4 pixels off in geometry.
        long far = 0;
        for (int y = 0; y < streamed.height(); ++y)
            for (int x = 0; x < streamed.width(); ++x) {
                const QRgb a = streamed.pixel(x, y), b = polygon.pixel(x, y);
                const int d =
                    std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
                far += d > 64;
            }
        EXPECT_LT(far, long(streamed.width()) * streamed.height() / 20);
    }

    // Budgets from the options: half of each for the model chain.
    auto* chain = qobject_cast<vor::VortanController*>(doc.pcController()->modelController());
    doc.setRAMcapacity(300);
    doc.setGPUcapacity(100);
    EXPECT_EQ(chain->ramBudget(), 157286400u);
    EXPECT_EQ(chain->gpuBudget(), 52428800u);
    // Another dataset: the streamed model leaves the chain entirely.
    ASSERT_TRUE(openAndWait(demoDir + "/demo.vsx"));
    EXPECT_EQ(chain->ramCache()->used(), 0u);
    EXPECT_EQ(chain->gpuCache()->used(), 0u);
    EXPECT_EQ(chain->chain().getProvider().heapSize(), 0u);
}

// Names are Unicode end to end, and a scheme is a scheme in any letter case:
// the demo and its streamed variant, copied into a folder whose name holds
// non-ASCII letters and a space, open from disk and over HTTP written as
// "HTTP://", with the model drawn and every thumbnail loaded.
TEST_F(VtnWindow, DemoInAUnicodeFolderOpensOnDiskAndOverAnUppercaseScheme)
{
    QTemporaryDir root;
    const QString folderName = QStringLiteral("D\u00e9mo H\u00f6he");
    const QString folder = root.path() + QLatin1Char('/') + folderName;
    ASSERT_TRUE(copyTree(demoDir, folder));
    NginxServer server;
    ASSERT_TRUE(server.start(root.path())) << server.errorText().toStdString();
    const QString web = QStringLiteral("HTTP://127.0.0.1:%1/").arg(server.port()) + folderName;

    for (const QString& index : {folder + "/demo.vsx", folder + "/demo-vtn.vsx", web + "/demo.vsx",
                                 web + "/demo-vtn.vsx"}) {
        SCOPED_TRACE(index.toStdString());
        QSignalSpy errors(&doc, &Document::error);
        ASSERT_TRUE(openAndWait(index));
        ASSERT_TRUE(errors.isEmpty()) << errors.first().at(0).toString().toStdString() << ": "
                                      << errors.first().at(1).toString().toStdString();
        ASSERT_NE(doc.model(), nullptr);
        EXPECT_GT(doc.model()->radius(), 1.f);
        if (auto* model = qobject_cast<VortanModel3D*>(doc.model()))
            EXPECT_TRUE(waitRefined(model, 60000));
        else
            EXPECT_TRUE(index.endsWith(QLatin1String("/demo.vsx")));
        EXPECT_TRUE(photosStream());
    }
}

} // namespace
