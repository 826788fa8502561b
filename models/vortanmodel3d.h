// A streamed multiresolution model (a vtn file, local or over HTTP) behind
// the model interface: load() returns at once, the index loads on a thread of
// its own, and render() draws the finest cut the caches hold while asking
// them for what the view needs next.
#pragma once

#include "model3d.h"

#include <QElapsedTimer>
#include <QTimer>

#include <memory>
#include <vector>

namespace vor {
class Instance;
class Vortan;
class VortanController;
} // namespace vor

class VortanModel3D : public Model3D
{
    Q_OBJECT
public:
    // controller: the program's model chain (not owned; it must outlive
    // this model). Without one the model makes, starts and owns a chain of
    // its own that uploads in the view's context.
    explicit VortanModel3D(vor::VortanController* controller);
    // Waits for the index loader, withdraws every patch of the model from
    // the chain (RAM freed; buffers deleted now if a context of the view's
    // share group is current, otherwise at the chain's next frame).
    ~VortanModel3D() override;

    // fileName: a local path, "file://" path, or http(s):// URL. False,
    // after "Could not load file: <name>" on stderr, when a local file
    // cannot be opened. Otherwise true, and later readyToRender() once the
    // index is in, or error("Wrong model", name and reason) when it cannot
    // be read (missing, refused, failing the format checks).
    bool load(const QString& fileName) override;
    // Once ready: point size, the chain's frame, the renderer and
    // prioritizer passes with the current GL matrices, publication. Leaves
    // the GL state as it found it. Nothing before.
    void render() override;
    // Nothing to do: the buffers belong to the chain's share group, which
    // outlives a view context.
    void releaseGL() override {}
    Point3f center() const override;
    float radius() const override;
    void nearFar(const float modelview[16], float& nearPlane, float& farPlane) const override;

    // The renderer's target while the view moves, and how long the view
    // must stand still before the model refines on to the still target.
    static constexpr float movingTarget = 4.0f;
    static constexpr int stillAfterMs = 300;
    // From now on the target follows the view: movingTarget while it moves,
    // `pixels` (> 0) once it has stood still for stillAfterMs. Until this
    // is called the renderer keeps whatever target it has.
    void setStillTarget(float pixels);
    float stillTarget() const { return _stillTarget; }
    // Draws at `pixels` from the first frame on, moving or not (0: full
    // detail); negative: back to the above.
    void setFixedTarget(float pixels) { _fixedTarget = pixels; }
    // While set, render() draws a frame only when it shows the model at the
    // target, once it has drawn one frame with something in it: the frames
    // in between (each a full pass over what is loaded) would take the
    // processor from the decoding. For pictures taken at the target.
    void setDrawOnlyAtTarget(bool on) { _drawOnlyAtTarget = on; }
    // While set, render() draws for another camera (a depth map from a
    // photo's viewpoint): that neither counts as the view moving nor
    // changes the target.
    void setOffView(bool offView) { _offView = offView; }

    // The error (pixels) the last frame was drawn at and the renderer's
    // target; 0 before the first frame.
    float currentError() const { return _currentError; }
    float targetError() const;
    // True when the last frame was drawn under the target error, or at full
    // detail (nothing finer to load).
    bool atTargetError() const;
    vor::Vortan* vortan() const { return _vortan.get(); }
    vor::VortanController* controller() const { return _controller; }

signals:
    // After every frame whose error differs from the previous one's.
    void refinement(float currentError, float targetError);

private slots:
    void checkVortanReady();

private:
    std::unique_ptr<vor::VortanController> _ownController;
    vor::VortanController* _controller;
    std::unique_ptr<vor::Vortan> _vortan;
    std::unique_ptr<vor::Instance> _instance;
    void noteRefinement();
    // The renderer's target for this frame, from how long the view stood.
    void chooseTarget();

    QTimer _timer;
    // Refinement worth telling: patches uploaded when generation() was last
    // raised, and when.
    std::uint64_t _uploadsAtMark = 0;
    QElapsedTimer _sinceMark;
    QString _name;
    float _currentError = 0;
    bool _drawn = false;
    float _stillTarget = -1; // -1: the renderer's own target
    float _fixedTarget = -1;
    bool _offView = false;
    bool _drawOnlyAtTarget = false;
    bool _shownSomething = false;
    QElapsedTimer _still; // since the view last changed
    std::vector<float> _lastView;
};
