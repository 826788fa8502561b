// Bilinear texture sampling for baking textures into vertex colours.
#include "texturesample.h"

#include <cmath>

namespace {

// The pixel index and weight of the next one along an axis of n pixels,
// repeating: coordinate t in texture units.
void axis(double t, int n, int& i0, int& i1, double& w)
{
    // Scales the coordinate's fraction to pixels and shifts by half a pixel so pixel centres fall
    // on integers; for t = 1.3, n = 4: 0.3 * 4 - 0.5 = 0.7, so f = 0, w = 0.7, i0 = 0, i1 = 1.
    const double x = (t - std::floor(t)) * n - 0.5; // in [-0.5, n - 0.5)
    const double f = std::floor(x);
    w = x - f;
    long i = long(f);
    // The double modulo wraps negative indices: t = 0.05, n = 4 gives x = -0.3, f = -1, w = 0.7,
    // i0 = 3 and i1 = 0.
    i0 = int(((i % n) + n) % n);
    i1 = int((((i + 1) % n) + n) % n);
}

} // namespace

bool sampleBilinear(const TexturePicture& picture, float u, float v, float out[4])
{
    if (!picture.usable() || !std::isfinite(u) || !std::isfinite(v))
        return false;
    int x0, x1, y0, y1;
    double wx, wy;
    axis(double(u), picture.width, x0, x1, wx);
    axis(double(v), picture.height, y0, y1, wy);
    const size_t w = size_t(picture.width);
    // Index arithmetic is done in size_t, so large pictures do not overflow int.
    const uint8_t* p00 = &picture.rgba[4 * (size_t(y0) * w + size_t(x0))];
    const uint8_t* p10 = &picture.rgba[4 * (size_t(y0) * w + size_t(x1))];
    const uint8_t* p01 = &picture.rgba[4 * (size_t(y1) * w + size_t(x0))];
    const uint8_t* p11 = &picture.rgba[4 * (size_t(y1) * w + size_t(x1))];
    for (int c = 0; c < 4; ++c) {
        // Blends along x within each row first, then between the two rows along y.
        const double bottom = p00[c] * (1 - wx) + p10[c] * wx;
        const double top = p01[c] * (1 - wx) + p11[c] * wx;
        out[c] = float(bottom * (1 - wy) + top * wy);
    }
    return true;
}

void cornerColour(const CMesh& mesh, const CFace& f, int k,
                  const std::vector<TexturePicture>& pictures, float out[4])
{
    const CVertex& v = mesh.vert[size_t(f.v[size_t(k)])];
    for (int c = 0; c < 4; ++c)
        out[c] = float(v.c[size_t(c)]);
    const CWedgeTex& t = f.wt[size_t(k)];
    float texel[4];
    // Texels divided by 255 keep the product in 0..255: vertex 200 times texel 128 gives about
    // 100.4.
    if (t.n >= 0 && size_t(t.n) < pictures.size() &&
        sampleBilinear(pictures[size_t(t.n)], t.u, t.v, texel))
        for (int c = 0; c < 4; ++c)
            out[c] = out[c] * texel[c] / 255.0f;
}
