// Navigation pose maths; GL appears only in glApply().
#include "avatar.h"

#include <GL/glew.h>
#include <algorithm>
#include <cmath>

using vistrel::cross;
using vistrel::length;
using vistrel::Mat4;
using vistrel::normalized;

float Avatar::speedFactor = 1.0f;
float Avatar::boost = 1.0f;
const float Avatar::damping = 0.95f;

namespace {

constexpr double degree = M_PI / 180.0;

// Rotation about a coordinate axis by a degrees, as glRotatef builds it.
Mat4 rotationX(double a)
{
    const float c = float(std::cos(a * degree)), s = float(std::sin(a * degree));
    return {1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1};
}

Mat4 rotationY(double a)
{
    const float c = float(std::cos(a * degree)), s = float(std::sin(a * degree));
    return {c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1};
}

// Yaw differences wrap: the two ways round a circle, the shorter counts.
float yawGap(float a, float b)
{
    float d = std::fabs(a - b);
    if (d > 180)
        d = 360 - d;
    return d;
}

// Brings yaw within 180 degrees of target by one turn either way, so that a
// blend between them goes the short way round.
float unwrapYaw(float yaw, float target)
{
    if (target - yaw > 180)
        yaw += 360;
    if (yaw - target > 180)
        yaw -= 360;
    return yaw;
}

} // namespace

Avatar::Avatar(const Vec3& up)
{
    const Vec3 u = normalized(up);
    Vec3 s = cross(u, {0, 0, 1});
    if (length(s) == 0)
        s = cross(u, {1, 0, 0});
    s = normalized(s);
    const Vec3 w = cross(s, u);
    for (int r = 0; r < 3; ++r) {
        upFrame[4 * r + 0] = s[r];
        upFrame[4 * r + 1] = u[r];
        upFrame[4 * r + 2] = w[r];
    }
}

void Avatar::reset()
{
    pos = {0, 0, 0};
    vel = {0, 0, 0};
    pitch = yaw = 0;
}

void Avatar::normalizeAngles()
{
    if (yaw > 360)
        yaw -= 360;
    if (yaw < 0)
        yaw += 360;
    pitch = std::clamp(pitch, -90.f, 90.f);
}

void Avatar::rotate(float dx, float dy)
{
    pitch += 0.1f * dy;
    yaw -= 0.1f * dx;
    normalizeAngles();
}

void Avatar::accelerate(const Vec3& d)
{
    // The settled speed of a held key is damping * k / (1 - damping), so k is
    // chosen to make that 300 * speedFactor * boost * damping^2.
    const float k = 300.f * speedFactor * boost * damping * (1.f - damping);
    for (int r = 0; r < 3; ++r)
        vel[r] +=
            k * (upFrame[4 * r] * d[0] + upFrame[4 * r + 1] * d[1] + upFrame[4 * r + 2] * d[2]);
}

void Avatar::moveForward(float x)
{
    const double psi = yaw * degree;
    accelerate({float(-x * std::sin(psi)), 0.f, float(-x * std::cos(psi))});
}

void Avatar::strafe(float x)
{
    const double psi = yaw * degree;
    accelerate({float(x * std::cos(psi)), 0.f, float(-x * std::sin(psi))});
}

void Avatar::moveUp(float x)
{
    accelerate({0.f, x, 0.f});
}

float Avatar::integrate()
{
    for (int r = 0; r < 3; ++r) {
        vel[r] *= damping;
        pos[r] += vel[r];
    }
    return vel[0] * vel[0] + vel[1] * vel[1] + vel[2] * vel[2];
}

float Avatar::positionDistance(const Avatar& b) const
{
    return length({pos[0] - b.pos[0], pos[1] - b.pos[1], pos[2] - b.pos[2]});
}

float Avatar::angularDistance(const Avatar& b) const
{
    const float dp = pitch - b.pitch, dy = yawGap(yaw, b.yaw);
    return std::sqrt(dp * dp + dy * dy);
}

float Avatar::distance(const Avatar& b) const
{
    const float d = positionDistance(b);
    const float dp = pitch - b.pitch, dy = yawGap(yaw, b.yaw);
    return std::sqrt(0.005f * d * d + dp * dp + dy * dy);
}

bool Avatar::interpolate(const Avatar& dest, float t)
{
    if (distance(dest) < 0.1f) {
        *this = dest;
        return false;
    }
    for (int r = 0; r < 3; ++r)
        pos[r] = t * dest.pos[r] + (1 - t) * pos[r];
    pitch = (1 - t) * pitch + t * dest.pitch;
    yaw = (1 - t) * unwrapYaw(yaw, dest.yaw) + t * dest.yaw;
    vel = {0, 0, 0};
    return true;
}

void Avatar::approach(const Avatar& target, float maxDelta)
{
    pos = target.pos;
    pitch = std::clamp(pitch, target.pitch - maxDelta, target.pitch + maxDelta);
    yaw = std::clamp(unwrapYaw(yaw, target.yaw), target.yaw - maxDelta, target.yaw + maxDelta);
    vel = {0, 0, 0};
    normalizeAngles();
}

void Avatar::setFromView(const Mat4& v)
{
    // The camera's backward axis (third row of the rotation), in the up frame.
    const Vec3 back{v[8], v[9], v[10]};
    Vec3 b;
    for (int c = 0; c < 3; ++c)
        b[c] = upFrame[c] * back[0] + upFrame[4 + c] * back[1] + upFrame[8 + c] * back[2];
    yaw = float(std::atan2(b[0], b[2]) / degree);
    pitch = float(-std::atan2(b[1], std::sqrt(b[0] * b[0] + b[2] * b[2])) / degree);
    // Camera centre: -R^T t.
    for (int c = 0; c < 3; ++c)
        pos[c] = -(v[c] * v[3] + v[4 + c] * v[7] + v[8 + c] * v[11]);
}

Avatar::Vec3 Avatar::viewDirection() const
{
    const double psi = yaw * degree, theta = pitch * degree;
    const float local[3] = {float(std::sin(psi) * std::cos(theta)), float(-std::sin(theta)),
                            float(std::cos(psi) * std::cos(theta))};
    Vec3 w;
    for (int r = 0; r < 3; ++r)
        w[r] = upFrame[4 * r] * local[0] + upFrame[4 * r + 1] * local[1] +
               upFrame[4 * r + 2] * local[2];
    return normalized(w);
}

Mat4 Avatar::viewMatrix() const
{
    using vistrel::multiply;
    const Mat4 turn = multiply(rotationX(-pitch), rotationY(-yaw));
    return multiply(multiply(turn, vistrel::transpose(upFrame)),
                    vistrel::translationMatrix(-pos[0], -pos[1], -pos[2]));
}

void Avatar::glApply() const
{
    // GL wants column-major: the transpose of our row-major matrix.
    const Mat4 m = vistrel::transpose(viewMatrix());
    glMultMatrixf(m.data());
}
