// One photo's picture in a thumbnail bar: the texture of its low-resolution
// image (or the placeholder), the image's aspect, the rectangle it is drawn in
// and the one the layout wants, fitted into its slot with a blend of cropping
// and letterboxing.
#pragma once

#include "barlayout.h"

#include <GL/glew.h>
#include <QObject>
#include <atomic>

class Thumbnail : public QObject
{
    Q_OBJECT
public:
    Thumbnail();

    // Texture drawn for thumbnails without a photo; made by the document in
    // the view's context. 0 until then (drawn grey).
    static void setPlaceholder(GLuint texture) { _placeholder = texture; }
    static GLuint placeholder() { return _placeholder; }
    // 0 fills the slot and crops the image, 1 keeps the whole image and
    // shrinks the quad; values outside [0, 1] are a programming error.
    static void setCropResize(float blend);
    static float cropResize() { return _cropResize; }

    int key() const { return _key; }
    void setKey(int key) { _key = key; }
    int slot() const { return _slot; }
    void setSlot(int slot) { _slot = slot; }
    int row() const { return _row; }
    void setRow(int row) { _row = row; }
    int stackedOn() const { return _stackedOn; }
    void setStackedOn(int photo) { _stackedOn = photo; }
    float aspect() const { return _aspect; }
    // The texture drawn now: the photo's, or the placeholder.
    GLuint texture() const;

    void setTarget(const BarRect& r) { _target = r; }
    const BarRect& target() const { return _target; }
    const BarRect& geometry() const { return _geometry; }
    void snap() { _geometry = _target; }
    // A dragged thumbnail: in front of all others.
    void setPosition(float x, float y);
    // One step of factor of the remaining way; false (and snapped) once
    // within 0.001 of the target.
    bool animate(float factor);

    struct Fit
    {
        float halfWidth, halfHeight, s, t;
    };
    // The drawn half size and texture half-ranges for the current geometry.
    Fit fit(float slotAspect) const;

    // Need a current GL context; flip is +1 for the bottom bar, -1 for the
    // mirrored top bar (keeps images upright).
    void render(float slotAspect, int flip) const;
    void renderEmphasized(bool preview, float slotAspect, int flip) const;

public slots:
    // Called directly from the texture-upload thread: only stores the name.
    // 0 (the image left the GPU) shows the placeholder again.
    void setTex(uint glTex);
    void setAspect(float val);

private:
    static GLuint _placeholder;
    static float _cropResize;

    int _key = 0;
    std::atomic<GLuint> _texture{0};
    float _aspect = 1.f;
    int _slot = 0;
    int _row = 0;
    int _stackedOn = 0;
    BarRect _geometry;
    BarRect _target;
};
