// Scene document: the 3D pass (projection, background, model) and the
// background sphere.
#include "document.h"
#include "models/vortanmodel3d.h"

#include "gl/glerrorlog.h"
#include "gl/glstate.h"
#include "gl/technique.h"
#include "imagecollection.h"
#include "models/model3d.h"
#include "photos/pccontroller.h"
#include "settings.h"

#include <GL/glu.h>
#include <cmath>

using vistrel::cross;
using vistrel::Vec3;

void Document::setUniform1f(const char* name, float value)
{
    if (_projShader && _projShader->program())
        glUniform1f(glGetUniformLocation(_projShader->program(), name), value);
}

void Document::setUniform1i(const char* name, int value)
{
    if (_projShader && _projShader->program())
        glUniform1i(glGetUniformLocation(_projShader->program(), name), value);
}

void Document::setupProjection()
{
    const Avatar& avatar = _nav.avatar();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    if (_viewCamera) {
        // GL matrices are column-major: the transpose of ours.
        const vistrel::Mat4 view = vistrel::transpose(_viewCamera->viewMatrix());
        glMultMatrixf(view.data());
    } else {
        avatar.glApply();
    }
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();

    const std::array<float, 3> c = _model->center();
    const float dist =
        vistrel::length({c[0] - avatar.pos[0], c[1] - avatar.pos[1], c[2] - avatar.pos[2]});
    const float r = _model->radius();
    // The model and the background sphere (two radii) always lie between the
    // planes: four radii either side of the centre, but never nearer than a
    // tiny fraction of the radius.
    _zFar = dist + 4 * r;
    _zNear = std::max(dist - 4 * r, 5e-05f * r);
    // A model of no extent (one point) would give a zero near plane and no
    // depth resolution at all.
    if (_zNear <= 0)
        _zNear = 1e-4f * std::max(_zFar, 1.f);
    if (_zFar <= _zNear)
        _zFar = _zNear * 2;
    const double aspect = _viewHeight > 0 ? double(_viewWidth) / double(_viewHeight) : 1.0;
    const std::optional<TarnelCamera::Frustum> fr =
        _viewCamera ? _viewCamera->frustum(_zNear, _zFar) : std::nullopt;
    if (fr)
        glFrustum(fr->left, fr->right, fr->bottom, fr->top, fr->nearPlane, fr->farPlane);
    else
        gluPerspective(_nav.fov(), aspect, _zNear, _zFar);
    glMatrixMode(GL_MODELVIEW);
}

void Document::render()
{
    // Until the model is ready the scene is not prepared (speed, background
    // sphere, shot frames): a frame drawn then, by an expose or a view that
    // still renders while another dataset loads, shows the background colour.
    if (!_model || _modelLoading)
        return;
    // The photo chain deletes a texture it lets go of only after the frames
    // that may still draw with it.
    // (The render tool has no photo chain.)
    ImageController* photos = _pcController ? _pcController->imageController() : nullptr;
    ImageGpu* photoTextures = photos ? photos->gpu() : nullptr;
    if (photoTextures)
        photoTextures->frameBegins();
    struct FrameEnd
    {
        ImageGpu* gpu;
        ~FrameEnd()
        {
            if (gpu)
                gpu->frameEnds();
        }
    } frameEnd{photoTextures};
    setupProjection();
    if (_sphereNeeded) {
        buildBackSphere();
        _sphereNeeded = false;
    }
    if (_framesNeeded) {
        for (auto& c : _collection)
            if (c)
                c->prepare();
        _framesNeeded = false;
    }
    // Before anything of the frame is set up: the pass has state of its own.
    const bool occlusionMap = Settings::instance().hideOccluded && updateOcclusionMap();

    {
        // Whatever the pass enables and sets, the caller finds its own
        // attributes again.
        GlStateScope keep(GlStateSave().attributes(GL_ALL_ATTRIB_BITS));
        renderPass(occlusionMap);
    }
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
}

