// The dialogs and the photo stream in the running viewer (Xvfb): the menu
// entries open the dialogs, committed budgets reach the photo controller,
// a chosen URL is opened, and the demo dataset's photos stream into textures
// while the view renders, within the memory budgets.
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "app/netopendialog.h"
#include "app/optionsdialog.h"
#include "dataset/vistrelindexread.h"
#include "nginxserver.h"
#include "photos/pccontroller.h"
#include "scene/document.h"
#include "scene/imagecollection.h"
#include "scene/settings.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

Document& windowTestDocument();

namespace {

const QString demoIndex = QStringLiteral(VISTREL_EXAMPLES_DIR "/demo/demo.vsx");

// Resident memory of this process in bytes (0 when unknown).
std::int64_t residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

class Window : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Settings& s = Settings::instance();
        s = Settings();
        s.ramUsage = 256;
        s.gpuUsage = 128;
        s.maxRecentFiles = 5;
        window = std::make_unique<MainWindow>(doc);
        window->resize(640, 480);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_NE(nullptr, doc.pcController()->imageController()) << "set up with the view";
    }
    void TearDown() override { window.reset(); }

    QAction* action(const char* name) const
    {
        return window->findChild<QAction*>(QString::fromLatin1(name));
    }

    bool openAndWait(const QString& path)
    {
        QSignalSpy loaded(&doc, &Document::loaded);
        window->open(path);
        if (loaded.isEmpty() && !loaded.wait(20000))
            return false;
        QElapsedTimer t;
        t.start();
        while (!window->view()->isRendering() && t.elapsed() < 5000)
            QTest::qWait(10);
        return window->view()->isRendering();
    }

    Document& doc = windowTestDocument();
    std::unique_ptr<MainWindow> window;
};

} // namespace

TEST_F(Window, OptionsBudgetsReachThePhotoController)
{
    QAction* options = action("actionOptions");
    ASSERT_NE(nullptr, options);
    EXPECT_TRUE(options->isEnabled());
    options->trigger();
    OptionsDialog* dialog = window->options();
    ASSERT_TRUE(dialog->isVisible());
    dialog->findChild<QSpinBox*>(QStringLiteral("edit_ram"))->setValue(4096);
    dialog->findChild<QSpinBox*>(QStringLiteral("edit_gpu"))->setValue(2048);
    dialog->findChild<QPushButton*>(QStringLiteral("button_apply"))->click();
    ImageController* chain = doc.pcController()->imageController();
    EXPECT_EQ(2147483648LL, chain->ramBudget());
    EXPECT_EQ(1073741824LL, chain->gpuBudget());
    EXPECT_EQ(1073741824u, chain->gpu()->capacity());
    dialog->findChild<QSpinBox*>(QStringLiteral("edit_ram"))->setValue(300);
    dialog->findChild<QSpinBox*>(QStringLiteral("edit_gpu"))->setValue(100);
    dialog->findChild<QPushButton*>(QStringLiteral("button_apply"))->click();
    EXPECT_EQ(157286400, chain->ramBudget());
    EXPECT_EQ(52428800, chain->gpuBudget());
    dialog->findChild<QPushButton*>(QStringLiteral("button_close"))->click();
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(Window, NetworkDialogOpensTheChosenUrl)
{
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(QStringLiteral(VISTREL_EXAMPLES_DIR "/demo")))
        << nginx.errorText().toStdString();
    QAction* net = action("actionOpen_data_from_network_internet");
    ASSERT_NE(nullptr, net);
    EXPECT_TRUE(net->isEnabled());
    net->trigger();
    NetOpenDialog* dialog = window->netOpen();
    ASSERT_TRUE(dialog->isVisible());
    // Typed without the scheme.
    const QString url = nginx.url(QStringLiteral("/demo.vsx"));
    dialog->findChild<QComboBox*>(QStringLiteral("m_path"))
        ->setEditText(url.mid(int(QStringLiteral("http://").size())));
    // The index and its PLY model are read over HTTP. (Nothing answers modal
    // widgets here: the loading dialog is one, and rejecting it cancels the
    // load.)
    const QString title = QStringLiteral("Vistrel 2.0 - Vistrel demo: the colonnade");
    QTimer::singleShot(0, dialog->findChild<QPushButton*>(QStringLiteral("m_ok")),
                       &QPushButton::click);
    QElapsedTimer t;
    t.start();
    while (window->windowTitle() != title && t.elapsed() < 30000)
        QTest::qWait(20);
    EXPECT_EQ(title, window->windowTitle());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(url, NetOpenDialog().historyList().value(0));
}

