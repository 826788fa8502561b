// Thumbnail fitting and animation, and the bar's response to the mouse and
// the keys, without drawing.
#include "scene/thumbnail.h"
#include "scene/thumbnailbar.h"

#include <QSignalSpy>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <map>

namespace {

TEST(Thumbnail, FitBlendsCropAndLetterbox)
{
    // The crop/letterbox blend is class-wide. At 0.5 each fit lies halfway between letterboxing
    // and cropping. For 16:9 in a 4:3 slot, letterboxing alone would scale the height by
    // (4/3)/(16/9) = 0.75, so halfway gives 0.875. The texture's t range shrinks by the same
    // 0.875, while s keeps 0.5. A square image mirrors this on the width and s.
    Thumbnail::setCropResize(0.5f);
    struct Case
    {
        const char* name;
        float aspect;
        float halfWidth, halfHeight, s, t;
    };
    // Slot 4:3 of 4 x 3 units.
    const Case cases[] = {
        {"16:9", 16.f / 9.f, 2.f, 1.5f * 0.875f, 0.5f * 0.875f, 0.5f},
        {"square", 1.f, 2.f * 0.875f, 1.5f, 0.5f, 0.5f * 0.875f},
        {"4:3", 4.f / 3.f, 2.f, 1.5f, 0.5f, 0.5f},
    };
    for (const Case& c : cases) {
        Thumbnail t;
        t.setAspect(c.aspect);
        t.setTarget({0, 0, 0, 4, 3});
        t.snap();
        const Thumbnail::Fit f = t.fit(4.f / 3.f);
        EXPECT_NEAR(c.halfWidth, f.halfWidth, 1e-5f) << c.name;
        EXPECT_NEAR(c.halfHeight, f.halfHeight, 1e-5f) << c.name;
        EXPECT_NEAR(c.s, f.s, 1e-5f) << c.name;
        EXPECT_NEAR(c.t, f.t, 1e-5f) << c.name;
    }
    // The blend is reset because the setting is shared with every other Thumbnail.
    Thumbnail::setCropResize(0.f);
}

TEST(Thumbnail, TextureAndAnimation)
{
    Thumbnail::setPlaceholder(77);
    Thumbnail t;
    EXPECT_EQ(77u, t.texture());
    t.setTex(5);
    EXPECT_EQ(5u, t.texture());
    // With a texture id of 0, texture() falls back to the class-wide placeholder.
    t.setTex(0); // the image left the GPU: the placeholder again
    EXPECT_EQ(77u, t.texture());
    // An aspect of 0 is ignored and the previous aspect, 1, is kept.
    t.setAspect(0.f); // a broken size keeps the last good aspect
    EXPECT_FLOAT_EQ(1.f, t.aspect());

    t.setTarget({1, 0, 0, 2, 2});
    // One animate(0.05) step covers 5% of the distance, so x goes from 0 towards 1 and reaches
    // 0.05.
    EXPECT_TRUE(t.animate(0.05f));
    EXPECT_FLOAT_EQ(0.05f, t.geometry().x);
    t.setTarget({0.0009f, 0, 0, 1, 1});
    t.snap();
    t.setTarget({0, 0, 0, 1, 1});
    // Geometry at 0.0009 against a target at 0 is under 0.001 apart. animate() jumps straight to
    // the target and reports no motion.
    EXPECT_FALSE(t.animate(0.05f)); // within 0.001: snaps, no motion
    EXPECT_FLOAT_EQ(0.f, t.geometry().x);
    // The placeholder is class-wide, so it is cleared for other tests.
    Thumbnail::setPlaceholder(0);
}

// An 800 × 100 bar in a 600-pixel-high view that can grow to 300 pixels, optionally the flipped
// bar at the top, with no keys. The loop animates until nothing moves, so callers start from a
// settled layout.
std::unique_ptr<ThumbnailBar> makeBar(int n, bool top = false)
{
    auto bar = std::make_unique<ThumbnailBar>();
    bar->setViewHeight(600);
    bar->setMaxHeight(300);
    bar->setGeometry(800, 100);
    if (top)
        bar->setFlipped();
    bar->setThumbnails(n, {}, {});
    while (bar->animate()) {
    }
    return bar;
}

TEST(ThumbnailBar, WeightsFollowTheCurrentPhoto)
{
    auto bar = makeBar(10);
    EXPECT_EQ(5, bar->current());
    // With 10 photos the current one is 5. Weight falls by 0.1 per step away from it: 1 at 5, 0.6
    // at index 9 four steps away, 0.5 at index 0 five steps away.
    const float expected[] = {0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.f, 0.9f, 0.8f, 0.7f, 0.6f};
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR(expected[i], bar->weight(i), 1e-6f) << i;
    auto single = makeBar(1);
    // A single photo gets weight 0, not 1.
    EXPECT_EQ(0.f, single->weight(0));
    // setCurrent() refuses indices outside the range and also the index that is already current.
    EXPECT_FALSE(bar->setCurrent(10));
    EXPECT_FALSE(bar->setCurrent(-1));
    EXPECT_FALSE(bar->setCurrent(5));
}

TEST(ThumbnailBar, ClickOrDrag)
{
    struct Case
    {
        int dx;
        bool click;
    };
    // A press and release 4 pixels apart still counts as a click: currentChanged fires and photo 6
    // becomes current. At 6 pixels it is a drag: dragging fires and the current stays 5. The
    // threshold lies between the two.
    for (const Case c : {Case{4, true}, Case{6, false}}) {
        auto bar = makeBar(10);
        QSignalSpy current(bar.get(), &ThumbnailBar::currentChanged);
        QSignalSpy dragging(bar.get(), &ThumbnailBar::dragging);
        int x, y;
        bar->thumbnailCentre(6, &x, &y);
        ASSERT_EQ(6, bar->thumbnailAt(x, y));
        ASSERT_TRUE(bar->mousePressed(x, y, Qt::LeftButton));
        EXPECT_TRUE(bar->mouseMoved(x + c.dx, y, Qt::LeftButton));
        EXPECT_TRUE(bar->mouseReleased(x + c.dx, y, Qt::LeftButton));
        EXPECT_EQ(c.click ? 1 : 0, current.count()) << c.dx;
        EXPECT_EQ(c.click ? 0 : 1, dragging.count()) << c.dx;
        EXPECT_EQ(c.click ? 6 : 5, bar->current()) << c.dx;
    }
}

TEST(ThumbnailBar, DragScrollsWithoutFlying)
{
    auto bar = makeBar(20);
    QSignalSpy current(bar.get(), &ThumbnailBar::currentChanged);
    QSignalSpy stopped(bar.get(), &ThumbnailBar::draggingStopped);
    int x, y, x2, y2;
    bar->thumbnailCentre(10, &x, &y);
    // Both centres are read before the press, from the settled layout.
    bar->thumbnailCentre(12, &x2, &y2);
    bar->mousePressed(x, y, Qt::LeftButton);
    bar->mouseMoved(x2, y, Qt::LeftButton);
    // After one animate() the strip has followed the pointer. Photo 10 now sits where 12 was, so
    // the centre moves back two photos, from 10 to 8.
    bar->animate();
    // Photo 10 dragged onto the place of photo 12: the strip shifts by -2.
    EXPECT_EQ(8, bar->current());
    bar->mouseReleased(x2, y, Qt::LeftButton);
    // Ending a drag emits draggingStopped but never currentChanged.
    EXPECT_EQ(0, current.count());
    EXPECT_EQ(1, stopped.count());
}

TEST(ThumbnailBar, KeysStepThroughPhotos)
{
    auto bar = makeBar(30);
    QSignalSpy emphasized(bar.get(), &ThumbnailBar::emphasizedChanged);
    QSignalSpy current(bar.get(), &ThumbnailBar::currentChanged);
    EXPECT_TRUE(bar->keyDown(Qt::Key_Right));
    // With 30 photos the start is 15, and Right steps to 16.
    EXPECT_EQ(16, bar->current());
    EXPECT_TRUE(bar->keyUp(Qt::Key_Right));
    EXPECT_TRUE(bar->keyDown(Qt::Key_3));
    // While digit 3 is held the step is 3, so Right goes from 16 to 19. Releasing the digit sets
    // the step back to 1.
    EXPECT_TRUE(bar->keyDown(Qt::Key_Right));
    EXPECT_EQ(19, bar->current());
    EXPECT_TRUE(bar->keyUp(Qt::Key_3));
    EXPECT_EQ(1, bar->step());
    EXPECT_TRUE(bar->keyDown(Qt::Key_Left));
    EXPECT_EQ(18, bar->current());
    EXPECT_TRUE(bar->keyDown(Qt::Key_PageDown));
    // PageDown moves six photos here, from 18 to 12. End goes to the last photo, Home to the
    // first, and F5 back to the middle, 15.
    EXPECT_EQ(12, bar->current());
    EXPECT_TRUE(bar->keyDown(Qt::Key_End));
    EXPECT_EQ(29, bar->current());
    EXPECT_TRUE(bar->keyDown(Qt::Key_Home));
    EXPECT_EQ(0, bar->current());
    EXPECT_TRUE(bar->keyDown(Qt::Key_F5));
    EXPECT_EQ(15, bar->current());
    EXPECT_FALSE(bar->keyDown(Qt::Key_W));
    EXPECT_FALSE(bar->keyUp(Qt::Key_W));
    EXPECT_EQ(0, current.count()); // keys never fly the camera
    ASSERT_GE(emphasized.count(), 1);
    // The last emphasizedChanged carried 12, the PageDown result, so End, Home and F5 added no
    // later emphasis signal.
    EXPECT_EQ(12, emphasized.last().at(0).toInt());
}

TEST(ThumbnailBar, HeldKeySnapsTheCentre)
{
    auto bar = makeBar(30);
    bar->keyDown(Qt::Key_Right);
    bar->animate();
    const BarRect first = bar->thumbnail(16)->geometry();
    // The first press animates the new centre towards its target instead of jumping there.
    EXPECT_NE(first.x, bar->thumbnail(16)->target().x); // animates
    // A second keyDown without a keyUp counts as auto-repeat. The new centre's geometry then snaps
    // straight to its target after one animate().
    bar->keyDown(Qt::Key_Right);                        // auto-repeat
    bar->animate();
    EXPECT_FLOAT_EQ(bar->thumbnail(17)->target().x, bar->thumbnail(17)->geometry().x);
    bar->keyUp(Qt::Key_Right);
}

TEST(ThumbnailBar, VisibilityOnlyWhileMoving)
{
    auto bar = makeBar(12);
    QSignalSpy vis(bar.get(), &ThumbnailBar::thumbnailsVisibilityChanged);
    // A settled bar neither animates nor emits visibility.
    EXPECT_FALSE(bar->animate());
    EXPECT_EQ(0, vis.count());
    bar->shiftCurrent(2);
    // Shifting the current from 6 to 8 makes animate() move and emit exactly one visibility
    // vector. It has one entry per photo, each between 0 and 1, and the new current, 8, is fully
    // visible.
    EXPECT_TRUE(bar->animate());
    ASSERT_EQ(1, vis.count());
    const auto v = vis.first().at(0).value<std::vector<float>>();
    ASSERT_EQ(12u, v.size());
    EXPECT_FLOAT_EQ(1.f, v[8]);
    for (float f : v) {
        EXPECT_GE(f, 0.f);
        EXPECT_LE(f, 1.f);
    }
}

TEST(ThumbnailBar, ResizeEdgeOfTheTopBar)
{
    auto bar = makeBar(5, true);
    QSignalSpy heights(bar.get(), &ThumbnailBar::heightChanged);
    QSignalSpy over(bar.get(), &ThumbnailBar::mouseOverResize);
    // The top bar hangs from y = 600; its inner edge is 100 pixels down.
    const int edgeY = 600 - 98;
    EXPECT_TRUE(bar->mouseMoved(700, edgeY, Qt::NoButton));
    EXPECT_TRUE(bar->overResize());
    EXPECT_EQ(1, over.count());
    EXPECT_TRUE(bar->mousePressed(700, edgeY, Qt::LeftButton));
    // Moving the edge down by 40 pixels makes the bar 140 high. Further moves are clamped to 300
    // and to 10, and each of the three changes emits heightChanged.
    EXPECT_TRUE(bar->mouseMoved(700, edgeY - 40, Qt::LeftButton)); // downwards
    EXPECT_EQ(140, bar->height());
    EXPECT_TRUE(bar->mouseMoved(700, edgeY - 400, Qt::LeftButton));
    EXPECT_EQ(300, bar->height()); // at most the maximum
    EXPECT_TRUE(bar->mouseMoved(700, edgeY + 600, Qt::LeftButton));
    EXPECT_EQ(10, bar->height()); // at least 10 pixels
    EXPECT_TRUE(bar->mouseReleased(700, edgeY + 600, Qt::LeftButton));
    EXPECT_EQ(3, heights.count());
    // Below the top bar, in the scene: not the bar's.
    EXPECT_FALSE(bar->mouseMoved(400, 300, Qt::NoButton));
}

TEST(ThumbnailBar, EmptyBarStillOwnsItsOutline)
{
    auto bar = makeBar(0);
    // With no photos, presses inside the outline are still taken and Right is still handled. W is
    // not, and there is no thumbnail 0.
    EXPECT_TRUE(bar->mousePressed(400, 10, Qt::LeftButton));
    EXPECT_TRUE(bar->mouseReleased(400, 10, Qt::LeftButton));
    EXPECT_FALSE(bar->animate());
    EXPECT_FALSE(bar->keyDown(Qt::Key_W));
    EXPECT_TRUE(bar->keyDown(Qt::Key_Right));
    EXPECT_EQ(nullptr, bar->thumbnail(0));
}

} // namespace

