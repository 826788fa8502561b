// Navigation tick.
#include "navigation.h"

#include <algorithm>

// Pending inputs, the transition flag and the field of view all go back to their resting values,
// so the first tick() after start() changes nothing until new input arrives.
void Navigation::start(const Avatar& pose)
{
    _avatar = _destination = pose;
    _transition = _moving = false;
    _forward = _backward = _left = _right = _wheel = _dragX = _dragY = 0;
    _zoom = false;
    _fov = defaultFov;
}

bool Navigation::tick()
{
    // A drag turns the camera even when integrate() reports no motion, so a turn is tracked on its
    // own and also makes tick() return true.
    bool rotated = false;
    // Any applied input takes the camera back from a running transition.
    if (_forward != 0) {
        _avatar.moveForward(_forward);
        _transition = false;
    }
    if (_backward != 0) {
        _avatar.moveForward(-_backward);
        _transition = false;
    }
    if (_right != 0) {
        _avatar.strafe(_right);
        _transition = false;
    }
    if (_left != 0) {
        _avatar.strafe(-_left);
        _transition = false;
    }
    if (_wheel != 0) {
        _avatar.moveUp(_wheel);
        _wheel = 0;
        _transition = false;
    }
    if (_dragX != 0 || _dragY != 0) {
        _avatar.rotate(_dragX, _dragY);
        _dragX = _dragY = 0;
        rotated = true;
        _transition = false;
    }

    // Eases by 8% per tick, clamped to the range: holding zoom from 60 gives 55.2, 50.8, … and
    // reaches 18 after 15 ticks (a quarter second); releasing divides by 0.92 back up to 60.
    _fov = _zoom ? std::max(_fov * 0.92f, zoomedFov) : std::min(_fov / 0.92f, defaultFov);

    // Input above has already cleared _transition, so on a tick with input the transition stops
    // instead of fighting it; interpolate()'s result decides whether it runs next tick.
    if (_transition)
        _transition = _avatar.interpolate(_destination, transitionStep);

    // Any value from integrate() at or below 1e-6 counts as standing still.
    _moving = _avatar.integrate() > 1e-06f;
    return _moving || rotated;
}

void Navigation::flyTo(const Avatar& viewpoint)
{
    // Only the destination changes here; tick() then draws the current avatar toward it step by
    // step.
    _destination.approach(viewpoint, approachDegrees);
    _transition = true;
}
