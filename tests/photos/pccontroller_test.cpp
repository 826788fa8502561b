// The photo priority controller without GL: the budget split in 64 bits,
// offsets, forcing and the refresh rule, the RAM worker loading in the order
// attention asks, and broken photos reported once per dataset.
#include "chainutil.h"
#include "photofixtures.h"
#include "photos/pccontroller.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

using namespace chainutil;

namespace {

// A model chain that records what the photo controller asks of it.
class FakeModelChain : public ModelChain
{
public:
    explicit FakeModelChain(PCController* pc, std::vector<std::string>* log) : pc(pc), log(log) {}
    void setRamBudget(std::int64_t bytes) override { ram = bytes; }
    void setGpuBudget(std::int64_t bytes) override { gpu = bytes; }
    void start() override
    {
        log->push_back(std::string("model start, photos ") +
                       (pc->imageController()->isStopped() ? "stopped" : "running"));
    }
    void shutdown() override
    {
        log->push_back(std::string("model shutdown, photos ") +
                       (pc->imageController()->isStopped() ? "stopped" : "running"));
    }
    std::int64_t ram = -1, gpu = -1;
    PCController* pc;
    std::vector<std::string>* log;
};

struct Photos
{
    Photos(int n, const QTemporaryDir& dir, int w = 32, int h = 24)
    {
        const auto paths = writePhotos(dir, n, w, h);
        for (const QString& p : paths) {
            lr.push_back(std::make_unique<ImageToken>(p, 4));
            hr.push_back(std::make_unique<ImageToken>(p, 0));
        }
    }
    void addTo(PCController& pc)
    {
        for (std::size_t i = 0; i < lr.size(); ++i)
            pc.addImagePair(lr[i].get(), hr[i].get());
    }
    std::vector<ImageToken*> all() const
    {
        std::vector<ImageToken*> v;
        for (const auto& t : lr)
            v.push_back(t.get());
        for (const auto& t : hr)
            v.push_back(t.get());
        return v;
    }
    std::vector<std::unique_ptr<ImageToken>> lr, hr;
};

} // namespace

TEST(PCController, BudgetSplitIn64Bits)
{
    struct Case
    {
        int mb;
        std::int64_t model, photos;
    };
    const Case cases[] = {
        {1, 524288, 524288},
        {3, 1572864, 1572864},
        {300, 157286400, 157286400},
        {2047, 1073217536, 1073217536},
        {2048, 1073741824, 1073741824},
        {4096, 2147483648LL, 2147483648LL},
        {0, 0, 0},
        {-7, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mb);
        EXPECT_EQ(c.model, PCController::modelShare(c.mb));
        EXPECT_EQ(c.photos, PCController::photoShare(c.mb));
        EXPECT_EQ(std::int64_t(std::max(0, c.mb)) * 1048576,
                  PCController::modelShare(c.mb) + PCController::photoShare(c.mb));
    }

    // Through the controller into the caches, with and without a model chain.
    std::vector<std::string> log;
    PCController pc;
    auto model = std::make_unique<FakeModelChain>(&pc, &log);
    FakeModelChain* fake = model.get();
    pc.initialize(4096, 2048, nullptr, std::move(model));
    EXPECT_EQ(2147483648LL, fake->ram);
    EXPECT_EQ(1073741824LL, fake->gpu);
    EXPECT_EQ(2147483648LL, pc.imageController()->ramBudget());
    EXPECT_EQ(1073741824LL, pc.imageController()->gpuBudget());
    EXPECT_EQ(1073741824u, pc.imageController()->gpu()->capacity());
    EXPECT_EQ(2147483648u, pc.imageController()->ram()->capacity());
    pc.setRAMcapacity(300);
    pc.setGPUcapacity(1);
    EXPECT_EQ(157286400, fake->ram);
    EXPECT_EQ(524288, fake->gpu);
    EXPECT_EQ(524288u, pc.imageController()->gpu()->capacity());
    EXPECT_EQ(157286400u, pc.imageController()->ram()->capacity());

    // A model held whole on the GPU uses the model's half first, then the
    // photos' half, never below nothing; the budget follows it both ways.
    pc.setGPUcapacity(100);
    struct Resident
    {
        std::int64_t model, photos;
    };
    for (const Resident& r :
         {Resident{20 * 1048576, 50 * 1048576}, Resident{70 * 1048576, 30 * 1048576},
          Resident{500 * 1048576, 0}, Resident{0, 50 * 1048576}}) {
        SCOPED_TRACE(r.model);
        pc.setResidentModelBytes(r.model);
        EXPECT_EQ(r.photos, pc.imageController()->gpuBudget());
        EXPECT_EQ(50 * 1048576, fake->gpu) << "the chain's share stays";
    }
    pc.setResidentModelBytes(70 * 1048576);
    pc.setGPUcapacity(200);
    EXPECT_EQ(100 * 1048576, pc.imageController()->gpuBudget()) << "within the model's half";
    pc.setResidentModelBytes(0);

    // Photos first up, model first down.
    pc.start();
    pc.stop();
    EXPECT_EQ(
        (std::vector<std::string>{"model start, photos running", "model shutdown, photos running"}),
        log);

    PCController alone;
    alone.initialize(3, 1, nullptr);
    EXPECT_EQ(nullptr, alone.modelController());
    EXPECT_EQ(1572864, alone.imageController()->ramBudget());
    EXPECT_EQ(524288, alone.imageController()->gpuBudget());
}