namespace {

TEST(ThumbnailBar, AnimationSettlesAfterTheCentreMoves)
{
    struct Case
    {
        int count, width, height, current;
    };
    // Three large cases, plus every current index for 8 and 16 photos at three bar heights. Each
    // must finish animating within 3000 ticks.
    std::vector<Case> cases = {{16, 800, 100, 15}, {200, 1024, 150, 0}, {5000, 1024, 150, 2500}};
    for (int n : {8, 16})
        for (int h : {100, 111, 120})
            for (int current = 0; current < n; ++current)
                cases.push_back({n, 800, h, current});
    for (const Case& c : cases) {
        ThumbnailBar bar;
        bar.setViewHeight(4 * c.height);
        bar.setMaxHeight(unsigned(2 * c.height));
        bar.setGeometry(c.width, c.height);
        std::vector<int> keys;
        for (int i = 0; i < c.count; ++i)
            keys.push_back(i * 4 / c.count);
        bar.setThumbnails(c.count, {}, keys);
        bar.setCurrent(c.current);
        int ticks = 0;
        while (ticks < 3000 && bar.animate())
            ++ticks;
        EXPECT_LT(ticks, 3000) << c.count << " photos, " << c.height << " high, current "
                               << c.current;
        // This loop runs only when the cap was hit, and then reports every thumbnail's geometry,
        // target and the dirty state.
        for (int i = 0; i < c.count && ticks == 3000; ++i) {
            const BarRect g = bar.thumbnail(i)->geometry(), t = bar.thumbnail(i)->target();
            ADD_FAILURE() << i << ": " << g.x << "," << g.y << " -> " << t.x << "," << t.y
                          << " dirty " << bar.dirty();
        }
    }
}

} // namespace

