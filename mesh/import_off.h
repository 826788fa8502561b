// OFF import (with the C, N, ST prefixes). The entry point importOff is
// declared in meshimport.h; the colour map and the quadrilateral split are
// exposed here so that tests and other importers can share them.
#pragma once

#include "meshimport.h"

#include <array>
#include <cstdint>

// importOff(mesh, fileName, mask) returns 0, 1 (cannot open), 2 (invalid:
// missing value, bad number, index outside the vertex range, colour with 2 or
// more than 4 values, colour index outside the map, file ends early), 3 (no
// "OFF" in the first token), 4 ("4" prefix), 6 ("n" prefix) or 7 (face with
// fewer than 3 indices). On failure the mesh holds what was read before it.

// The colour of a single-index OFF vertex colour: indices 0-215 are a
// 6 x 6 x 6 colour cube, index = 36 r + 6 g + b with each level 0-5 scaled by
// 51 (so 0 is black, 5 pure blue, 180 pure red, 215 white); indices 216-255
// are a ramp of 40 greys from black to white, (i - 216) * 255 / 39. Alpha is
// always 255. False for an index outside 0-255.
bool offColorMapEntry(int index, std::array<uint8_t, 4>& color);

// Quality of a triangle, 2 * inradius / circumradius: 1 for an equilateral
// triangle, 0 for a degenerate one.
double triangleQuality(const std::array<float, 3>& a, const std::array<float, 3>& b,
                       const std::array<float, 3>& c);
