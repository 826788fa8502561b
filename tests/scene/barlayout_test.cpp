// Bar outline, slot table and lens layout, checked against values worked out
// by hand from the curve and slot definitions.
#include "scene/barlayout.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numeric>

namespace {

TEST(BezierCurve, DefaultInnerOutline)
{
    const BarShape shape;
    struct Case
    {
        float x, y, tolerance;
    };
    // Flat at the full height round the centre, a dip near |X| 0.25, full
    // height again from 0.8 on; outside the curve's x range the end points.
    const Case cases[] = {{0.f, 1.f, 1e-6f},  {0.05f, 1.f, 1e-6f}, {0.25f, 0.42f, 0.02f},
                          {0.8f, 1.f, 1e-3f}, {1.5f, 1.f, 1e-4f},  {-3.f, 1.f, 1e-6f}};
    for (const Case& c : cases)
        EXPECT_NEAR(c.y, shape.upper.yForX(c.x), c.tolerance) << "x " << c.x;
    EXPECT_FLOAT_EQ(-1.f, shape.lower.yForX(0.3f));
    const BezierCurve::Point mid = shape.upper.point(0.5);
    EXPECT_NEAR(0.33125, mid[0], 1e-12);
    EXPECT_NEAR(0.4375, mid[1], 1e-12);
}

TEST(BarShape, DefaultSlotTable)
{
    const BarShape shape; // 800 x 100 pixels
    EXPECT_EQ(28, shape.tableSize());
    EXPECT_EQ(8, shape.slotCount());
    EXPECT_FLOAT_EQ(2.f, shape.slotHeight(0));
    EXPECT_FLOAT_EQ(0.f, shape.slotX(0));
    EXPECT_EQ(1, shape.stackSize(0));
    EXPECT_NEAR(0.175f, shape.slotStart(1), 1e-6f);
    EXPECT_EQ(1, shape.stackSize(1));
    EXPECT_NEAR(1.47f, shape.slotHeight(1), 0.02f);
    for (int i = 0; i < shape.tableSize(); ++i) {
        if (shape.slotStart(i) >= 1.0f) {
            EXPECT_EQ(6, shape.stackSize(i)) << "slot " << i;
        }
        // Rows and gaps fill the outline exactly.
        const int n = shape.stackSize(i);
        EXPECT_NEAR(shape.slotUpper(i) - shape.slotLower(i),
                    shape.slotHeight(i) * (n + (n - 1) * shape.spacing), 1e-5f);
    }
    EXPECT_EQ(6, shape.stackSize(1000)); // beyond the table: its last slot
}

TEST(BarShape, ContainsAndSlotGeometry)
{
    const BarShape shape;
    struct Case
    {
        float X, Y;
        bool inside;
    };
    const Case cases[] = {{0, 0.99f, true},     {0, -1, true},      {0.3f, 0.9f, false},
                          {-0.3f, 0.3f, true},  {0.9f, 0.9f, true}, {0, 1.01f, false},
                          {0.5f, -1.01f, false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.inside, shape.contains(c.X, c.Y)) << c.X << " " << c.Y;

    const BarRect centre = shape.slotGeometry(0, 0);
    EXPECT_FLOAT_EQ(0.f, centre.x);
    EXPECT_FLOAT_EQ(0.f, centre.y);
    EXPECT_FLOAT_EQ(-0.6f, centre.z);
    EXPECT_FLOAT_EQ(2.f, centre.h);
    EXPECT_FLOAT_EQ(2.f * shape.ratio(), centre.w);
    const BarRect left = shape.slotGeometry(-3, 1);
    const BarRect right = shape.slotGeometry(3, 1);
    EXPECT_FLOAT_EQ(-right.x, left.x);
    EXPECT_FLOAT_EQ(right.y, left.y);
    EXPECT_FLOAT_EQ(shape.slotLower(3) + shape.slotHeight(3) * (1.05f + 0.5f), right.y);
    const BarRect far = shape.slotGeometry(5000, 0);
    const BarRect last = shape.slotGeometry(shape.tableSize() - 1, 0);
    EXPECT_FLOAT_EQ(last.x, far.x);
    EXPECT_FLOAT_EQ(last.h, far.h);

    BarShape empty;
    empty.width = 0;
    empty.recompute();
    EXPECT_EQ(0, empty.tableSize());
    EXPECT_FALSE(empty.contains(0, 0));
    EXPECT_FLOAT_EQ(0.f, empty.slotGeometry(2, 0).w);
}

std::vector<int> iota(int n)
{
    std::vector<int> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

TEST(BarLayout, PilesGroupAlignedBlocksOfKeys)
{
    const BarShape shape;
    BarLayoutResult out;
    float left = 0, right = 0;
    // Keys equal to the indices: at slot distance s the level is s, so
    // photos share a pile when they agree after dropping s low bits.
    const std::vector<int> keys = iota(16);
    layoutBar(shape, keys, std::vector<float>(16, 0.f), 7, 0, left, right, out);
    EXPECT_EQ(0, out.slot[7]);
    EXPECT_EQ(1, out.slot[8]);
    EXPECT_EQ(8, out.groups[9].leader); // 8 >> 1 == 9 >> 1
    EXPECT_EQ(1, out.groups[9].position);
    EXPECT_EQ(1, out.groups[8].size);
    EXPECT_EQ(8, out.stackedOn[9]);
    EXPECT_EQ(10, out.groups[10].leader); // 9 >> 1 != 10 >> 1
    EXPECT_EQ(2, out.slot[10]);
    EXPECT_EQ(10, out.groups[11].leader); // level 2: 10 >> 2 == 11 >> 2
    EXPECT_EQ(-1, out.slot[6]);
    EXPECT_EQ(6, out.groups[6].leader);
    EXPECT_EQ(5, out.groups[5].leader); // level 1: 5 >> 1 != 6 >> 1
    EXPECT_EQ(-2, out.slot[5]);
    EXPECT_EQ(5, out.groups[4].leader); // level 2: 4 >> 2 == 5 >> 2

    // The current photo: alone, at the centre, the full bar height, in front.
    const BarRect c = out.targets[7];
    EXPECT_FLOAT_EQ(0.f, c.x);
    EXPECT_FLOAT_EQ(2.f, c.h);
    EXPECT_FLOAT_EQ(-0.99f, c.z);
    EXPECT_EQ(0, out.groups[7].size);
    // A pile member shrinks and moves outwards and up from its leader.
    EXPECT_LT(out.targets[9].w, shape.slotGeometry(1, 0).w);
    EXPECT_GT(out.targets[9].x, out.targets[8].x);
    EXPECT_GT(out.targets[9].y, out.targets[8].y);
}

TEST(BarLayout, CurrentPhotoNeverPiled)
{
    const BarShape shape;
    BarLayoutResult out;
    float left = 0, right = 0;
    const std::vector<int> keys(9, 3); // every photo has the same key
    layoutBar(shape, keys, std::vector<float>(9, 0.f), 4, 0, left, right, out);
    EXPECT_EQ(4, out.groups[4].leader);
    EXPECT_EQ(0, out.groups[4].size);
    EXPECT_EQ(3, out.groups[3].leader);
    EXPECT_EQ(5, out.groups[5].leader);
    EXPECT_EQ(1, out.slot[5]);
    EXPECT_EQ(5, out.groups[8].leader); // the rest pile on the first neighbour
    EXPECT_FLOAT_EQ(0.f, out.targets[4].x);
}

TEST(BarLayout, FewPhotosKeepAdjustmentsAtZero)
{
    const BarShape shape;
    for (int n : {1, 2, 5}) {
        BarLayoutResult out;
        float left = 0, right = 0;
        const bool again = layoutBar(shape, iota(n), std::vector<float>(size_t(n), 0.f), n / 2, 0,
                                     left, right, out);
        EXPECT_FALSE(again) << n;
        EXPECT_EQ(0.f, left) << n;
        EXPECT_EQ(0.f, right) << n;
        EXPECT_EQ(size_t(n), out.targets.size());
    }
    BarLayoutResult out;
    float left = 0, right = 0;
    EXPECT_FALSE(layoutBar(shape, {}, {}, 0, 0, left, right, out));
    EXPECT_TRUE(out.targets.empty());
}

TEST(BarLayout, RowsOrderPilesByDrawnHeight)
{
    const BarShape shape;
    BarLayoutResult out;
    float left = 0, right = 0;
    // Far enough out, slots have several rows; piles drawn lower get lower
    // rows, whatever their index.
    const int n = 60;
    std::vector<float> y(size_t(n), 0.f);
    for (int i = 0; i < n; ++i)
        y[size_t(i)] = float(n - i); // higher indices are drawn lower
    layoutBar(shape, iota(n), y, 0, 4, left, right, out);
    int checked = 0;
    for (int i = 1; i + 1 < n; ++i) {
        const int j = i + 1;
        if (out.groups[i].leader == i && out.groups[j].leader == j && out.slot[i] == out.slot[j]) {
            EXPECT_GT(out.row[i], out.row[j]) << i;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST(BarLayout, OverflowCoarsensUntilTheEndsFit)
{
    const BarShape shape;
    // Keys far apart: dropping a few low bits, as the slots near the centre
    // do, groups nothing, so the strip overflows until the adjustments
    // coarsen the grouping.
    const int n = 3000;
    std::vector<int> keys = iota(n);
    for (int& k : keys)
        k <<= 8;
    std::vector<float> y(size_t(n), 0.f);
    BarLayoutResult out;
    float left = 0, right = 0;
    int runs = 0;
    bool again = true;
    while (again && runs < 500) {
        again = layoutBar(shape, keys, y, n / 2, 0, left, right, out);
        ++runs;
    }
    EXPECT_FALSE(again) << "adjustments did not settle";
    EXPECT_GT(left, 0.f);
    EXPECT_GT(right, 0.f);
    // The outermost thumbnails, plus one more width, lie about inside the
    // bar: within one adjustment step of the edge.
    const BarRect& first = out.targets.front();
    const BarRect& last = out.targets.back();
    const float step = 2.f / float(2 * shape.slotCount() - 1);
    EXPECT_GE(first.x - 1.5f * first.w, -1.f - step);
    EXPECT_LE(last.x + 1.5f * last.w, 1.f + step);
}

} // namespace
