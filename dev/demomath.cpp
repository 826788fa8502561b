// Noise functions of the procedural demo scene.
#include "demomath.h"

namespace demo {

namespace {

// Quintic ramp 6t^5 - 15t^4 + 10t^3: fade(0) = 0, fade(1) = 1, fade(0.5) = 0.5, and its first and
// second derivatives vanish at both ends, so the interpolated noise has no creases at cell
// borders.
inline float fade(float t)
{
    return t * t * t * (t * (t * 6 - 15) + 10);
}

// One of twelve edge directions of a cube, chosen by the hash.
inline float gradDot(uint32_t h, float x, float y, float z)
{
    // Each of the twelve cases dots the offset with a vector that has two components of ±1 and one
    // of 0.
    switch (h % 12) {
    case 0:
        return x + y;
    case 1:
        return -x + y;
    case 2:
        return x - y;
    case 3:
        return -x - y;
    case 4:
        return x + z;
    case 5:
        return -x + z;
    case 6:
        return x - z;
    case 7:
        return -x - z;
    case 8:
        return y + z;
    case 9:
        return -y + z;
    case 10:
        return y - z;
    default:
        return -y - z;
    }
}

} // namespace

float noise(Vec3 p, uint32_t seed)
{
    // Floor rather than truncation keeps negative coordinates right: p.x = -0.3 gives cell -1 and
    // offset x = 0.7.
    const float fx = std::floor(p.x), fy = std::floor(p.y), fz = std::floor(p.z);
    const int ix = int(fx), iy = int(fy), iz = int(fz);
    const float x = p.x - fx, y = p.y - fy, z = p.z - fz;
    const float u = fade(x), v = fade(y), w = fade(z);
    float c[8];
    for (int k = 0; k < 8; ++k) {
        // The bits of k pick the corner: bit 0 for x, bit 1 for y, bit 2 for z, so c[3] is the
        // corner (1, 1, 0).
        const int dx = k & 1, dy = (k >> 1) & 1, dz = (k >> 2) & 1;
        c[k] = gradDot(hash(ix + dx, iy + dy, iz + dz, seed), x - float(dx), y - float(dy),
                       z - float(dz));
    }
    // Blends along x, then y, then z. At a lattice point u = v = w = 0 gives c[0], whose offset is
    // zero, hence the zero there.
    const float x00 = mix(c[0], c[1], u), x10 = mix(c[2], c[3], u);
    const float x01 = mix(c[4], c[5], u), x11 = mix(c[6], c[7], u);
    return mix(mix(x00, x10, v), mix(x01, x11, v), w);
}

float fbm(Vec3 p, int octaves, uint32_t seed)
{
    float sum = 0, amp = 0.5f, norm = 0;
    for (int i = 0; i < octaves; ++i) {
        // Each octave gets its own seed, 101 apart, so the layers do not repeat each other.
        sum += amp * noise(p, seed + uint32_t(i) * 101u);
        norm += amp;
        // Rotating a little between octaves hides the lattice.
        p = Vec3{p.x * 1.6f + p.z * 1.2f, p.y * 2.f, p.z * 1.6f - p.x * 1.2f};
        amp *= 0.5f;
    }
    // Dividing by the summed amplitudes gives a weighted average; for 3 octaves norm is 0.5 + 0.25
    // + 0.125 = 0.875.
    return sum / norm * 1.4f;
}

Cell cellular(float x, float y, uint32_t seed)
{
    const int ix = int(std::floor(x)), iy = int(std::floor(y));
    Cell c{1e9f, 1e9f, 0};
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            const int cx = ix + i, cy = iy + j;
            // The feature point stays inside its own cell, within [0.1, 0.9] of each side, so the
            // 3 x 3 neighbourhood around the sample's cell holds the points that matter.
            const float px = float(cx) + 0.1f + 0.8f * hash01(cx, cy, 0, seed);
            const float py = float(cy) + 0.1f + 0.8f * hash01(cx, cy, 1, seed);
            const float d = std::sqrt((px - x) * (px - x) + (py - y) * (py - y));
            if (d < c.f1) {
                c.f2 = c.f1;
                c.f1 = d;
                c.id = hash(cx, cy, 2, seed);
            } else if (d < c.f2) {
                c.f2 = d;
            }
        }
    return c;
}

Cell cellular3(Vec3 p, uint32_t seed)
{
    const int ix = int(std::floor(p.x)), iy = int(std::floor(p.y)), iz = int(std::floor(p.z));
    Cell c{1e9f, 1e9f, 0};
    for (int k = -1; k <= 1; ++k)
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) {
                const int cx = ix + i, cy = iy + j, cz = iz + k;
                const uint32_t h = hash(cx, cy, cz, seed);
                // Three 10-bit fields of one hash jitter the point within [0.15, 0.85] of its cell
                // on each axis. The full hash doubles as the cell id.
                const Vec3 q{float(cx) + 0.15f + 0.7f * float(h & 1023u) / 1023.f,
                             float(cy) + 0.15f + 0.7f * float((h >> 10) & 1023u) / 1023.f,
                             float(cz) + 0.15f + 0.7f * float((h >> 20) & 1023u) / 1023.f};
                const float d = length(q - p);
                if (d < c.f1) {
                    c.f2 = c.f1;
                    c.f1 = d;
                    c.id = h;
                } else if (d < c.f2) {
                    c.f2 = d;
                }
            }
    return c;
}

} // namespace demo
