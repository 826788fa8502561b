// Thumbnail: fitting and drawing one photo in its slot.
#include "thumbnail.h"

#include <algorithm>
#include <cmath>

// Shared by all thumbnails: the texture shown while one has none of its own, and the
// crop-to-resize blend that fit() uses.
GLuint Thumbnail::_placeholder = 0;
float Thumbnail::_cropResize = 0.f;

Thumbnail::Thumbnail() = default;

void Thumbnail::setCropResize(float blend)
{
    Q_ASSERT_X(blend >= 0, "scene/thumbnail", "Crop_0_Resize_1 >= 0");
    Q_ASSERT_X(blend <= 1, "scene/thumbnail", "Crop_0_Resize_1 <= 1");
    // The asserts catch bad values in debug builds; release builds clamp into [0, 1] instead.
    _cropResize = std::min(1.f, std::max(0.f, blend));
}

GLuint Thumbnail::texture() const
{
    // The id is read and written atomically with no ordering against other memory; 0 means no
    // texture of its own yet.
    const GLuint t = _texture.load(std::memory_order_relaxed);
    return t ? t : _placeholder;
}

void Thumbnail::setTex(uint glTex)
{
    _texture.store(glTex, std::memory_order_relaxed);
}

void Thumbnail::setAspect(float val)
{
    // A zero or broken size would collapse the quad; keep the last good one.
    if (val > 0 && std::isfinite(val))
        _aspect = val;
}

void Thumbnail::setPosition(float x, float y)
{
    _geometry.x = x;
    _geometry.y = y;
    // Setting a position also puts the thumbnail back on the bar's fixed depth.
    _geometry.z = -0.9f;
}

bool Thumbnail::animate(float factor)
{
    const float dx = _geometry.x - _target.x, dy = _geometry.y - _target.y;
    // Only the x, y distance is tested: once within 0.001 of the target, every field snaps to it,
    // z, w and h included.
    if (dx * dx + dy * dy < 1e-06f) {
        _geometry = _target;
        return false;
    }
    // Each tick covers the share factor of the remaining gap: with factor 0.25, x goes from 0
    // toward 1 as 0.25, 0.4375, 0.578, …
    auto step = [factor](float& v, float target) { v = factor * target + (1 - factor) * v; };
    step(_geometry.x, _target.x);
    step(_geometry.y, _target.y);
    step(_geometry.z, _target.z);
    step(_geometry.w, _target.w);
    step(_geometry.h, _target.h);
    return true;
}

Thumbnail::Fit Thumbnail::fit(float c) const
{
    const float r = _aspect, b = _cropResize;
    const float w = _geometry.w, h = _geometry.h;
    // Image wider than the slot (r > c): cropping (b = 0) keeps the full quad and samples the
    // middle c/r of the texture's width; resizing (b = 1) keeps the whole width and shrinks the
    // height by c/r. With r = 2, c = 1, b = 0: s = 0.25, so texture x runs from 0.25 to 0.75.
    if (r > c)
        return {0.5f * w, 0.5f * h * ((1 - b) + b * c / r), 0.5f * ((1 - b) * c / r + b), 0.5f};
    return {0.5f * w * ((1 - b) + b * r / c), 0.5f * h, 0.5f, 0.5f * ((1 - b) * r / c + b)};
}