// The document registers the demo's photos (a thumbnail token at level 4
// and a photo token at level 0 per shot, collection A then B) while the
// viewer renders the demo model; they stream within the budgets.
TEST_F(Window, DemoPhotosStreamWhileTheViewerRuns)
{
    ASSERT_TRUE(openAndWait(demoIndex));
    PCController* pc = doc.pcController();
    std::vector<ImageToken*> lr, hr;
    for (int c = 0; c < 2; ++c) {
        ImageCollection* col = doc.collection(c);
        ASSERT_NE(nullptr, col);
        for (int k = 0; k < col->count(); ++k) {
            lr.push_back(col->loRes(k));
            hr.push_back(col->hiRes(k));
        }
    }
    ASSERT_EQ(pc->lowResImages(), lr);
    ASSERT_EQ(pc->highResImages(), hr);
    const int photos = int(lr.size());
    const int inA = doc.collection(0)->count();
    ASSERT_GT(photos, 0);

    QSignalSpy frames(window->view(), &GLWidget::frameDrawn);
    const std::int64_t before = residentBytes();
    QElapsedTimer clock;
    clock.start();
    pc->setImagesPriorities_A(std::vector<float>(std::size_t(inA), 0.5f));
    pc->setImagesPriorities_B(std::vector<float>(std::size_t(photos - inA), 0.25f));
    pc->forceVisibleHiRes_A(0);
    auto allThumbnails = [&] {
        return std::all_of(lr.begin(), lr.end(), [](ImageToken* t) { return t->onGpu.load(); });
    };
    QElapsedTimer t;
    t.start();
    while (!allThumbnails() && t.elapsed() < 30000)
        QTest::qWait(20);
    ASSERT_TRUE(allThumbnails());
    const qint64 thumbnailsMs = clock.elapsed();
    ImageController* chain = pc->imageController();
    // Let the full resolutions fill the budgets and settle.
    std::uint64_t loads = 0, uploads = 0;
    t.restart();
    do {
        loads = chain->ram()->loads();
        uploads = chain->gpu()->uploads();
        QTest::qWait(1000);
    } while ((loads != chain->ram()->loads() || uploads != chain->gpu()->uploads()) &&
             t.elapsed() < 60000);
    const std::int64_t after = residentBytes();
    const int shownHigh =
        int(std::count_if(hr.begin(), hr.end(), [](ImageToken* t) { return t->onGpu.load(); }));
    const std::uint64_t ramBudget = std::uint64_t(PCController::photoShare(256));
    const std::uint64_t gpuBudget = std::uint64_t(PCController::photoShare(128));
    std::printf("demo: %d photos; all thumbnails on the GPU after %lld ms, %d full resolutions "
                "on the GPU; RAM cache %.1f MB (budget %.1f), GPU cache %.1f MB (budget %.1f); "
                "RSS %.1f MB before, %.1f MB after (+%.1f MB); %lld frames drawn meanwhile\n",
                photos, (long long)thumbnailsMs, shownHigh, chain->ram()->used() / 1048576.0,
                ramBudget / 1048576.0, chain->gpu()->used() / 1048576.0, gpuBudget / 1048576.0,
                before / 1048576.0, after / 1048576.0, (after - before) / 1048576.0,
                (long long)frames.size());
    // The view kept drawing while the photos streamed in.
    EXPECT_GT(frames.size(), 0);
    EXPECT_TRUE(hr[0]->onGpu) << "the active photo";
    EXPECT_GT(shownHigh, 0);
    const std::uint64_t largest = std::uint64_t(hr[0]->byteSize());
    EXPECT_LE(chain->gpu()->used(), gpuBudget + largest);
    EXPECT_LE(chain->ram()->used(), std::max(ramBudget, gpuBudget + largest) + largest);
    // Resident memory grows by the decoded photos and, with Mesa's software
    // renderer, by the textures too (its "GPU" is this process's memory):
    // both budgets plus a photo each, and room for the decoder and driver.
    if (before > 0 && after > 0) {
        EXPECT_LE(after - before, std::int64_t(ramBudget + gpuBudget + 2 * largest) + (64 << 20));
    }
}
