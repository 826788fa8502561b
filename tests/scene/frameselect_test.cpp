// Which shot frames a view draws: culled outside the view volume, small ones
// piled by size class and cell, near ones always drawn; in index order.
#include "scene/frameselect.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The eye at the origin looking down -z; 60 degrees vertical field of view,
// 800 x 600 pixels: at depth d one pixel spans about d / 520 units.
FrameView standardView(int w = 800, int h = 600)
{
    FrameView v{};
    for (int i = 0; i < 16; ++i)
        v.modelview[i] = v.projection[i] = (i % 5 == 0) ? 1.f : 0.f;
    const float f = 1 / std::tan(3.14159265f / 6), n = 0.1f, far = 1000.f;
    for (float& x : v.projection)
        x = 0;
    v.projection[0] = f * float(h) / float(w);
    v.projection[5] = f;
    v.projection[10] = (far + n) / (n - far);
    v.projection[11] = -1;
    v.projection[14] = 2 * far * n / (n - far);
    v.width = w;
    v.height = h;
    return v;
}

} // namespace

TEST(FrameSelect, CullsAndPiles)
{
    const float sub = 0.002f; // radius: 2 mm at 10 units is about 0.2 px across
    struct Case
    {
        const char* name;
        std::vector<FrameSphere> frames;
        std::vector<int> drawn;
    };
    const Case cases[] = {
        {"in view", {{0, 0, -10, 1}}, {0}},
        {"behind the eye", {{0, 0, 10, 1}}, {}},
        {"left of the view", {{-30, 0, -10, 1}}, {}},
        {"above the view", {{0, 30, -10, 1}}, {}},
        {"beyond the far plane", {{0, 0, -1200, 1}}, {}},
        {"centre outside, sphere reaching in", {{-7, 0, -10, 2}}, {0}},
        {"holding the eye", {{0, 0, 0.5f, 1}}, {0}},
        {"small ones in one pixel: the first stands for them",
         {{0, 0, -10, sub}, {0.0001f, 0, -10, sub}, {0, 0.0001f, -10, sub}},
         {0}},
        {"small ones in different pixels",
         {{0, 0, -10, sub}, {0.5f, 0, -10, sub}, {0, 0.5f, -10, sub}},
         {0, 1, 2}},
        {"a large one over a pile is drawn as well",
         {{0, 0, -10, sub}, {0, 0, -10, 1}, {0.0001f, 0, -10, sub}},
         {0, 1}},
        {"a small one outside does not take a pixel", {{-30, 0, -10, sub}, {0, 0, -10, sub}}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> out;
        std::vector<std::uint64_t> scratch;
        selectFrames(c.frames, standardView(), out, scratch);
        EXPECT_EQ(c.drawn, out);
    }
}

// The pixel grid follows the viewport and the eye's pose; no viewport draws
// nothing; a pile is per call, not remembered from the last one.
TEST(FrameSelect, ViewportPoseAndRepeatedCalls)
{
    const std::vector<FrameSphere> frames{{0, 0, -10, 0.002f}, {0.01f, 0, -10, 0.002f}};
    std::vector<std::uint64_t> scratch;
    std::vector<int> out;
    // 0.01 units at depth 10 is about half a pixel at 800 x 600 ...
    selectFrames(frames, standardView(), out, scratch);
    EXPECT_EQ(std::vector<int>({0}), out);
    // ... and about five at 8000 x 6000 (the frames themselves stay under
    // one pixel: 0.004 units across).
    out.clear();
    FrameView big = standardView(8000, 6000);
    selectFrames(frames, big, out, scratch);
    EXPECT_EQ(std::vector<int>({0, 1}), out);
    out.clear();
    selectFrames(frames, standardView(), out, scratch);
    EXPECT_EQ(std::vector<int>({0}), out);

    out.clear();
    selectFrames(frames, standardView(0, 0), out, scratch);
    EXPECT_TRUE(out.empty());

    // The eye moved 20 units along +z: a frame at z = 5 is now in front.
    FrameView moved = standardView();
    moved.modelview[14] = -20;
    out.clear();
    selectFrames({{0, 0, 5, 1}}, moved, out, scratch);
    EXPECT_EQ(std::vector<int>({0}), out);
}
