// The navigation pose: a position with a velocity, and a pitch and yaw taken
// in a frame built on the dataset's up direction. A plain value, copied
// freely; it is also the viewpoint of every photo.
#pragma once

#include "core/mat4.h"

#include <QMetaType>
#include <array>

class Avatar
{
public:
    using Vec3 = vistrel::Vec3;

    // Builds the up frame from up (normalised; kept as given when of length
    // 0); position, velocity and angles start at zero.
    explicit Avatar(const Vec3& up = {0, 1, 0});

    // Shared by every avatar, GUI thread only. speedFactor scales motion to
    // the model (radius * dataset speed / 100000), boost is 4 while Control
    // is held, damping is the per-tick velocity decay.
    static float speedFactor;
    static float boost;
    static const float damping;

    Vec3 pos{0, 0, 0};
    Vec3 vel{0, 0, 0}; // world units per tick
    float pitch = 0;   // degrees in [-90, 90]; positive looks up
    float yaw = 0;     // degrees; normalizeAngles() brings it into [0, 360]
    // Columns 0, 1, 2: the local x (side), y (up) and z axes in world
    // coordinates; local -> world is upFrame * v.
    vistrel::Mat4 upFrame = vistrel::identityMatrix();

    // Position, velocity and angles back to zero; the up frame stays.
    void reset();
    Vec3 position() const { return pos; }

    void normalizeAngles();
    // A drag of (dx, dy) pixels, y measured upwards: 0.1 degree per pixel.
    void rotate(float dx, float dy);
    // Adds a velocity step along the local direction d.
    void accelerate(const Vec3& d);
    void moveForward(float x);
    void strafe(float x);
    void moveUp(float x);
    // Damps the velocity, moves by it, and returns its new squared length.
    float integrate();

    float positionDistance(const Avatar& b) const;
    // Angle difference in degrees, yaw wrapped to the shorter way round.
    float angularDistance(const Avatar& b) const;
    // Position and angles combined: sqrt(0.005 |dpos|^2 + dpitch^2 + dyaw^2).
    float distance(const Avatar& b) const;

    // One step of a transition towards dest, t of the remaining gap. Returns
    // false on arrival (this avatar is then an exact copy of dest).
    bool interpolate(const Avatar& dest, float t);
    // Takes target's position and keeps the own angles, clamped to within
    // maxDelta degrees of target's.
    void approach(const Avatar& target, float maxDelta);
    // Position and angles from a rigid world -> camera matrix (row-major);
    // the velocity is left alone. Inverts viewMatrix().
    void setFromView(const vistrel::Mat4& view);

    // World direction from the scene towards the eye, unit length.
    Vec3 viewDirection() const;
    // The world -> eye transform, row-major: Rx(-pitch) Ry(-yaw) upFrame^T
    // T(-pos). For code that does not use the GL matrix stack.
    vistrel::Mat4 viewMatrix() const;
    // Multiplies the current GL matrix by viewMatrix(). Needs a current
    // context.
    void glApply() const;
};

Q_DECLARE_METATYPE(Avatar)
