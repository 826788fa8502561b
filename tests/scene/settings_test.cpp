// Settings against a temporary store, never the user's own.
#include "scene/settings.h"

#include <QSettings>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Members are built in declaration order, so `dir` exists before the QSettings constructor asks it
// for a file path. The INI file is removed together with the directory when the Store goes.
struct Store
{
    Store() : settings(dir.filePath(QStringLiteral("vistrel.ini")), QSettings::IniFormat) {}
    QTemporaryDir dir;
    QSettings settings;
};

} // namespace

TEST(Settings, FirstStartDefaults)
{
    Store store;
    Settings s;
    s.load(store.settings);
    // An empty store gives the first-start defaults: 256 and 128 for memory use, five recent
    // files, point size 1, a window size of (−1, −1), and 0.2 for both bar heights.
    EXPECT_EQ(256, s.ramUsage);
    EXPECT_EQ(128, s.gpuUsage);
    EXPECT_EQ(5, s.maxRecentFiles);
    EXPECT_EQ(1, s.pointSize);
    EXPECT_TRUE(s.instructionsVisible);
    EXPECT_TRUE(s.hideOccluded);
    EXPECT_FALSE(s.windowMaximized);
    EXPECT_EQ(QPoint(0, 0), s.windowPos);
    EXPECT_EQ(QSize(-1, -1), s.windowSize);
    EXPECT_TRUE(s.recentFiles.isEmpty());
    EXPECT_EQ((std::array<float, 2>{0.2f, 0.2f}), s.barHeight);
}

TEST(Settings, UnreadableValuesFallBack)
{
    struct Case
    {
        const char* name;
        const char* key;
        QVariant stored;
        std::function<void(const Settings&)> check;
    };
    // Each case writes one raw value under the options group and checks only the field it feeds.
    // The fallbacks differ: unreadable ramusage and gpuusage return to their defaults, while
    // point_size and max_recent_files read as 0.
    const Case cases[] = {
        {"ramusage abc", "ramusage", QStringLiteral("abc"),
         [](const Settings& s) { EXPECT_EQ(256, s.ramUsage); }},
        {"gpuusage abc", "gpuusage", QStringLiteral("abc"),
         [](const Settings& s) { EXPECT_EQ(128, s.gpuUsage); }},
        {"point_size abc", "point_size", QStringLiteral("abc"),
         [](const Settings& s) { EXPECT_EQ(0, s.pointSize); }},
        {"max_recent_files abc", "max_recent_files", QStringLiteral("abc"),
         [](const Settings& s) { EXPECT_EQ(0, s.maxRecentFiles); }},
        {"barheight with runs of blanks", "barheight", QStringLiteral("  0.25   0.3 "),
         [](const Settings& s) {
             // The bar height splits on runs of blanks, and leading or trailing blanks add no
             // pieces.
             EXPECT_EQ((std::array<float, 2>{0.25f, 0.3f}), s.barHeight);
         }},
        {"barheight with one piece", "barheight", QStringLiteral("0.4"),
         [](const Settings& s) {
             // A single piece sets only the first height; the second keeps its default of 0.2.
             EXPECT_EQ((std::array<float, 2>{0.4f, 0.2f}), s.barHeight);
         }},
        {"barheight empty", "barheight", QString(),
         [](const Settings& s) {
             EXPECT_EQ((std::array<float, 2>{0.2f, 0.2f}), s.barHeight);
         }},
        {"barheight not numbers", "barheight", QStringLiteral("x y"),
         [](const Settings& s) {
             // Pieces that are not numbers read as 0 instead of falling back to the defaults.
             EXPECT_EQ((std::array<float, 2>{0, 0}), s.barHeight);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        store.settings.setValue(QStringLiteral("options/") + QLatin1String(c.key), c.stored);
        // Written to the file before load() reads it.
        store.settings.sync();
        Settings s;
        s.load(store.settings);
        c.check(s);
    }
}

TEST(Settings, RoundTrip)
{
    Store store;
    Settings out;
    out.ramUsage = 1024;
    out.gpuUsage = 300;
    out.recentFiles = {QStringLiteral("/a/b.vsx"), QStringLiteral("http://h/c.vsx")};
    out.maxRecentFiles = 7;
    out.windowPos = QPoint(40, 50);
    out.windowSize = QSize(800, 600);
    out.windowMaximized = true;
    out.instructionsVisible = false;
    out.hideOccluded = false;
    out.pointSize = 3;
    out.barHeight = {0.25f, 0.3f};
    // Scene-wide values are not stored.
    out.speed = 9;
    out.save(store.settings);
    // Saved as the two heights joined by one space.
    EXPECT_EQ(QStringLiteral("0.25 0.3"),
              store.settings.value(QStringLiteral("options/barheight")));

    // A second QSettings opened on the same file must see everything save() wrote.
    QSettings reread(store.dir.filePath(QStringLiteral("vistrel.ini")), QSettings::IniFormat);
    Settings in;
    in.load(reread);
    EXPECT_EQ(1024, in.ramUsage);
    EXPECT_EQ(300, in.gpuUsage);
    EXPECT_EQ(out.recentFiles, in.recentFiles);
    EXPECT_EQ(7, in.maxRecentFiles);
    EXPECT_EQ(QPoint(40, 50), in.windowPos);
    EXPECT_EQ(QSize(800, 600), in.windowSize);
    EXPECT_TRUE(in.windowMaximized);
    EXPECT_FALSE(in.instructionsVisible);
    EXPECT_FALSE(in.hideOccluded);
    EXPECT_EQ(false, store.settings.value(QStringLiteral("options/hide_occluded")).toBool());
    EXPECT_EQ(3, in.pointSize);
    EXPECT_EQ(out.barHeight, in.barHeight);
    // `speed` was set to 9 before saving but reads back as 1, because it is not among the stored
    // values.
    EXPECT_EQ(1.0f, in.speed);
}