TEST(PCController, OffsetsForcingAndRefresh)
{
    QTemporaryDir dir;
    Photos photos(15, dir, 4, 4);
    PCController pc;
    pc.initialize(64, 32, nullptr);
    photos.addTo(pc);
    pc.setOffsetB(10);
    ASSERT_EQ(15, pc.photoCount());
    EXPECT_EQ(std::vector<float>(15, 0.5f), pc.priorities());

    pc.setImagesPriorities_B({0.1f, 0.2f, 0.3f, 0.4f, 0.6f});
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(0.5f, pc.priorities()[i]);
    EXPECT_EQ(0.1f, pc.priorities()[10]);
    EXPECT_EQ(0.6f, pc.priorities()[14]);
    EXPECT_EQ(0.3f, photos.lr[12]->getPendingPriority());
    EXPECT_EQ(float(double(0.3f) * 0.001), photos.hr[12]->getPendingPriority());

    pc.forceVisibleHiRes_B(2);
    EXPECT_EQ(12, pc.hiResForcedIndex());
    EXPECT_EQ(0.9f, photos.hr[12]->getPendingPriority());

    pc.forceVisibleLoRes_A(3);
    EXPECT_EQ(3, pc.loResForcedIndex());
    EXPECT_EQ(1.0f, photos.lr[3]->getPendingPriority());
    // Its own high resolution is not raised by the forcing.
    EXPECT_EQ(float(double(0.5f) * 0.001), photos.hr[3]->getPendingPriority());

    // -1: nothing emphasised, the previous forcing stays.
    pc.forceVisibleLoRes_A(-1);
    EXPECT_EQ(3, pc.loResForcedIndex());
    // One forced thumbnail for both collections.
    pc.forceVisibleLoRes_B(4);
    EXPECT_EQ(14, pc.loResForcedIndex());
    EXPECT_EQ(0.5f, photos.lr[3]->getPendingPriority());
    EXPECT_EQ(1.0f, photos.lr[14]->getPendingPriority());
    pc.forceVisibleHiRes_A(0);
    EXPECT_EQ(0, pc.hiResForcedIndex());
    EXPECT_EQ(float(double(0.3f) * 0.001), photos.hr[12]->getPendingPriority());

    pc.reset();
    EXPECT_EQ(0, pc.photoCount());
    EXPECT_EQ(-1, pc.hiResForcedIndex());
    EXPECT_EQ(-1, pc.loResForcedIndex());
    EXPECT_EQ(0, pc.offsetB());
}

TEST(PCController, OneCollectionTakesAnyLengthThatFits)
{
    QTemporaryDir dir;
    Photos photos(10, dir, 4, 4);
    PCController pc;
    pc.initialize(64, 32, nullptr);
    photos.addTo(pc);
    pc.setImagesPriorities_A({0.9f, 0.8f, 0.7f});
    EXPECT_EQ(0.7f, pc.priorities()[2]);
    EXPECT_EQ(0.5f, pc.priorities()[3]);
    pc.setImagesPriorities_A(std::vector<float>(10, 0.25f));
    EXPECT_EQ(std::vector<float>(10, 0.25f), pc.priorities());
}

// Emphasised thumbnail, active photo, thumbnails by visibility, then full
// resolutions by visibility, through the real RAM worker.
TEST(PCController, RamLoadsInAttentionOrder)
{
    QTemporaryDir dir;
    Photos photos(6, dir);
    PCController pc;
    pc.initialize(64, 32, nullptr);
    photos.addTo(pc);
    Recorder rec;
    rec.watch(photos.all()); // low resolutions 0-5, high 6-11
    pc.setImagesPriorities_A({0.2f, 0.8f, 0.5f, 0.7f, 0.1f, 0.3f});
    pc.forceVisibleLoRes_A(4);
    pc.forceVisibleHiRes_A(2);
    pc.start();
    ASSERT_TRUE(waitUntil([&] { return rec.order(false).size() == 12; }));
    EXPECT_EQ((std::vector<int>{4, 6 + 2, 1, 3, 2, 5, 0, 6 + 1, 6 + 3, 6 + 5, 6 + 0, 6 + 4}),
              rec.order(false));
    pc.stop();
}

