// The scene's navigation state and its fixed-rate simulation step: pending
// inputs become accelerations, the field of view follows the zoom key, and a
// chosen photo's viewpoint is approached smoothly. No window is needed; the
// scene document owns one and calls tick() 60 times per second.
#pragma once

#include "avatar.h"

class Navigation
{
public:
    static constexpr float defaultFov = 60.f; // degrees, also the widest
    static constexpr float zoomedFov = 18.f;  // narrowest, with zoom held
    // Share of the remaining gap a transition covers per tick.
    static constexpr float transitionStep = 0.08f;
    // A destination keeps its own orientation within this many degrees of
    // the photo's.
    static constexpr float approachDegrees = 10.f;

    // Current camera and transition target both become pose; nothing moves,
    // no input is pending, the field of view is the default.
    void start(const Avatar& pose);

    // One 60 Hz step. Returns true when the camera moved or turned, i.e. when
    // the collections should hear about the new camera.
    bool tick();

    // Starts a transition to a photo's viewpoint: its position, with the
    // destination's orientation turned at most as far as needed to come
    // within approachDegrees of the photo's.
    void flyTo(const Avatar& viewpoint);
    // Ends a transition where it is (a mouse press in the scene).
    void stopTransition() { _transition = false; }

    const Avatar& avatar() const { return _avatar; }
    Avatar& avatar() { return _avatar; }
    const Avatar& destination() const { return _destination; }
    // Vertical field of view in degrees; the zoom key animates it.
    float fov() const { return _fov; }
    void setFov(float degrees) { _fov = degrees; }
    bool moving() const { return _moving; }
    bool inTransition() const { return _transition; }

    // Pending inputs. Held keys stay set (and accelerate every tick) until
    // released; wheel and drag amounts are consumed by the next tick.
    float _forward = 0, _backward = 0, _left = 0, _right = 0;
    float _wheel = 0;
    float _dragX = 0, _dragY = 0;
    bool _zoom = false;

private:
    Avatar _avatar;
    Avatar _destination;
    bool _transition = false;
    bool _moving = false;
    float _fov = defaultFov;
};
