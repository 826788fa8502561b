// Navigation maths: the numbers that pin the motion model, transitions and
// the view transform.
#include "scene/navigation.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Both the constructor and the destructor set the class-wide Avatar::speedFactor and Avatar::boost
// back to 1. A test that changes them, as the boost of 4 below does, keeps that change only while
// its guard is alive, so tests do not depend on the order they run in.
struct ClassWideReset
{
    ClassWideReset() { Avatar::speedFactor = Avatar::boost = 1; }
    ~ClassWideReset() { Avatar::speedFactor = Avatar::boost = 1; }
};

// Every world-to-eye transform in these tests goes through this one call to the avatar's own view
// matrix.
vistrel::Mat4 viewOf(const Avatar& a)
{
    return a.viewMatrix();
}

// The world point gets w = 1 so the translation applies. The result is in eye coordinates, where
// the camera looks down -z; a rigid view matrix should leave w at 1.
std::array<float, 4> eye(const Avatar& a, const std::array<float, 3>& world)
{
    const float p[4] = {world[0], world[1], world[2], 1};
    std::array<float, 4> out;
    vistrel::transformPoint(viewOf(a), p, out.data());
    return out;
}

} // namespace

// tick() must report motion on every one of the 60 ticks. After them the speed is about 258 per
// tick, still short of the settled 270.75 that is checked once boost is applied.
TEST(Avatar, HeldKeySettlesAtTheDesignedSpeed)
{
    ClassWideReset guard;
    Navigation n;
    n.start(Avatar());
    n._forward = 1;
    for (int i = 0; i < 60; ++i)
        EXPECT_TRUE(n.tick());
    // Looking along -z at yaw 0.
    EXPECT_NEAR(-11338, n.avatar().pos[2], 1.0);
    EXPECT_NEAR(0, n.avatar().pos[0], 1e-3);
    EXPECT_NEAR(-258, n.avatar().vel[2], 1.0);

    // Boost quadruples the settled speed; release lets it decay to a stop.
    Avatar::boost = 4;
    // Two thousand ticks are far more than the velocity needs to settle, so the boosted speed read
    // afterwards is the limit: 4 × 270.75.
    for (int i = 0; i < 2000; ++i)
        n.tick();
    EXPECT_NEAR(-4 * 270.75, n.avatar().vel[2], 0.5);
    // With the key released, tick() keeps returning true while the avatar coasts and returns false
    // once it stops. Counting those ticks shows the stop is a decay of more than 100 ticks, not an
    // instant halt.
    n._forward = 0;
    int ticks = 0;
    while (n.tick())
        ++ticks;
    EXPECT_FALSE(n.moving());
    EXPECT_GT(ticks, 100);
}

