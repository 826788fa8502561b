// Plain 4 x 4 single-precision matrices, row-major, for camera and view maths
// that must run without a GL context.
#pragma once

#include <array>

namespace vistrel {

// Row-major: element (row r, column c) is m[4 * r + c].
using Mat4 = std::array<float, 16>;
using Vec3 = std::array<float, 3>;

Vec3 cross(const Vec3& a, const Vec3& b);
float length(const Vec3& v);
// v scaled to unit length; a zero vector is returned as it is.
Vec3 normalized(const Vec3& v);

Mat4 identityMatrix();
Mat4 multiply(const Mat4& a, const Mat4& b); // a * b
Mat4 transpose(const Mat4& m);
Mat4 translationMatrix(float x, float y, float z);
Mat4 scaleMatrix(float x, float y, float z);
// The matrix glFrustum builds for the same six arguments.
Mat4 frustumMatrix(double left, double right, double bottom, double top, double nearPlane,
                   double farPlane);
// m * (x, y, z, w); the result's four components are written to out.
void transformPoint(const Mat4& m, const float in[4], float out[4]);

} // namespace vistrel
