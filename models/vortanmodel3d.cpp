// The multiresolution model adapter.
#include <GL/glew.h>

#include "vortanmodel3d.h"

#include "gl/glstate.h"
#include "io/networksource.h"
#include "multires/traversal.h"
#include "multires/vcontroller.h"
#include "multires/vortan.h"

#include <cstdio>

VortanModel3D::VortanModel3D(vor::VortanController* controller) : _controller(controller)
{
    if (!_controller) {
        _ownController = std::make_unique<vor::VortanController>();
        _controller = _ownController.get();
        _controller->start();
    }
    _vortan = std::make_unique<vor::Vortan>(_controller->network());
}

VortanModel3D::~VortanModel3D()
{
    _timer.stop();
    // An index still on its way is not waited for: its transfer is
    // aborted (a dead server would otherwise hold the viewer until the
    // transfer's stall time-out).
    if (!_vortan->isLoaded() && !_vortan->failed() && _controller->network())
        emit _controller->network()->abortRequested();
    _vortan->waitForIndex();
    _controller->removeVortan(_vortan.get());
    _vortan.reset();
    _instance.reset();
}

bool VortanModel3D::load(const QString& fileName)
{
    _name = fileName;
    // UTF-8, as the engine's sources take names: the path or URL reaches
    // the file whatever characters it holds.
    if (!_vortan->open(fileName.toUtf8().toStdString(), true)) {
        std::fprintf(stderr, "Could not load file: %s\n", fileName.toLocal8Bit().constData());
        return false;
    }
    _instance = std::make_unique<vor::Instance>(_vortan.get(), _controller);
    connect(&_timer, &QTimer::timeout, this, &VortanModel3D::checkVortanReady,
            Qt::UniqueConnection);
    _timer.start(20);
    return true;
}

void VortanModel3D::checkVortanReady()
{
    if (_vortan->isLoaded()) {
        _timer.stop();
        emit readyToRender();
    } else if (_vortan->failed()) {
        // Without this the viewer would wait for ever for a model that
        // cannot come.
        _timer.stop();
        emit error(tr("Wrong model"), tr("The 3D model %1 could not be read: %2")
                                          .arg(_name, QString::fromStdString(_vortan->error())));
    }
}

void VortanModel3D::render()
{
    if (!_instance || !_vortan->isLoaded())
        return;
    {
        GlStateScope keep(GlStateSave().attributes(GL_POINT_BIT));
        glPointSize(pointSize);
        if (!_offView)
            chooseTarget();
        _controller->beginFrame();
        const bool skipCoarser = _drawOnlyAtTarget && _shownSomething;
        _instance->render(true, true, 7 | (skipCoarser ? vor::Renderer::OnlyAtTarget : 0));
        _controller->endFrame(true);
    }
    _shownSomething = _shownSomething || _controller->renderer().primitives > 0;
    const float error = _controller->renderer().currentError;
    _drawn = true;
    noteRefinement();
    if (error != _currentError) {
        _currentError = error;
        emit refinement(error, targetError());
    }
}

void VortanModel3D::noteRefinement()
{
    // What render() draws changes with every patch that reaches the GPU.
    // Views that depend on it (the occlusion map of the active photo) are
    // told when a quarter more patches have arrived since the last time, at
    // most once a second: often enough to follow a refining model, never
    // while it stands settled. Counting uploads rather than the error keeps
    // a draw from another camera (the occlusion pass itself) from counting
    // as a change.
    const vor::GpuCache* gpu = _controller->gpuCache();
    if (!gpu)
        return;
    const std::uint64_t uploads = gpu->uploads();
    if (!_sinceMark.isValid())
        _sinceMark.start();
    const std::uint64_t grown = uploads > _uploadsAtMark ? uploads - _uploadsAtMark : 0;
    if (grown == 0 || grown * 4 < std::max<std::uint64_t>(_uploadsAtMark, 4) ||
        _sinceMark.elapsed() < 1000)
        return;
    _uploadsAtMark = uploads;
    _sinceMark.restart();
    markGeometryChanged();
}

void VortanModel3D::chooseTarget()
{
    // The view of this frame: moving while it differs from the last.
    std::vector<float> view(16 + 16 + 4);
    glGetFloatv(GL_PROJECTION_MATRIX, view.data());
    glGetFloatv(GL_MODELVIEW_MATRIX, view.data() + 16);
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    for (int i = 0; i < 4; ++i)
        view[size_t(32 + i)] = float(viewport[i]);
    if (view != _lastView || !_still.isValid()) {
        _lastView = view;
        _still.restart();
    }
    if (_fixedTarget >= 0)
        _instance->targetError = _fixedTarget;
    else if (_stillTarget > 0)
        _instance->targetError = _still.elapsed() >= stillAfterMs ? _stillTarget : movingTarget;
}

void VortanModel3D::setStillTarget(float pixels)
{
    if (pixels > 0)
        _stillTarget = pixels;
}

float VortanModel3D::targetError() const
{
    return _controller->renderer().targetError;
}

bool VortanModel3D::atTargetError() const
{
    return _drawn && (_currentError < targetError() || _controller->renderer().exhausted);
}

Point3f VortanModel3D::center() const
{
    if (!_vortan->isLoaded())
        return {0, 0, 0};
    const float* s = _vortan->header.sphere;
    return {s[0], s[1], s[2]};
}

float VortanModel3D::radius() const
{
    return _vortan->isLoaded() ? _vortan->header.sphere[3] : 1.0f;
}

void VortanModel3D::nearFar(const float modelview[16], float& nearPlane, float& farPlane) const
{
    if (!_instance || !_vortan->isLoaded())
        return;
    _instance->frustum.setModelview(modelview);
    _instance->nearFar(nearPlane, farPlane);
}