TEST(PCController, BrokenPhotosReportedOncePerDataset)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty.jpg"));
    const QString corrupt = dir.filePath(QStringLiteral("corrupt.png"));
    const QString missing = dir.filePath(QStringLiteral("missing.jpg"));
    const QString badDds = dir.filePath(QStringLiteral("bad.dds"));
    ASSERT_TRUE(photofixtures::writeFile(empty, QByteArray()));
    ASSERT_TRUE(photofixtures::writeFile(corrupt, QByteArray(3000, 'z')));
    ASSERT_TRUE(photofixtures::writeFile(badDds, QByteArray(300, 'z')));
    const QString good = writePhotos(dir, 1, 16, 16).front();

    PCController pc;
    pc.initialize(64, 32, nullptr);
    std::map<QString, int> reported;
    QObject::connect(&pc, &PCController::loadError, [&](const QString& p) { ++reported[p]; });
    pc.start();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        reported.clear();
        // The same broken file as both resolutions of a photo, and again in
        // another photo: one report.
        std::vector<std::unique_ptr<ImageToken>> tokens;
        for (const QString& p : {empty, corrupt, missing, badDds, corrupt, good})
            for (int level : {4, 0})
                tokens.push_back(std::make_unique<ImageToken>(p, level));
        // Counted before the publication, after which the worker starts.
        const std::uint64_t before = pc.imageController()->ram()->loads();
        for (std::size_t i = 0; i < tokens.size(); i += 2)
            pc.addImagePair(tokens[i].get(), tokens[i + 1].get());
        pc.setImagesPriorities_A(std::vector<float>(6, 0.5f));
        ASSERT_TRUE(waitUntil([&] { return pc.imageController()->ram()->loads() - before >= 12; }))
            << pc.imageController()->ram()->loads() - before << " loads, RAM heap "
            << pc.imageController()->ram()->heapSize() << ", provider heap "
            << pc.imageController()->getProvider().heapSize() << ", GPU heap "
            << pc.imageController()->gpu()->heapSize();
        ASSERT_TRUE(waitSettled(pc.imageController()));
        EXPECT_EQ(12u, pc.imageController()->ram()->loads() - before) << "no retries";
        EXPECT_EQ((std::map<QString, int>{{empty, 1}, {corrupt, 1}, {badDds, 1}}), reported);
        // Broken photos cost nothing; the good one its 16 x 16 x 4 (x 4/3).
        for (std::size_t i = 0; i + 2 < tokens.size(); ++i)
            EXPECT_EQ(0, tokens[i]->byteSize()) << i;
        EXPECT_GE(tokens.back()->byteSize(), 16 * 16 * 4);
        // Another dataset: the same files are reported again.
        pc.reset();
    }
    pc.stop();
}

// The RAM level decodes the next photos on its own threads while it loads
// one: admissions keep the order of the priorities, the photos decoded ahead
// are the ones loaded, and a change of priorities in between drops what was
// decoded for nothing rather than loading it out of turn.
TEST(PCController, DecodingAheadKeepsTheOrder)
{
    QTemporaryDir dir;
    const int n = 16;
    for (int threads : {0, 2}) {
        SCOPED_TRACE(threads);
        Photos photos(n, dir, 400, 300); // a token serves one controller
        PCController pc;
        pc.initialize(512, 32, nullptr);
        pc.imageController()->ram()->setDecodeThreads(threads);
        photos.addTo(pc);
        Recorder rec;
        rec.watch(photos.all());
        std::vector<float> p(n);
        for (int i = 0; i < n; ++i)
            p[std::size_t(i)] = float((i * 7) % n + 1) / float(n); // a shuffled order
        pc.setImagesPriorities_A(p);
        pc.start();
        ASSERT_TRUE(waitUntil([&] { return rec.order(false).size() == std::size_t(2 * n); }));
        std::vector<int> expected(std::size_t(2 * n));
        for (int i = 0; i < n; ++i) {
            expected[std::size_t(n - 1 - (i * 7) % n)] = i;
            expected[std::size_t(2 * n - 1 - (i * 7) % n)] = n + i;
        }
        EXPECT_EQ(expected, rec.order(false));
        const std::uint64_t ahead = pc.imageController()->ram()->decodedAhead();
        if (threads == 0)
            EXPECT_EQ(0u, ahead);
        else
            // Some of them: on a loaded machine the worker decodes a photo
            // itself when no decoding thread has started on it yet.
            EXPECT_GT(ahead, 0u);
        for (ImageToken* t : photos.all()) {
            ASSERT_NE(nullptr, t->ramData());
            EXPECT_EQ(400, t->format->width(t->level));
        }
        pc.stop();
    }
}
