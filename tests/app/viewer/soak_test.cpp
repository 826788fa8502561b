// The soak: the real main window used for minutes on end, as a user would,
// through a generated dataset of 2,000 photos around a streamed terrain of
// 2 million triangles, both served by nginx: thumbnails clicked, bars
// scrolled, flights to photos and to places of the navigation's own choosing,
// free movement with keys and mouse, and now and then another dataset opened
// and the soak dataset opened again.
//
// Resident memory is sampled every second, with what each of the four caches
// (photos and model, RAM and GPU) holds, into a CSV file. The RAM and GPU
// budgets are small, so that the caches fill and evict all along. The run
// fails when
//  - resident memory ever exceeds where it stood before the first dataset
//    opened, plus both budgets, plus the model (the largest model file a
//    dataset of the run names, which holds its index), plus kMarginMB;
//  - it ends more than 5 % above where it stood after the first cycle (a
//    minute), the caches full (ending lower is no growth: the cycles' means
//    vary by a few per cent either way); runs shorter than kLevelSeconds
//    leave this out, memory being still on its way up then.
//    Both figures are means over a whole cycle (the second and the last),
//    each opening another dataset and the soak dataset again: what a frame
//    holds follows the view, and only a cycle's mean is the same moment of
//    the flight;
//  - a cache never came near its budget (the bound would then prove nothing);
//  - the viewer reports an error.
// Mesa's software rasteriser keeps "GPU" memory in the process, which is why
// the GPU budget counts towards resident memory.
//
// Under AddressSanitizer its quarantine hides the curve: the figures are
// written and printed but not checked, and the run is the leak check (the
// LeakSanitizer pass at exit).
//
// VISTREL_SOAK_SECONDS sets the length (default 60; scripts/soak.sh runs
// 600), VISTREL_SOAK_CSV the curve's file (default soak-memory.csv in the
// working folder). The 2-million-triangle model is built with the vtn builder
// the first time, into build/soak-model of the source tree (or
// VISTREL_SOAK_MODEL_DIR), and kept there for every build of the tree: the
// builder takes a minute and a half in Release, several in Debug.
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "lsansuppressions.h"
#include "manyphotos.h"
#include "multires/builder/vtnbuilder.h"
#include "multires/vcontroller.h"
#include "nginxserver.h"
#include "photos/caches.h"
#include "photos/pccontroller.h"
#include "scene/document.h"
#include "scene/imagecollection.h"
#include "scene/settings.h"
#include "scene/thumbnailbar.h"
#include "viewerdocument.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VISTREL_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VISTREL_SOAK_ASAN 1
#endif
#endif

namespace {

constexpr int kPhotos = 2000;
// The terrain is a grid of n x n cells, two triangles each: 2,000,000
// triangles unless VISTREL_SOAK_GRID sets n.
int gridCells()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("VISTREL_SOAK_GRID", &ok);
    return ok && n >= 10 && n <= 2000 ? n : 1000;
}
// Budgets in MB, split in halves between photos and model. Small enough that
// every cache fills within the first cycle.
constexpr int kRamMB = 64;
constexpr int kGpuMB = 32;
// What the viewer may hold besides its caches and its model. Most of it is
// Mesa's software rasteriser binning each frame's triangles (heaptrack: about
// 90 MB at the peak for the patches the GPU budget holds, drawn in the view);
// then the 2,000 shots with their thumbnails and frames, decoded photos and
// patches on their way outside the budgets, network buffers, free memory the
// allocator keeps between trims, and thread stacks; and, for a second, what
// a dataset being replaced still holds while the next one loads (a ten-minute
// run peaked at 323 MB over the start, at such a switch, and otherwise stayed
// below 280).
constexpr int kMarginMB = 240;
// A cache "came near" its budget at this share.
constexpr double kReached = 0.75;
constexpr double kMB = 1048576.0;
// Runs at least this long check that memory levels off.
constexpr int kLevelSeconds = 180;

int soakSeconds()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("VISTREL_SOAK_SECONDS", &ok);
    return ok && n >= 30 ? n : 60;
}

QString csvPath()
{
    const QString p = qEnvironmentVariable("VISTREL_SOAK_CSV");
    return p.isEmpty() ? QStringLiteral("soak-memory.csv") : p;
}

// Resident memory in bytes, and its anonymous (heap and private mappings)
// and shared parts, from /proc/self/status; -1 where unreadable.
struct Resident
{
    std::int64_t total = -1, anonymous = -1, shared = -1;
};

