// A GL context current on an offscreen surface, for commands that draw. Kept
// apart from GLEW users: Qt's GL headers and GLEW do not mix in one unit.
#pragma once

#include <memory>

class OffscreenGl
{
public:
    OffscreenGl();
    ~OffscreenGl();
    // Makes a compatibility-profile (2.1+, depth 24) context current on an
    // offscreen surface. False when there is no display or no context.
    bool create();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};
