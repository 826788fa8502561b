// Colours of a textured mesh's corners as the polygon model draws them: the
// texture sampled bilinearly at the corner's coordinate, times the vertex
// colour. For tools that turn textures into vertex colours.
#pragma once

#include "cmesh.h"

#include <cstdint>
#include <vector>

// A decoded texture: RGBA, 4 bytes a pixel, rows from the bottom up (row 0
// is texture coordinate v = 0, as the GL takes it).
struct TexturePicture
{
    int width = 0, height = 0;
    std::vector<uint8_t> rgba; // width * height * 4 bytes
    bool usable() const
    {
        return width > 0 && height > 0 && rgba.size() == size_t(width) * size_t(height) * 4;
    }
};

// The bilinear sample of picture at texture coordinate (u, v), pixel centres
// at (i + 0.5) / width, repeated outside [0, 1) as a GL_REPEAT texture is.
// out is RGBA in 0..255. False, out untouched, for an unusable picture or a
// coordinate that is not a finite number.
bool sampleBilinear(const TexturePicture& picture, float u, float v, float out[4]);

// The colour of corner k (0..2) of face f of mesh: its vertex's colour times
// the texel under the corner's texture coordinate, when the corner names a
// usable picture of pictures; the vertex's colour alone otherwise. RGBA in
// 0..255. The face's vertex indices must be valid.
void cornerColour(const CMesh& mesh, const CFace& f, int k,
                  const std::vector<TexturePicture>& pictures, float out[4]);