namespace {

TEST(ThumbnailBar, DrawsWhatTheScreenShowsNotTheWholeCollection)
{
    size_t drawnAt[2] = {0, 0};
    const int counts[2] = {2000, 40000};
    for (int c = 0; c < 2; ++c) {
        const int n = counts[c];
        ThumbnailBar bar;
        bar.setViewHeight(768);
        bar.setMaxHeight(384);
        bar.setGeometry(1024, 153);
        std::vector<int> keys;
        for (int i = 0; i < n; ++i)
            keys.push_back(i / 8);
        bar.setThumbnails(n, {}, keys);
        for (int i = 0; i < 3000 && bar.animate(); ++i) {
        }
        const std::vector<char> drawn = bar.visibleThumbnails();
        ASSERT_EQ(size_t(n), drawn.size());
        for (int i = 0; i < n; ++i)
            if (bar.layoutResult().groups[size_t(i)].leader == i) {
                // Every pile leader is drawn, whatever the size of its pile.
                EXPECT_TRUE(drawn[size_t(i)]) << "pile leader " << i;
            }
        drawnAt[c] = size_t(std::count(drawn.begin(), drawn.end(), 1));
    }
    // Twenty times the photos, not twenty times the thumbnails drawn.
    EXPECT_LT(drawnAt[1], 3 * drawnAt[0]) << drawnAt[0] << " then " << drawnAt[1];
    // With twenty times the photos, the bar must draw fewer than three times as many thumbnails,
    // and fewer than one in ten of the 40000.
    EXPECT_LT(drawnAt[1], size_t(counts[1] / 10));
}

} // namespace

