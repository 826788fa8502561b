// Small fixed-size matrix helpers; products are accumulated in double so that
// chained camera transforms lose no more precision than a single float store.
#include "mat4.h"

#include <cmath>

namespace vistrel {

// Right-handed cross product; for example, (1, 0, 0) × (0, 1, 0) traces to (0·0 − 0·1, 0·0 − 1·0,
// 1·1 − 0·0) = (0, 0, 1).
Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

float length(const Vec3& v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

Vec3 normalized(const Vec3& v)
{
    const float l = length(v);
    // The test is l > 0 rather than l != 0, so a NaN length also returns v unchanged.
    return l > 0 ? Vec3{v[0] / l, v[1] / l, v[2] / l} : v;
}

Mat4 identityMatrix()
{
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// Element (i, j) is row i of a dotted with column j of b, using the row-major index 4 * row +
// column.
Mat4 multiply(const Mat4& a, const Mat4& b)
{
    Mat4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double s = 0;
            for (int k = 0; k < 4; ++k)
                s += double(a[4 * i + k]) * double(b[4 * k + j]);
            // Each element is summed in double and rounded to float only once, here.
            r[4 * i + j] = float(s);
        }
    return r;
}

Mat4 transpose(const Mat4& m)
{
    Mat4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r[4 * i + j] = m[4 * j + i];
    return r;
}

// The offsets go in the last column (indices 3, 7, 11) because points are column vectors
// multiplied on the right. For (p, 1), row 0 then adds x to p's first coordinate.
Mat4 translationMatrix(float x, float y, float z)
{
    Mat4 r = identityMatrix();
    r[3] = x;
    r[7] = y;
    r[11] = z;
    return r;
}

Mat4 scaleMatrix(float x, float y, float z)
{
    Mat4 r = identityMatrix();
    r[0] = x;
    r[5] = y;
    r[10] = z;
    return r;
}

// Row 3 is (0, 0, −1, 0), so w becomes −z and points in front of the camera get a positive w. With
// n = 1 and f = 3, m[10] = −2 and m[11] = −3. A point at z = −1 then ends at depth −1 / 1 = −1,
// and one at z = −3 at 3 / 3 = 1.
Mat4 frustumMatrix(double l, double r, double b, double t, double n, double f)
{
    Mat4 m{};
    m[0] = float(2 * n / (r - l));
    m[2] = float((r + l) / (r - l));
    m[5] = float(2 * n / (t - b));
    m[6] = float((t + b) / (t - b));
    m[10] = float(-(f + n) / (f - n));
    m[11] = float(-2 * f * n / (f - n));
    m[14] = -1;
    return m;
}

// in and out must not overlap: out[0] is written before row 1 reads in[0].
void transformPoint(const Mat4& m, const float in[4], float out[4])
{
    for (int i = 0; i < 4; ++i) {
        double s = 0;
        for (int k = 0; k < 4; ++k)
            s += double(m[4 * i + k]) * double(in[k]);
        out[i] = float(s);
    }
}

} // namespace vistrel