void Document::renderPass(bool occlusionMap)
{
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_CULL_FACE);

    // A program that fails to build is reported once in its logs; the scene
    // is then drawn with the fixed pipeline rather than not at all.
    if (_projShader)
        _projShader->bind();

    // The active photo of the current collection, if any reached the GPU.
    bool photo = false;
    renderPhotoSetup(&photo);
    renderOcclusionSetup(photo && occlusionMap);
    const ImageCollection* coll = currentCollectionPtr();
    const Avatar& avatar = _nav.avatar();

    setUniform1i("lightingEnabled", 0);
    setUniform1f("texAlpha", photo ? coll->backgroundAlpha(avatar, _zFar) : 0.f);
    // The sphere's colours carry each stop's height as alpha; the frame must
    // stay opaque where the background shows, so alpha is not written.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
    renderBackground();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    setUniform1i("lightingEnabled", _lighting ? 1 : 0);
    setUniform1f("texAlpha", photo ? (_photoOpacity >= 0 ? std::min(_photoOpacity, 1.f)
                                                         : coll->projectionAlpha(avatar))
                                   : 0.f);
    glColor4f(1, 1, 1, 1);
    if (auto* streamed = qobject_cast<VortanModel3D*>(_model.get()))
        streamed->setStillTarget(float(Settings::instance().stillDetail));
    _model->render();
    // A whole mesh's buffers and textures exist from its first draw on; they
    // count in the GPU budget the photos share.
    if (_pcController &&
        _pcController->residentModelBytes() != std::int64_t(_model->residentGpuBytes()))
        _pcController->setResidentModelBytes(std::int64_t(_model->residentGpuBytes()));

    if (_showShots && coll) {
        glBindTexture(GL_TEXTURE_2D, 0);
        glDisable(GL_TEXTURE_2D);
        currentCollectionPtr()->drawShots(avatar, false, 0, false);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    if (occlusionMap) {
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, 0);
        glActiveTexture(GL_TEXTURE0);
    }
    glUseProgram(0);
}

void Document::renderBackground()
{
    const Settings& s = Settings::instance();
    if (s.background == BackgroundKind::Sphere) {
        if (!glIsList(_back_sphere)) {
            // A sphere background always has its list once the model is
            // ready (render() draws nothing before); a missing one is a
            // programming error.
            Q_ASSERT_X(false, "scene/document", "glIsList(_back_sphere)");
            glErrorLog("render");
            return;
        }
        glCallList(_back_sphere);
    } else if (s.background == BackgroundKind::OrthoPlane) {
        setUniform1f("scale", 1.0f);
        const Avatar& a = _nav.avatar();
        const Vec3 back = a.viewDirection();
        const Vec3 f = vistrel::normalized({-back[0], -back[1], -back[2]});
        Vec3 u = cross(f, {0, 1, 0});
        // Looking straight up or down: the plane is spanned from z instead.
        if (vistrel::length(u) < 0.001f)
            u = cross(f, {0, 0, 1});
        u = vistrel::normalized(u);
        const Vec3 v = vistrel::normalized(cross(u, f));
        const float q = 0.99f * _zFar;
        const float aspect = _viewHeight > 0 ? float(_viewWidth) / float(_viewHeight) : 1.f;
        const float su[4] = {-aspect, aspect, aspect, -aspect};
        const float sv[4] = {-1, -1, 1, 1};
        glBegin(GL_QUADS);
        glNormal3f(f[0], f[1], f[2]);
        glColor4f(s.backgroundColor[0], s.backgroundColor[1], s.backgroundColor[2],
                  s.backgroundColor[3]);
        for (int i = 0; i < 4; ++i)
            glVertex3f(a.pos[0] + q * (f[0] + su[i] * u[0] + sv[i] * v[0]),
                       a.pos[1] + q * (f[1] + su[i] * u[1] + sv[i] * v[1]),
                       a.pos[2] + q * (f[2] + su[i] * u[2] + sv[i] * v[2]));
        glEnd();
    }
}

void Document::buildBackSphere()
{
    if (_back_sphere && glIsList(_back_sphere))
        glDeleteLists(_back_sphere, 1);
    _back_sphere = glGenLists(1);
    glNewList(_back_sphere, GL_COMPILE);

    const std::array<float, 3> centre = _model->center();
    const float radius = 2 * _model->radius();
    const vistrel::Mat4& frame = _nav.avatar().upFrame;
    const QVector<SphereVertex>& stops = Settings::instance().sphereStops;
    auto emitVertex = [&](double phi, double a) {
        // A direction in the up frame, to world coordinates: the sphere's
        // pole lies on the dataset's up direction.
        const double local[3] = {std::cos(phi) * std::cos(a), std::sin(a),
                                 std::sin(phi) * std::cos(a)};
        float p[3];
        for (int r = 0; r < 3; ++r)
            p[r] =
                centre[r] + radius * float(frame[4 * r] * local[0] + frame[4 * r + 1] * local[1] +
                                           frame[4 * r + 2] * local[2]);
        glVertex3fv(p);
    };
    for (int k = 0; k + 1 < stops.size(); ++k) {
        const SphereVertex& lo = stops[k];
        const SphereVertex& hi = stops[k + 1];
        const double a1 = M_PI / 2 * lo.height, a2 = M_PI / 2 * hi.height;
        glBegin(GL_QUAD_STRIP);
        for (int j = 0; j <= 40; ++j) {
            const double phi = M_PI * j / 20;
            // The stop's height travels as its alpha.
            glColor4f(hi.red, hi.green, hi.blue, hi.height);
            emitVertex(phi, a2);
            glColor4f(lo.red, lo.green, lo.blue, lo.height);
            emitVertex(phi, a1);
        }
        glEnd();
    }
    glEndList();
}
