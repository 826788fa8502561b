// Shot frames a view draws: frustum culling and piling by pixel.
#include "frameselect.h"

#include <algorithm>
#include <cmath>

namespace {

// m (column-major) times (x, y, z, 1).
void transform(const float* m, float x, float y, float z, float out[4])
{
    for (int row = 0; row < 4; ++row)
        out[row] = m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row];
}

// a * b, column-major.
void multiply(const float* a, const float* b, float* out)
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float s = 0;
            for (int k = 0; k < 4; ++k)
                s += a[4 * k + r] * b[4 * c + k];
            out[4 * c + r] = s;
        }
}

struct Plane
{
    float a, b, c, d;
};

// The six planes of the view volume of a combined matrix, normalised so that
// a plane's value at a point is its distance (inside positive).
void viewPlanes(const float* m, Plane planes[6])
{
    auto row = [m](int r, int c) { return m[4 * c + r]; };
    for (int i = 0; i < 3; ++i)
        for (int sign : {1, -1}) {
            Plane& p = planes[2 * i + (sign < 0)];
            p = {row(3, 0) + float(sign) * row(i, 0), row(3, 1) + float(sign) * row(i, 1),
                 row(3, 2) + float(sign) * row(i, 2), row(3, 3) + float(sign) * row(i, 3)};
            const float n = std::sqrt(p.a * p.a + p.b * p.b + p.c * p.c);
            if (n > 0) {
                p.a /= n;
                p.b /= n;
                p.c /= n;
                p.d /= n;
            }
        }
}

} // namespace

void selectFrames(const std::vector<FrameSphere>& frames, const FrameView& view,
                  std::vector<int>& out, std::vector<std::uint64_t>& scratch)
{
    if (view.width <= 0 || view.height <= 0)
        return;
    float mvp[16];
    multiply(view.projection, view.modelview, mvp);
    Plane planes[6];
    viewPlanes(mvp, planes);
    // Pixels per world unit at eye depth 1, along the wider-scaled axis.
    const float scale = std::max(std::fabs(view.projection[0]) * float(view.width),
                                 std::fabs(view.projection[5]) * float(view.height)) /
                        2;
    // One bit grid per size class: frames of 1, 2, 4 ... pixels, cells of
    // a quarter of that.
    int classes = 1;
    while (float(1 << classes) < framePileDiameterPx)
        ++classes;
    auto cellShift = [](int k) { return std::max(0, k - 2); };
    std::vector<std::size_t> gridStart(std::size_t(classes) + 1, 0);
    for (int k = 0; k < classes; ++k) {
        const std::size_t w = std::size_t((view.width >> cellShift(k)) + 1),
                          h = std::size_t((view.height >> cellShift(k)) + 1);
        gridStart[std::size_t(k) + 1] = gridStart[std::size_t(k)] + w * h;
    }
    scratch.assign((gridStart.back() + 63) / 64, 0);

    const int n = int(frames.size());
    for (int i = 0; i < n; ++i) {
        const FrameSphere& f = frames[std::size_t(i)];
        bool outside = false;
        for (const Plane& p : planes)
            if (p.a * f.x + p.b * f.y + p.c * f.z + p.d < -f.r) {
                outside = true;
                break;
            }
        if (outside)
            continue;
        float clip[4];
        transform(mvp, f.x, f.y, f.z, clip);
        const float depth = clip[3];
        if (!(depth > f.r) || 2 * f.r * scale >= framePileDiameterPx * depth) {
            out.push_back(i);
            continue;
        }
        // Piled: the first frame of its class in its cell stands for all.
        const float diameter = 2 * f.r * scale / depth;
        int k = 0;
        while (k + 1 < classes && float(2 << k) <= diameter)
            ++k;
        const float px = (clip[0] / depth + 1) / 2 * float(view.width);
        const float py = (clip[1] / depth + 1) / 2 * float(view.height);
        const int shift = cellShift(k);
        const int x = std::clamp(int(std::floor(px)), 0, view.width - 1) >> shift;
        const int y = std::clamp(int(std::floor(py)), 0, view.height - 1) >> shift;
        const std::size_t bit = gridStart[std::size_t(k)] +
                                std::size_t(y) * std::size_t((view.width >> shift) + 1) +
                                std::size_t(x);
        std::uint64_t& word = scratch[bit / 64];
        const std::uint64_t mask = std::uint64_t(1) << (bit % 64);
        if (word & mask)
            continue;
        word |= mask;
        out.push_back(i);
    }
}
