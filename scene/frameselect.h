// Which shot frames a view draws: a collection holds thousands, the screen
// shows far fewer. Frames outside the view volume are left out, and small
// (far) frames are piled: a frame of diameter d pixels, under
// framePileDiameterPx, belongs to the size class of the power of two p at
// or below d, and falls by its centre in a grid of square cells of p / 4
// pixels (at least one); a cell draws only the first frame of its class
// that falls in it. Frames of one class in one cell overlap by three
// quarters or more (sub-pixel ones share their pixel), so the pile looks as
// it did while the cost follows what covers pixels rather than how many
// frames lie on top of each other. GL-free: the caller hands
// in the matrices it draws with.
#pragma once

#include <cstdint>
#include <vector>

// A frame's bounding sphere in world space.
struct FrameSphere
{
    float x = 0, y = 0, z = 0, r = 0;
};

// The view a selection is made for. Matrices are column-major (as GL keeps
// them); the projection is a perspective one (w = the eye-space depth).
struct FrameView
{
    float modelview[16];
    float projection[16];
    int width = 0, height = 0; // viewport in pixels
};

// Frames of diameter below this many pixels are piled.
constexpr float framePileDiameterPx = 256.f;

// Appends to out the indices of the frames the view draws, in index order:
// every frame that may reach the view volume (a sphere test against its six
// planes) and spans at least framePileDiameterPx, plus the first frame of
// each pile of smaller ones. A frame whose sphere holds the eye is always
// drawn. A viewport without pixels draws nothing. scratch is reused between
// calls (one bit per cell of each class).
void selectFrames(const std::vector<FrameSphere>& frames, const FrameView& view,
                  std::vector<int>& out, std::vector<std::uint64_t>& scratch);