TEST(Avatar, KeysMoveInTheLookingPlane)
{
    ClassWideReset guard;
    struct Case
    {
        const char* name;
        // A pointer to one of Navigation's key fields. `n.*(c.key) = 1` presses exactly that key,
        // so one loop covers all four keys.
        float Navigation::*key;
        float yaw;
        std::array<float, 3> direction; // expected sign of motion
    };
    const Case cases[] = {
        {"W at yaw 0 goes along -z", &Navigation::_forward, 0, {0, 0, -1}},
        {"S at yaw 0 goes along +z", &Navigation::_backward, 0, {0, 0, 1}},
        {"D strafes right, +x", &Navigation::_right, 0, {1, 0, 0}},
        {"A strafes left, -x", &Navigation::_left, 0, {-1, 0, 0}},
        {"W at yaw 90 goes along -x", &Navigation::_forward, 90, {-1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Avatar start;
        start.yaw = c.yaw;
        Navigation n;
        n.start(start);
        n.*(c.key) = 1;
        n.tick();
        // The position after one tick is divided by its length and compared as a direction. This
        // holds only because the avatar starts at the origin, so the position is the whole
        // displacement.
        const auto& p = n.avatar().pos;
        const float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        ASSERT_GT(len, 0);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(c.direction[i], p[i] / len, 1e-5);
    }
    // The wheel is consumed by one tick.
    Navigation n;
    n.start(Avatar());
    // A wheel value of 2 is used up in a single tick: the field reads 0 afterwards and the avatar
    // has moved towards +y.
    n._wheel = 2;
    n.tick();
    EXPECT_EQ(0, n._wheel);
    EXPECT_GT(n.avatar().pos[1], 0);
}

TEST(Avatar, UpFrameFollowsTheDatasetUp)
{
    struct Case
    {
        const char* name;
        std::array<float, 3> up;
    };
    const Case cases[] = {
        {"y up is the identity", {0, 1, 0}},
        {"z up", {0, 0, 1}},
        {"unnormalised skew up", {1, 2, 3}},
        {"negative z up", {0, 0, -5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Avatar a(c.up);
        const vistrel::Mat4& f = a.upFrame;
        // Orthonormal and right-handed, column 1 the normalised up.
        const float len = std::sqrt(c.up[0] * c.up[0] + c.up[1] * c.up[1] + c.up[2] * c.up[2]);
        // `f[4 * r + 1]` is row r of column 1 under the row-major indexing used here. So column 1
        // must equal up divided by its length, e.g. (1,2,3)/√14 for the skew case.
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(c.up[r] / len, f[4 * r + 1], 1e-6);
        // Fᵀ·F equal to the identity means the columns are orthonormal and the fourth row and
        // column are untouched.
        const vistrel::Mat4 ftf = vistrel::multiply(vistrel::transpose(f), f);
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(vistrel::identityMatrix()[i], ftf[i], 1e-6) << i;
        // Cofactor expansion of the upper-left 3×3 along its first row. A value of +1 rather than
        // −1 rules out a reflection.
        const float det = f[0] * (f[5] * f[10] - f[6] * f[9]) -
                          f[1] * (f[4] * f[10] - f[6] * f[8]) + f[2] * (f[4] * f[9] - f[5] * f[8]);
        EXPECT_NEAR(1, det, 1e-6);
    }
    EXPECT_EQ(vistrel::identityMatrix(), Avatar({0, 1, 0}).upFrame);
    // A zero up is kept as given instead of dividing by zero.
    const Avatar zero({0, 0, 0});
    for (float v : zero.upFrame)
        EXPECT_TRUE(std::isfinite(v));
}

TEST(Avatar, ViewTransformLooksWhereTheAnglesSay)
{
    struct Case
    {
        const char* name;
        float pitch, yaw;
        std::array<float, 3> look; // world direction the camera looks along
    };
    // Thirty degrees in radians. Pitch 30 looks along (0, sin 30°, −cos 30°) = (0, 0.5, −0.866).
    const double r30 = M_PI / 6;
    const Case cases[] = {
        {"straight ahead is -z", 0, 0, {0, 0, -1}},
        {"yaw 90 turns left, to -x", 0, 90, {-1, 0, 0}},
        {"yaw 270 turns right, to +x", 0, 270, {1, 0, 0}},
        {"pitch 30 looks up", 30, 0, {0, float(std::sin(r30)), float(-std::cos(r30))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Avatar a;
        a.pos = {1, 2, 3};
        a.pitch = c.pitch;
        a.yaw = c.yaw;
        // A point five units along the looking direction from the camera at (1,2,3) must land on
        // the eye's −z axis at depth 5, whatever the angles.
        const auto e = eye(a, {1 + 5 * c.look[0], 2 + 5 * c.look[1], 3 + 5 * c.look[2]});
        EXPECT_NEAR(0, e[0], 1e-5);
        EXPECT_NEAR(0, e[1], 1e-5);
        EXPECT_NEAR(-5, e[2], 1e-5);
        EXPECT_FLOAT_EQ(1, e[3]);
        // viewDirection is the opposite of the looking direction.
        const auto back = a.viewDirection();
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(-c.look[i], back[i], 1e-6);
    }
}

// A grid of 3 ups × 4 pitches × 5 yaws gives 60 poses. Each view matrix is fed back through
// setFromView, and pitch and yaw must come back in the form they were given, including negative
// yaws such as −170.
TEST(Avatar, SetFromViewInvertsTheViewTransform)
{
    const std::array<float, 3> ups[] = {{0, 1, 0}, {0, 0, 1}, {0.3f, -1, 0.2f}};
    for (const auto& up : ups) {
        for (float pitch : {-80.f, -10.f, 0.f, 45.f}) {
            for (float yaw : {-170.f, -30.f, 0.f, 60.f, 179.f}) {
                Avatar a(up);
                a.pos = {12.5f, -3, 7};
                a.pitch = pitch;
                a.yaw = yaw;
                Avatar b(up);
                b.setFromView(a.viewMatrix());
                SCOPED_TRACE(::testing::Message() << "pitch " << pitch << " yaw " << yaw);
                for (int i = 0; i < 3; ++i)
                    EXPECT_NEAR(a.pos[i], b.pos[i], 1e-4);
                EXPECT_NEAR(pitch, b.pitch, 1e-3);
                EXPECT_NEAR(yaw, b.yaw, 1e-3);
            }
        }
    }
}

TEST(Avatar, DragsTurnTheWayTheyPoint)
{
    Avatar a;
    // A 10-unit drag to the right lowers yaw by 1 degree, from 0 to 359. Yaw is therefore wrapped
    // into the range 0 to 360, at 0.1 degree per unit of drag.
    a.rotate(10, 0); // drag to the right
    const auto back = a.viewDirection();
    EXPECT_LT(back[0], 0) << "looking towards +x after turning right";
    EXPECT_FLOAT_EQ(359, a.yaw);
    a.rotate(0, 10); // drag upwards
    EXPECT_FLOAT_EQ(1, a.pitch);
    // A huge upward drag stops at a pitch of exactly 90.
    a.rotate(0, 10000);
    EXPECT_FLOAT_EQ(90, a.pitch);
}

TEST(Avatar, TransitionsTakeTheShortWayRound)
{
    Avatar a, dest;
    a.yaw = 350;
    dest.yaw = 10;
    dest.pos = {1, 0, 0};
    int steps = 0;
    // Each interpolate() moves 8% of the way and returns false on arrival. The ASSERT_LT bounds
    // the loop in case it never arrives.
    while (a.interpolate(dest, 0.08f)) {
        // Adding 360 before fmod maps a yaw written as, say, −5 or 365 into the range 0 to 360.
        // The short arc from 350 to 10 through 0 then passes the check whichever way the yaw is
        // stored.
        const float y = std::fmod(a.yaw + 360.f, 360.f);
        EXPECT_TRUE(y >= 349.9f || y <= 10.1f) << a.yaw;
        ASSERT_LT(++steps, 1000);
    }
    // Arrival copies the destination exactly.
    EXPECT_EQ(dest.yaw, a.yaw);
    EXPECT_EQ(dest.pos, a.pos);
}

TEST(Avatar, ApproachClampsToTheTargetsAngles)
{
    struct Case
    {
        const char* name;
        float pitch, yaw;             // destination before
        float targetPitch, targetYaw; // the photo
        float expectPitch, expectYaw;
    };
    const Case cases[] = {
        {"pitch pulled to within 10 degrees", 0, 0, 45, 0, 35, 0},
        {"close enough stays", 3, 5, 0, 0, 3, 5},
        {"yaw across zero", 0, 350, 0, 30, 0, 20},
        {"yaw the other way across zero", 0, 20, 0, 340, 0, 350},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Avatar d, target;
        d.pitch = c.pitch;
        d.yaw = c.yaw;
        d.vel = {1, 1, 1};
        target.pitch = c.targetPitch;
        target.yaw = c.targetYaw;
        target.pos = {4, 5, 6};
        // approach() moves the angles to within 10 degrees of the target's angles, copies the
        // target's position and zeroes the velocity. For example, yaw 350 against a target of 30
        // is 40 degrees apart across zero, so yaw ends at 20.
        d.approach(target, 10);
        EXPECT_FLOAT_EQ(c.expectPitch, d.pitch);
        EXPECT_NEAR(c.expectYaw, d.yaw, 1e-4);
        EXPECT_EQ(target.pos, d.pos);
        EXPECT_EQ((Avatar::Vec3{0, 0, 0}), d.vel);
    }
}

TEST(Avatar, Distances)
{
    Avatar a, b;
    b.pos = {3, 4, 0};
    b.pitch = 10;
    b.yaw = 355;
    a.yaw = 5;
    // The position distance from (0,0,0) to (3,4,0) is 5.
    EXPECT_FLOAT_EQ(5, a.positionDistance(b));
    // Pitch differs by 10, and yaw 5 against 355 counts as 10 across zero, not 350, giving √(10² +
    // 10²) = √200.
    EXPECT_NEAR(std::sqrt(200.f), a.angularDistance(b), 1e-5);
    // The combined distance weights the squared position distance by 0.005 and adds the squared
    // angular distance: √(0.005·25 + 200).
    EXPECT_NEAR(std::sqrt(0.005f * 25 + 200), a.distance(b), 1e-5);
}

TEST(Navigation, ZoomNarrowsAndWidensTheFieldOfView)
{
    Navigation n;
    n.start(Avatar());
    n._zoom = true;
    n.tick();
    // Each tick with zoom held multiplies the field of view by 0.92, so 60 becomes 55.2 after one
    // tick.
    EXPECT_FLOAT_EQ(60 * 0.92f, n.fov());
    for (int i = 0; i < 100; ++i)
        n.tick();
    // After 100 ticks the shrinking stops exactly at zoomedFov instead of going below it.
    EXPECT_FLOAT_EQ(Navigation::zoomedFov, n.fov());

    // Released at 30 degrees: back at 60 on the ninth tick, the last step
    // clamped.
    n._zoom = false;
    n.setFov(30);
    for (int i = 1; i <= 8; ++i) {
        n.tick();
        EXPECT_LT(n.fov(), 60) << i;
    }
    n.tick();
    // On release the field of view grows back from 30. On the ninth tick it would pass 60 and is
    // clamped to exactly 60, where it then stays.
    EXPECT_FLOAT_EQ(60, n.fov());
    n.tick();
    EXPECT_FLOAT_EQ(60, n.fov());
}

TEST(Navigation, TransitionsToAPhotoAndInputsStopThem)
{
    Navigation n;
    Avatar start;
    start.yaw = 0;
    n.start(start);
    Avatar photo;
    photo.pos = {100, 0, 0};
    photo.pitch = 45;
    photo.yaw = 30;
    // flyTo() starts a transition whose destination has the avatar's angles pulled to within 10
    // degrees of the photo's: pitch 45 becomes 35 and yaw 30 becomes 20 from a start yaw of 0.
    n.flyTo(photo);
    EXPECT_TRUE(n.inTransition());
    EXPECT_FLOAT_EQ(35, n.destination().pitch);
    EXPECT_FLOAT_EQ(20, n.destination().yaw);
    for (int i = 0; i < 5; ++i)
        n.tick();
    ASSERT_TRUE(n.inTransition());
    const Avatar midway = n.avatar();
    EXPECT_GT(midway.pos[0], 0);
    EXPECT_LT(midway.pos[0], 100);

    // A drag during the transition stops it where it is.
    n._dragX = 1;
    // tick() still reports true on the tick where the drag ends the transition, and the position
    // stays where the fly stopped.
    EXPECT_TRUE(n.tick());
    EXPECT_FALSE(n.inTransition());
    EXPECT_EQ(midway.pos, n.avatar().pos);

    // Left alone, a transition arrives exactly.
    n.flyTo(photo);
    int ticks = 0;
    // Capped at 1000 ticks so a transition that never arrives fails the check below instead of
    // hanging.
    while (n.inTransition() && ticks < 1000) {
        n.tick();
        ++ticks;
    }
    EXPECT_LT(ticks, 1000);
    EXPECT_EQ(n.destination().pos, n.avatar().pos);
    EXPECT_EQ(n.destination().yaw, n.avatar().yaw);
}