Resident resident()
{
    Resident r;
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return r;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        const std::int64_t bytes = fields[1].toLongLong() * 1024;
        if (fields[0] == "VmRSS:")
            r.total = bytes;
        else if (fields[0] == "RssAnon:")
            r.anonymous = bytes;
        else if (fields[0] == "RssShmem:")
            r.shared = bytes;
    }
    return r;
}

// A rolling terrain over [-20, 20] x [-20, 20] (y up) with bumps a few
// cells across, so that every level of the model keeps real detail.
float height(float x, float z)
{
    return 1.5f * std::sin(0.15f * x) * std::cos(0.2f * z) +
           0.03f * std::sin(19.6f * x) * std::sin(17.3f * z);
}

vtnbuild::Input terrain(int n)
{
    vtnbuild::Input in;
    const int side = n + 1;
    in.positions.reserve(size_t(side) * size_t(side) * 3);
    in.normals.reserve(in.positions.capacity());
    const float cell = 40.f / float(n);
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            const float x = -20.f + cell * float(i), z = -20.f + cell * float(j);
            const float y = height(x, z);
            in.positions.insert(in.positions.end(), {x, y, z});
            const float e = 0.01f;
            const float dx = (height(x + e, z) - height(x - e, z)) / (2 * e);
            const float dz = (height(x, z + e) - height(x, z - e)) / (2 * e);
            const float l = std::sqrt(dx * dx + 1 + dz * dz);
            in.normals.insert(in.normals.end(), {int16_t(std::lround(-dx / l * 32767)),
                                                 int16_t(std::lround(1 / l * 32767)),
                                                 int16_t(std::lround(-dz / l * 32767))});
        }
    in.triangles.reserve(size_t(n) * size_t(n) * 6);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const uint32_t a = uint32_t(j * side + i), b = a + 1, c = a + uint32_t(side), d = c + 1;
            in.triangles.insert(in.triangles.end(), {a, d, b, a, c, d});
        }
    return in;
}

// The terrain as a compressed vtn, built the first time and kept: the
// builder is deterministic, and the name changes with the grid. Empty on
// failure (message in error).
QString soakModel(std::string& error)
{
    QString dir = qEnvironmentVariable("VISTREL_SOAK_MODEL_DIR");
    if (dir.isEmpty())
        dir = QStringLiteral(VISTREL_SOAK_MODEL_DIR);
    const int grid = gridCells();
    const QString path = dir + QStringLiteral("/soak-terrain-%1.vtn").arg(grid);
    if (QFileInfo(path).size() > 0)
        return path;
    if (!QDir().mkpath(dir)) {
        error = "cannot make " + dir.toStdString();
        return {};
    }
    vtnbuild::Input in = terrain(grid);
    vtnbuild::Options options;
    options.compress = true;
    vtnbuild::Report report;
    const QString part = path + QStringLiteral(".part");
    if (!vtnbuild::buildVtn(in, options, part.toStdString(), report)) {
        error = report.error;
        return {};
    }
    std::printf("soak: built %s: %llu triangles, %u patches, %llu bytes\n", qPrintable(path),
                static_cast<unsigned long long>(report.trianglesFull), report.patches,
                static_cast<unsigned long long>(report.fileSize));
    QFile::remove(path);
    if (!QFile::rename(part, path)) {
        error = "cannot rename " + part.toStdString();
        return {};
    }
    return path;
}

struct Sample
{
    int second = 0;
    std::int64_t rss = 0, anonymous = 0, shared = 0;
    std::uint64_t photoRam = 0, photoGpu = 0, modelRam = 0, modelGpu = 0;
    // The allocator's view: bytes handed out and not freed, and bytes it
    // holds from the system (what it does not give back shows as the gap
    // between these and resident memory).
    std::uint64_t heapInUse = 0, heapHeld = 0;
    // cycle x 3 + part: 0 the soak dataset, 1 another one, 2 the soak
    // dataset opened again.
    int phase = 0;
};

// Samples resident memory and the caches every second on a thread of its
// own, so that a stalled GUI thread shows in the curve instead of hiding it.
// The caches belong to the view's chains, which outlive the sampler.
class Sampler
{
public:
    Sampler(const Cache<BaseToken>& photoRam, const Cache<BaseToken>& photoGpu,
            const vor::RamCache& modelRam, const vor::GpuCache& modelGpu)
        : _photoRam(photoRam), _photoGpu(photoGpu), _modelRam(modelRam), _modelGpu(modelGpu)
    {
    }
    ~Sampler() { stop(); }

