// Small vector and noise helpers for the procedural demo scene. Everything is
// plain single-threaded float arithmetic with integer hashing, so the same
// inputs give the same bits on every run.
#pragma once

#include <cmath>
#include <cstdint>

namespace demo {

struct Vec3
{
    float x = 0, y = 0, z = 0;
};

inline Vec3 operator+(Vec3 a, Vec3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vec3 operator-(Vec3 a, Vec3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vec3 operator*(Vec3 a, float s)
{
    return {a.x * s, a.y * s, a.z * s};
}
inline Vec3 operator*(Vec3 a, Vec3 b)
{
    return {a.x * b.x, a.y * b.y, a.z * b.z};
}
inline float dot(Vec3 a, Vec3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3 cross(Vec3 a, Vec3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(Vec3 a)
{
    return std::sqrt(dot(a, a));
}
inline Vec3 normalize(Vec3 a)
{
    const float l = length(a);
    return l > 0 ? a * (1.f / l) : a;
}
inline Vec3 mix(Vec3 a, Vec3 b, float t)
{
    return a + (b - a) * t;
}
inline float mix(float a, float b, float t)
{
    return a + (b - a) * t;
}
inline float clamp01(float v)
{
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}
inline float smoothstep(float e0, float e1, float x)
{
    const float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}

constexpr float pi = 3.14159265358979f;

// Integer hash of a lattice point and a seed; the noise functions below are
// built on it rather than on a random generator so that any point can be
// evaluated in any order.
inline uint32_t hash(int x, int y, int z, uint32_t seed)
{
    uint32_t h = seed * 0x9E3779B9u;
    h ^= uint32_t(x) * 0x85EBCA6Bu;
    h = (h << 13) | (h >> 19);
    h ^= uint32_t(y) * 0xC2B2AE35u;
    h = (h << 17) | (h >> 15);
    h ^= uint32_t(z) * 0x27D4EB2Fu;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}
inline float hash01(int x, int y, int z, uint32_t seed)
{
    return float(hash(x, y, z, seed) >> 8) * (1.f / 16777216.f);
}

// Gradient noise in [-1, 1] (roughly), smooth, zero at lattice points.
float noise(Vec3 p, uint32_t seed);
// Sum of octaves of noise(); frequency doubles and amplitude halves each
// octave. Result roughly in [-1, 1].
float fbm(Vec3 p, int octaves, uint32_t seed);

// Cellular (Worley) noise in the plane: distances to the nearest and second
// nearest jittered feature point, and a hash of the nearest point's cell.
struct Cell
{
    float f1, f2;
    uint32_t id;
};
Cell cellular(float x, float y, uint32_t seed);
Cell cellular3(Vec3 p, uint32_t seed);

} // namespace demo
