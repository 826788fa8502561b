// The registered photos of one thumbnail bar: per shot its camera, its
// viewpoint, its depth and two image tokens (high and low resolution). It
// keeps the current, active and highlighted shot, matches camera poses to
// shots, computes the projection of the active photo and draws every shot as
// a small frame in front of its camera, normally or with shot ids for
// picking. GUI thread only; the GL parts need the view's context current.
#pragma once

#include "avatar.h"
#include "core/tarnelcamera.h"
#include "frameselect.h"

#include <GL/glew.h>
#include <QObject>
#include <QString>
#include <array>
#include <memory>
#include <vector>

class ImageToken;
class Technique;

class ImageCollection : public QObject
{
    Q_OBJECT
public:
    ImageCollection();
    // Deletes the tokens: the photo controller must have let go of them
    // first. Makes no GL call (see releaseGL()).
    ~ImageCollection() override;

    void setShotColor(const std::array<float, 4>& rgba) { _shotColor = rgba; }
    void setFrameletsScale(float s) { _frameletsScale = s; }
    void setProjectionReliability(float r) { _projectionReliability = r; }
    // The longest side a low-resolution image is drawn at: thumbnails fill
    // at most a bar, and a bar at most half the view; the low-resolution
    // image stands in for the projected photo only while that loads. A
    // larger JPEG is decoded at a fraction of its size that still covers it.
    static constexpr int thumbnailDrawnSize = 512;

    // Appends a shot with a new high-resolution token (level 0) and a new
    // low-resolution token (level 4, drawn at most thumbnailDrawnSize). A shot that is not
    // projectable, or whose camera is not valid, keeps its thumbnail but draws no frame, is never
    // projected, matched or picked.
    void addShot(const QString& hiPath, const QString& loPath, const TarnelCamera& camera,
                 const std::array<float, 3>& up, float depth, bool projectable = true);
    // For each shot of other, this collection's best match; follows other's
    // active shot from now on. other must outlive this link (the document
    // deletes both collections together).
    void linkTo(ImageCollection* other);
    // Builds the frames' vertex buffers in the current context (once the
    // shots are all added). A second call rebuilds them.
    void prepare();
    // Frees the buffers and the frame program in the current context, which
    // must be the one they were made in.
    void releaseGL();

    int count() const { return int(_hiRes.size()); }
    int current() const { return _current; }
    int active() const { return _active; }
    int highlighted() const { return _highlighted; }
    // Null / a default avatar for ids out of range.
    ImageToken* loRes(int id) const;
    ImageToken* hiRes(int id) const;
    Avatar viewpoint(int id) const;
    const TarnelCamera& camera(int id) const { return _cameras.at(size_t(id)); }
    float depth(int id) const { return _depths.at(size_t(id)); }
    bool isProjectable(int id) const;
    int fromOther(int otherId) const;

    // The projectable shot nearest to a (position distance) among those
    // within its depth and within 60 degrees of a's view; ties go to the
    // lower id. -1 when none qualifies.
    int bestShot(const Avatar& a) const;
    // Shot id's projective texture matrix (row-major), built on the GL
    // matrix stack (matrix mode and model-view restored afterwards). Needs
    // a current context; the identity for an id that is not projectable.
    vistrel::Mat4 textureMatrix(int id, float zNear, float zFar) const;
    // Opacity of the active photo on the model and on the background, in
    // [0, 1]; 0 without an active shot.
    float projectionAlpha(const Avatar& a) const;
    float backgroundAlpha(const Avatar& a, float zFar) const;

    // Draws the frames of the projectable shots from one vertex buffer
    // (prepare() first): those the current matrices and viewport show, small
    // far ones piled per pixel (selectFrames), in both modes alike, so that a
    // frame is picked where it is drawn. Pick mode clears colour and depth and writes shot
    // id + idBase + 1 as the colour (little-endian RGBA), the frame farthest
    // from the eye winning; outlines draws 6-pixel borders instead of filled
    // quads. Normal mode draws over the model, the highlighted frame last
    // and filled. Leaves the frame program bound.
    void drawShots(const Avatar& avatar, bool pickMode, int idBase, bool outlines);

    void setPreview(bool b) { emit previewRequested(b); }
    // The shots whose frames the last drawShots() drew, in order (the
    // highlighted one aside). For tests and benchmarks.
    std::vector<int> drawnShots() const;

signals:
    void currentChanged(int id);
    void activeChanged(int id);
    void highlightedChanged(int id);
    void previewRequested(bool enable);

public slots:
    void setCurrent(int id);
    void setCurrent(Avatar a);
    void setActive(int id);
    void setHighlighted(int id);
    void activateCurrent();
    void activateHighlighted();

private slots:
    void setCurrentFromIC(int otherId);

private:
    void bindPickColours(int idBase);
    // The quads of the frames the current GL view shows, into _drawnQuads.
    void selectDrawnFrames();

    std::array<float, 4> _shotColor{1, 1, 1, 1};
    std::vector<TarnelCamera> _cameras;
    std::vector<std::unique_ptr<ImageToken>> _loRes;
    std::vector<std::unique_ptr<ImageToken>> _hiRes;
    std::vector<Avatar> _viewpoints;
    std::vector<float> _depths;
    std::vector<char> _projectable;
    float _frameletsScale = 1.f;
    float _projectionReliability = 1.f;
    int _current = -1, _active = -1, _highlighted = -1;
    ImageCollection* _other = nullptr;
    std::vector<int> _fromOther;
    std::unique_ptr<Technique> _frameletShader;

    // One quad (4 vertices) per projectable shot, in world coordinates, with
    // the shot's backward direction as the normal; the pick colours in a
    // buffer of their own. _frameOf[id] is the quad index of a shot or -1.
    GLuint _vertexBuffer = 0;
    GLuint _pickColourBuffer = 0;
    int _pickColourBase = 0;
    std::vector<int> _frameOf;
    std::vector<int> _shotOfFrame;
    // Per quad its bounding sphere; per draw the quads drawn and their
    // vertex indices (rebuilt each draw, kept to reuse the memory).
    std::vector<FrameSphere> _frameSpheres;
    std::vector<int> _drawnFrames;
    std::vector<GLuint> _drawnIndices;
    std::vector<std::uint64_t> _pixelScratch;
};