void Thumbnail::render(float slotAspect, int flip) const
{
    const Fit f = fit(slotAspect);
    // flip is expected to be 1 or -1; -1 swaps the top and bottom texture rows, mirroring the
    // image vertically.
    const float t = f.t * float(flip);
    const float x = _geometry.x, y = _geometry.y, z = _geometry.z;
    // The offset pushes the filled quad back in depth, so that the line loop renderEmphasized
    // draws at the same z passes the depth test over it.
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(1, 10);
    const GLuint tex = texture();
    glBindTexture(GL_TEXTURE_2D, tex);
    // With neither a texture nor a placeholder, the quad is drawn dark grey.
    if (tex)
        glColor4f(1, 1, 1, 1);
    else
        glColor4f(0.2f, 0.2f, 0.2f, 1);
    glBegin(GL_QUADS);
    glTexCoord2f(0.5f - f.s, 0.5f + t);
    glVertex3f(x - f.halfWidth, y - f.halfHeight, z);
    glTexCoord2f(0.5f - f.s, 0.5f - t);
    glVertex3f(x - f.halfWidth, y + f.halfHeight, z);
    glTexCoord2f(0.5f + f.s, 0.5f - t);
    glVertex3f(x + f.halfWidth, y + f.halfHeight, z);
    glTexCoord2f(0.5f + f.s, 0.5f + t);
    glVertex3f(x + f.halfWidth, y - f.halfHeight, z);
    glEnd();
}

void Thumbnail::renderEmphasized(bool preview, float slotAspect, int flip) const
{
    const Fit f = fit(slotAspect);
    const float x = _geometry.x, y = _geometry.y, z = _geometry.z;
    const float hw = f.halfWidth, hh = f.halfHeight;
    glDisable(GL_TEXTURE_2D);
    glColor4f(0.8f, 0.8f, 0.8f, 0.5f);
    glBegin(GL_LINE_LOOP);
    glVertex3f(x - hw, y - hh, z);
    glVertex3f(x - hw, y + hh, z);
    glVertex3f(x + hw, y + hh, z);
    glVertex3f(x + hw, y - hh, z);
    glEnd();
    glEnable(GL_TEXTURE_2D);
    if (!preview)
        return;

    const float r = _aspect;
    const float ratio = _geometry.h > 0 ? _geometry.w / _geometry.h : 0.f;
    float pw, ph;
    // The preview is sized in the slot's w/h units: with r = 2, c = 1 and a square slot (ratio 1),
    // pw = 1 and ph = 0.5; when c ≥ r the height is 1 and the width shrinks instead.
    if (slotAspect < r) {
        pw = ratio;
        ph = slotAspect / r;
    } else {
        pw = r * ratio / slotAspect;
        ph = 1;
    }
    // The preview is centred at y = 3 above the thumbnail, at z = -0.999, behind the bar's -0.9.
    const float cy = 3.0f, pz = -0.999f;
    const GLuint tex = texture();
    glBindTexture(GL_TEXTURE_2D, tex);
    if (tex)
        glColor4f(1, 1, 1, 1);
    else
        glColor4f(0.2f, 0.2f, 0.2f, 1);
    // flip 1 gives lo = 1, hi = 0; flip -1 gives lo = 0, hi = 1, the preview's vertical mirror.
    const float lo = 0.5f + 0.5f * float(flip), hi = 0.5f - 0.5f * float(flip);
    glBegin(GL_QUADS);
    glTexCoord2f(0, lo);
    glVertex3f(x - pw, cy - ph, pz);
    glTexCoord2f(0, hi);
    glVertex3f(x - pw, cy + ph, pz);
    glTexCoord2f(1, hi);
    glVertex3f(x + pw, cy + ph, pz);
    glTexCoord2f(1, lo);
    glVertex3f(x + pw, cy - ph, pz);
    glEnd();

    glDisable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // A translucent trapezoid joins the preview's bottom edge to the thumbnail's top edge, its
    // alpha going from 0.25 at the preview to 0.05 at the thumbnail.
    glBegin(GL_QUADS);
    glColor4f(1, 1, 1, 0.25f);
    glVertex3f(x - pw, cy - ph, pz);
    glVertex3f(x + pw, cy - ph, pz);
    glColor4f(1, 1, 1, 0.05f);
    glVertex3f(x + hw, y + hh, pz);
    glVertex3f(x - hw, y + hh, pz);
    glEnd();
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_BLEND);
    glEnable(GL_TEXTURE_2D);
}