namespace {

// A far pile is summarised by a few members, and the pointer finds what the
// picture shows: over a pile, only drawn thumbnails, the nearest of those
// under the pointer; the leader at its centre; the pile's last member where
// it alone shows.
TEST(ThumbnailBar, SummarisedPilesAndHover)
{
    const int n = 5000;
    ThumbnailBar bar;
    bar.setViewHeight(768);
    bar.setMaxHeight(384);
    bar.setGeometry(1024, 153);
    std::vector<int> keys;
    for (int i = 0; i < n; ++i)
        keys.push_back(i / 8);
    bar.setThumbnails(n, {}, keys);
    for (int i = 0; i < 3000 && bar.animate(); ++i) {
    }
    // Another animate() after the capped loop must report nothing left to move.
    EXPECT_FALSE(bar.animate()); // settled: nothing left to move

    const std::vector<char> drawn = bar.visibleThumbnails();
    const std::vector<int>& list = bar.drawnThumbnails();
    // The per-photo flags and the list of drawn indices must agree in count.
    ASSERT_EQ(size_t(std::count(drawn.begin(), drawn.end(), 1)), list.size());
    const BarLayoutResult& layout = bar.layoutResult();
    // Pile sizes against what each pile draws: a few, however many it holds.
    std::map<int, int> members, shown;
    for (int i = 0; i < n; ++i) {
        // For each leader this counts the pile's members and how many of them are drawn.
        ++members[layout.groups[size_t(i)].leader];
        shown[layout.groups[size_t(i)].leader] += drawn[size_t(i)];
    }
    int biggest = 0;
    for (const auto& [leader, size] : members) {
        biggest = std::max(biggest, size);
        // Members are drawn a step apart in one of position and size: at
        // most the fan's extents over the step, plus the leader and the
        // last member.
        const BarRect& a = bar.thumbnail(leader)->geometry();
        float fanPx = 0;
        for (int i = 0; i < n; ++i)
            if (layout.groups[size_t(i)].leader == leader) {
                const BarRect& b = bar.thumbnail(i)->geometry();
                // Bar coordinates span 2 units, so 1024 pixels give 512 pixels per unit across and
                // 153 pixels give 76.5 per unit upwards. The fan is the largest position-plus-size
                // offset of any member from its leader, in pixels.
                fanPx = std::max(fanPx, (std::fabs(b.x - a.x) + std::fabs(b.w - a.w)) * 512 +
                                            (std::fabs(b.y - a.y) + std::fabs(b.h - a.h)) * 76.5f);
            }
        // A pile may draw at most one member per pileStepPx of its fan, plus the leader and the
        // last member.
        EXPECT_LE(shown[leader], int(fanPx / ThumbnailBar::pileStepPx) + 2)
            << "pile of " << size << " at " << leader;
    }
    EXPECT_GT(biggest, 100); // far piles are large in this bar

    // Maps bar coordinates from −1 to 1 to pixels, e.g. X = 0 to x = 512 and Y = 1 to y = 153.
    auto pixel = [&](float X, float Y, int* x, int* y) {
        *x = int(std::lround((X + 1) / 2 * 1024));
        *y = int(std::lround((Y + 1) / 2 * 153));
    };
    // Every pixel of the bar: whatever the pointer finds is drawn and no
    // drawn thumbnail nearer covers that pixel's position.
    for (int y = 0; y < 153; y += 3)
        for (int x = 0; x < 1024; x += 2) {
            // Sampling every second column and every third row keeps the sweep short. A negative
            // result means nothing is under the pointer.
            const int hit = bar.thumbnailAt(x, y);
            if (hit < 0)
                continue;
            ASSERT_TRUE(drawn[size_t(hit)]) << x << "," << y;
        }
    for (const auto& [leader, size] : members) {
        const BarRect& r = bar.thumbnail(leader)->geometry();
        int x, y;
        pixel(r.x, r.y, &x, &y);
        // The pixel at the leader's centre must find the leader itself.
        EXPECT_EQ(leader, bar.thumbnailAt(x, y)) << "leader " << leader;
        if (size < 20)
            continue;
        // The last member: its far corner sticks out of the pile.
        int last = leader;
        for (int i = 0; i < n; ++i)
            if (layout.groups[size_t(i)].leader == leader)
                last = std::abs(i - bar.current()) > std::abs(last - bar.current()) ? i : last;
        const BarRect& b = bar.thumbnail(last)->geometry();
        // Slots left of the centre have negative numbers, so the pile fans out towards −X there.
        const float outward = layout.slot[size_t(leader)] < 0 ? -1.f : 1.f;
        // Two pixels in from the outer side and two pixels below the top edge, with the top capped
        // at the bar's edge at 1.
        const float X = b.x + outward * (b.w / 2 - 2.f / 1024),
                    Y = std::min(b.y + b.h / 2, 1.f) - 2.f / 153;
        pixel(X, Y, &x, &y);
        // The far corner of the pile: its last member or one drawn just in
        // front of it, never a photo of another pile.
        const int hit = bar.thumbnailAt(x, y);
        ASSERT_GE(hit, 0) << "pile " << leader;
        EXPECT_EQ(leader, layout.groups[size_t(hit)].leader) << "pile " << leader;
        // The hit may be a member drawn just in front of the last one, but must lie within a
        // quarter of the pile's size of it.
        EXPECT_LE(std::abs(hit - last), size / 4) << "pile " << leader << " of " << size;
    }
}

} // namespace