    void start()
    {
        _thread = std::thread([this] { run(); });
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> g(_lock);
            _quit = true;
        }
        _wake.notify_all();
        if (_thread.joinable())
            _thread.join();
    }
    void setPhase(int p) { _phase.store(p); }
    std::vector<Sample> samples() const
    {
        std::lock_guard<std::mutex> g(_lock);
        return _samples;
    }

private:
    void run()
    {
        const auto begin = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> g(_lock);
        for (int second = 0; !_quit; ++second) {
            Sample s;
            s.second = second;
            const Resident r = resident();
            s.rss = r.total;
            s.anonymous = r.anonymous;
            s.shared = r.shared;
            s.photoRam = _photoRam.used();
            s.photoGpu = _photoGpu.used();
            s.modelRam = _modelRam.used();
            s.modelGpu = _modelGpu.used();
            const struct mallinfo2 heap = mallinfo2();
            s.heapInUse = heap.uordblks + heap.hblkhd;
            s.heapHeld = heap.arena + heap.hblkhd;
            s.phase = _phase.load();
            _samples.push_back(s);
            _wake.wait_until(g, begin + std::chrono::seconds(second + 1), [this] { return _quit; });
        }
    }

    const Cache<BaseToken>& _photoRam;
    const Cache<BaseToken>& _photoGpu;
    const vor::RamCache& _modelRam;
    const vor::GpuCache& _modelGpu;
    mutable std::mutex _lock;
    std::condition_variable _wake;
    bool _quit = false;
    std::atomic<int> _phase{0};
    std::vector<Sample> _samples;
    std::thread _thread;
};

bool writeCsv(const QString& path, const std::vector<Sample>& samples)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    f.write("second,rss_bytes,rss_anonymous_bytes,rss_shared_bytes,photo_ram_bytes,photo_gpu_bytes,"
            "model_ram_bytes,model_gpu_bytes,"
            "heap_in_use_bytes,heap_held_bytes,phase\n");
    for (const Sample& s : samples)
        f.write(QByteArray::number(s.second) + ',' + QByteArray::number(s.rss) + ',' +
                QByteArray::number(s.anonymous) + ',' + QByteArray::number(s.shared) + ',' +
                QByteArray::number(s.photoRam) + ',' + QByteArray::number(s.photoGpu) + ',' +
                QByteArray::number(s.modelRam) + ',' + QByteArray::number(s.modelGpu) + ',' +
                QByteArray::number(s.heapInUse) + ',' + QByteArray::number(s.heapHeld) + ',' +
                QByteArray::number(s.phase) + '\n');
    return f.error() == QFileDevice::NoError;
}

// Mean resident memory over one cycle's samples; -1 when it has none.
double cycleRss(const std::vector<Sample>& samples, int cycle)
{
    double sum = 0;
    int n = 0;
    for (const Sample& s : samples)
        if (s.phase / 3 == cycle) {
            sum += double(s.rss);
            ++n;
        }
    return n ? sum / n : -1;
}

// The model, built when it is not there yet. ctest runs this first, beside
// the other tests, so that the soak, which runs alone, does not wait for
// the builder.
TEST(SoakModel, IsBuiltOnceAndKept)
{
    std::string error;
    const QString model = soakModel(error);
    ASSERT_FALSE(model.isEmpty()) << error;
    EXPECT_GT(QFileInfo(model).size(), 0);
}

class Soak : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_web = new QTemporaryDir;
        ASSERT_TRUE(s_web->isValid());
        std::string error;
        const QString model = soakModel(error);
        ASSERT_FALSE(model.isEmpty()) << error;
        ManyPhotos soak;
        soak.folder = QStringLiteral("soak");
        soak.photos = kPhotos;
        soak.model = "./terrain.vtn";
        ASSERT_TRUE(writeManyPhotos(s_web->path(), soak));
        ASSERT_TRUE(QFile::link(model, s_web->filePath(QStringLiteral("soak/terrain.vtn"))));
        ASSERT_TRUE(copyFolder(QStringLiteral(VISTREL_DEMO_DIR), s_web->filePath("demo")));
        s_modelBytes = std::max({QFileInfo(model).size(),
                                 QFileInfo(QStringLiteral(VISTREL_DEMO_DIR "/demo.ply")).size(),
                                 QFileInfo(QStringLiteral(VISTREL_DEMO_DIR "/demo.vtn")).size()});
    }
    static void TearDownTestSuite()
    {
        delete s_web;
        s_web = nullptr;
    }

    void SetUp() override
    {
        window = showFreshWindow();
        Settings& s = Settings::instance();
        s.ramUsage = kRamMB;
        s.gpuUsage = kGpuMB;
        s.barHeight = {0.2f, 0.2f};
        testDocument().setRAMcapacity(kRamMB);
        testDocument().setGPUcapacity(kGpuMB);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(server.start(s_web->path())) << server.errorText().toStdString();
    }
    void TearDown() override { window.reset(); }

    Document& doc() { return testDocument(); }
    GLWidget* view() { return window->view(); }

    template <typename F> bool waitFor(F done, int ms)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QTest::qWait(10);
        return done();
    }

    bool openAndWait(const QString& url)
    {
        QSignalSpy loaded(&doc(), &Document::loaded);
        window->open(url);
        if (!loaded.wait(60000) && loaded.isEmpty())
            return false;
        return waitFor([this] { return view()->isRendering(); }, 30000);
    }

    // Mouse events with an explicit button state, y measured from the top.
    void mouse(QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        QMouseEvent e(type, QPointF(p), view()->mapToGlobal(QPointF(p)), button, buttons,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(view(), &e);
        QTest::qWait(15);
    }
    void move(QPoint p, Qt::MouseButtons buttons = Qt::NoButton)
    {
        mouse(QEvent::MouseMove, p, Qt::NoButton, buttons);
    }
    void drag(QPoint from, QPoint to, int steps)
    {
        move(from);
        mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        for (int i = 1; i <= steps; ++i)
            move(from + (to - from) * i / steps, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    }
    int pick(int n) { return int(rng() % std::uint32_t(n)); }
    QPoint scenePoint()
    {
        return {view()->width() / 4 + pick(view()->width() / 2),
                view()->height() * 2 / 5 + pick(view()->height() / 5)};
    }
    void waitForArrival(int ms)
    {
        waitFor([this] { return !doc().navigation().inTransition(); }, ms);
    }

    // A drawn thumbnail of either bar, clicked: it becomes the current photo
    // and the view flies to where it was taken.
    void clickThumbnail()
    {
        ThumbnailBar* bar = doc().bar(pick(2));
        if (!bar || bar->drawnThumbnails().empty())
            return;
        const std::vector<int>& drawn = bar->drawnThumbnails();
        const int photo = drawn[size_t(pick(int(drawn.size())))];
        int x, y;
        bar->thumbnailCentre(photo, &x, &y);
        const QPoint p(x, view()->height() - y);
        move(p);
        mouse(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
        QTest::qWait(100);
        waitForArrival(2500);
    }

    // A bar scrolled: dragged, or stepped with the keys while the pointer is
    // over it (far jumps with Home and End bring in photos not seen yet).
    void scrollBar()
    {
        const int p = pick(2);
        ThumbnailBar* bar = doc().bar(p);
        if (!bar)
            return;
        const int h = view()->height();
        const int y = p == 0 ? h - bar->height() / 3 : bar->height() / 3;
        const int w = view()->width();
        if (pick(2) == 0) {
            const int x = w / 4 + pick(w / 2);
            drag({x, y}, {std::clamp(x + pick(w) - w / 2, 5, w - 5), y}, 12);
        } else {
            move({w / 2, y});
            static const Qt::Key keys[] = {Qt::Key_PageDown, Qt::Key_PageUp, Qt::Key_Right,
                                           Qt::Key_Left,     Qt::Key_End,    Qt::Key_Home};
            const Qt::Key key = keys[pick(6)];
            for (int i = 0, n = 1 + pick(4); i < n; ++i) {
                QTest::keyClick(view(), key);
                QTest::qWait(60);
            }
        }
        QTest::qWait(300);
    }

    // A flight of the navigation's own to a random place over the terrain,
    // low and looking down, so that another part of the model refines.
    void flyAround()
    {
        Avatar a = doc().navigation().avatar();
        a.pos = {float(pick(36)) - 18.f, 1.5f + float(pick(8)), float(pick(36)) - 18.f};
        a.vel = {0, 0, 0};
        a.pitch = -20.f - float(pick(50));
        a.yaw = float(pick(360));
        doc().navigation().flyTo(a);
        waitForArrival(3000);
        QTest::qWait(300);
    }

    // Free movement: looking around with the mouse, walking with the keys,
    // rising and sinking with the wheel.
    void moveFreely()
    {
        move(scenePoint());
        switch (pick(3)) {
        case 0: {
            const QPoint from = scenePoint();
            drag(from, from + QPoint(pick(200) - 100, pick(100) - 50), 10);
            break;
        }
        case 1: {
            static const Qt::Key keys[] = {Qt::Key_W, Qt::Key_S, Qt::Key_A, Qt::Key_D, Qt::Key_Up};
            const Qt::Key key = keys[pick(5)];
            QTest::keyPress(view(), key);
            QTest::qWait(300 + pick(500));
            QTest::keyRelease(view(), key);
            break;
        }
        default: {
            const QPoint p = scenePoint();
            QWheelEvent e(QPointF(p), view()->mapToGlobal(QPointF(p)), QPoint(),
                          QPoint(0, pick(2) ? 120 : -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
            for (int i = 0; i < 3; ++i) {
                QCoreApplication::sendEvent(view(), &e);
                QTest::qWait(50);
            }
        }
        }
        QTest::qWait(200);
    }

    void act()
    {
        switch (pick(4)) {
        case 0:
            clickThumbnail();
            break;
        case 1:
            scrollBar();
            break;
        case 2:
            flyAround();
            break;
        default:
            moveFreely();
        }
    }

    static QTemporaryDir* s_web;
    static qint64 s_modelBytes;
    std::unique_ptr<MainWindow> window;
    NginxServer server;
    static constexpr std::uint32_t kSeed = 20261213;
    std::mt19937 rng{kSeed};
};

QTemporaryDir* Soak::s_web = nullptr;
qint64 Soak::s_modelBytes = 0;

TEST_F(Soak, MemoryStaysWithinTheBudgetsAndLevelsOffWhileTheViewerIsUsed)
{
    const int seconds = soakSeconds();
    // One cycle: the soak dataset for 60 %, another dataset for 15 %, and
    // the soak dataset again for the last 25 %. At least three: the first
    // fills the caches, the second is where memory stands after it.
    const int cycle = std::min(60, seconds / 3);
    PCController* pc = doc().pcController();
    ASSERT_NE(nullptr, pc);
    ASSERT_TRUE(waitFor([pc] { return pc->imageController() != nullptr; }, 10000));
    auto* model = dynamic_cast<vor::VortanController*>(pc->modelController());
    ASSERT_NE(nullptr, model);
    const std::int64_t ramBudget = pc->imageController()->ramBudget() + model->ramBudget();
    const std::int64_t gpuBudget = pc->imageController()->gpuBudget() + model->gpuBudget();
    EXPECT_EQ(std::int64_t(kRamMB) << 20, ramBudget);
    EXPECT_EQ(std::int64_t(kGpuMB) << 20, gpuBudget);

    const QString soakUrl = server.url(QStringLiteral("/soak/soak.vsx"));
    const QStringList others{server.url(QStringLiteral("/demo/demo-vtn.vsx")),
                             server.url(QStringLiteral("/demo/demo.vsx"))};
    QSignalSpy errors(&doc(), &Document::error);
    QSignalSpy photoErrors(&doc(), &Document::photoLoadError);

    QTest::qWait(1000);
#ifdef VISTREL_SOAK_ASAN
    keepGlDriverLoaded();
#endif
    const std::int64_t base = resident().total;
    Sampler sampler(*pc->imageController()->ram(), *pc->imageController()->gpu(),
                    *model->ramCache(), *model->gpuCache());
    sampler.start();
    QElapsedTimer clock;
    clock.start();
    const auto now = [&clock] { return clock.elapsed() / 1000.0; };
    ASSERT_TRUE(openAndWait(soakUrl));
    ASSERT_EQ(kPhotos, doc().collection(0)->count() + doc().collection(1)->count());
    int actions = 0, opens = 1;
    const int cycles = seconds / cycle;
    // Each part runs its share of the cycle from when it starts (opening a
    // dataset and the last action of a part take what they take).
    const auto useFor = [&](double share) {
        const double end = now() + share * cycle;
        while (now() < end) {
            act();
            ++actions;
        }
    };
    for (int c = 0; c < cycles; ++c) {
        if (c > 0)
            sampler.setPhase(3 * c);
        // The same actions every cycle, so that cycles compare: what memory
        // holds follows what the flight looks at.
        rng.seed(kSeed);
        useFor(0.6);
        sampler.setPhase(3 * c + 1);
        ASSERT_TRUE(openAndWait(others[c % 2])) << others[c % 2].toStdString();
        ++opens;
        useFor(0.15);
        sampler.setPhase(3 * c + 2);
        ASSERT_TRUE(openAndWait(soakUrl));
        ++opens;
        useFor(0.25);
    }
    QTest::qWait(1100);
    sampler.stop();
    const std::vector<Sample> samples = sampler.samples();
    ASSERT_GE(int(samples.size()), seconds);
    EXPECT_TRUE(errors.isEmpty()) << errors.first().at(0).toString().toStdString() << ": "
                                  << errors.first().at(1).toString().toStdString();
    EXPECT_TRUE(photoErrors.isEmpty()) << photoErrors.first().at(0).toString().toStdString();

    const QString csv = csvPath();
    EXPECT_TRUE(writeCsv(csv, samples)) << csv.toStdString();

    const double reference = cycleRss(samples, 1);
    const double last = cycleRss(samples, cycles - 1);
    const auto top =
        std::max_element(samples.begin(), samples.end(),
                         [](const Sample& a, const Sample& b) { return a.rss < b.rss; });
    const double limit =
        double(base) + double(ramBudget + gpuBudget) + double(s_modelBytes) + kMarginMB * kMB;
    Sample most;
    for (const Sample& s : samples) {
        most.photoRam = std::max(most.photoRam, s.photoRam);
        most.photoGpu = std::max(most.photoGpu, s.photoGpu);
        most.modelRam = std::max(most.modelRam, s.modelRam);
        most.modelGpu = std::max(most.modelGpu, s.modelGpu);
    }
    std::printf("soak: %d s, cycle %d s, %d actions, %d datasets opened; curve in %s\n", seconds,
                cycle, actions, opens, qPrintable(QFileInfo(csv).absoluteFilePath()));
    std::printf("soak: resident before the first dataset %.1f MB\n", double(base) / kMB);
    std::printf("soak: resident over the second cycle (after the first %d s) %.1f MB, over the "
                "last %.1f MB (%+.1f %%), maximum %.1f MB at s %d\n",
                cycle, reference / kMB, last / kMB, 100.0 * (last - reference) / reference,
                double(top->rss) / kMB, top->second);
    std::printf("soak: bound %.1f MB = before + RAM %d MB + GPU %d MB + model %.1f MB + margin "
                "%d MB\n",
                limit / kMB, kRamMB, kGpuMB, double(s_modelBytes) / kMB, kMarginMB);
    std::printf("soak: most held: photos RAM %.1f / %.1f MB, GPU %.1f / %.1f MB; model RAM "
                "%.1f / %.1f MB, GPU %.1f / %.1f MB\n",
                most.photoRam / kMB, double(pc->imageController()->ramBudget()) / kMB,
                most.photoGpu / kMB, double(pc->imageController()->gpuBudget()) / kMB,
                most.modelRam / kMB, double(model->ramBudget()) / kMB, most.modelGpu / kMB,
                double(model->gpuBudget()) / kMB);
    std::fflush(stdout);

#ifdef VISTREL_SOAK_ASAN
    std::printf("soak: AddressSanitizer build: memory not checked, leaks checked at exit\n");
#else
    EXPECT_LE(double(top->rss), limit) << "at second " << top->second;
    // A minute's run only checks the bound: memory is still settling then.
    if (seconds >= kLevelSeconds)
        EXPECT_LE(last - reference, 0.05 * reference);
    else
        std::printf("soak: shorter than %d s: the level is not checked\n", kLevelSeconds);
    const struct
    {
        const char* name;
        std::uint64_t most;
        std::int64_t budget;
    } caches[] = {{"photos RAM", most.photoRam, pc->imageController()->ramBudget()},
                  {"photos GPU", most.photoGpu, pc->imageController()->gpuBudget()},
                  {"model RAM", most.modelRam, std::int64_t(model->ramBudget())},
                  {"model GPU", most.modelGpu, std::int64_t(model->gpuBudget())}};
    for (const auto& c : caches)
        EXPECT_GE(double(c.most), kReached * double(c.budget)) << c.name;
#endif
}

} // namespace
