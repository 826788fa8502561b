// Scene document: the depth of the model seen from the active shot's camera,
// which keeps the projected photo off the surfaces that camera could not see.
#include "document.h"
#include "models/vortanmodel3d.h"

#include "gl/glerrorlog.h"
#include "gl/glstate.h"
#include "gl/technique.h"
#include "imagecollection.h"
#include "models/model3d.h"
#include "settings.h"

#include <algorithm>
#include <cmath>

namespace {
// Larger maps cost memory and a slower pass for edges no one can tell apart
// on screen.
const int maxOcclusionSize = 2048;

// The model's depth as the shot's camera sees it, into depth through fbo
// (bound here), inside the state the caller saved. False when the
// framebuffer is incomplete.
bool drawDepthPass(Model3D& model, GLuint fbo, GLuint depth, const TarnelCamera& cam,
                   const TarnelCamera::Frustum& fr, int w, int h)
{
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
    // Depth only: no colour attachment to draw into or read from.
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return false;
    glViewport(0, 0, w, h);
    glDisable(GL_SCISSOR_TEST);
    glDepthMask(GL_TRUE);
    glClearDepth(1.0);
    glClear(GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    // Both sides: the camera sees whichever side faces it, and meshes
    // with mixed winding are common.
    glDisable(GL_CULL_FACE);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glDisable(GL_LIGHTING);
    glDisable(GL_TEXTURE_2D);
    // A little farther than the surface, so that a surface does not
    // hide itself where its slope meets the map's texels.
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(1.1f, 2.f);
    glUseProgram(0);

    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glFrustum(fr.left, fr.right, fr.bottom, fr.top, fr.nearPlane, fr.farPlane);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    // GL matrices are column-major: the transpose of ours.
    const vistrel::Mat4 view = vistrel::transpose(cam.viewMatrix());
    glMultMatrixf(view.data());
    glColor4f(1, 1, 1, 1);
    // Another camera than the view's: not a move of the view.
    auto* streamed = qobject_cast<VortanModel3D*>(&model);
    if (streamed)
        streamed->setOffView(true);
    model.render();
    if (streamed)
        streamed->setOffView(false);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    return true;
}

} // namespace

void Document::releaseOcclusionMap()
{
    // Only ever made with the view's context current; the caller makes it so.
    if (_occlusionFbo)
        glDeleteFramebuffers(1, &_occlusionFbo);
    if (_occlusionDepth)
        glDeleteTextures(1, &_occlusionDepth);
    _occlusionFbo = _occlusionDepth = 0;
    _occlusionWidth = _occlusionHeight = 0;
    _occlusionKey = OcclusionKey();
}

void Document::invalidateOcclusionMap()
{
    _occlusionKey = OcclusionKey();
}

bool Document::updateOcclusionMap()
{
    ImageCollection* c = currentCollectionPtr();
    if (!_model || !c || !c->isProjectable(c->active()))
        return false;
    const int id = c->active();
    const OcclusionKey key{c, id, _model.get(), _model->generation()};
    if (_occlusionDepth && key == _occlusionKey)
        return true;

    const TarnelCamera& cam = c->camera(id);
    // The map spans the whole model: the camera may stand inside the
    // bounding sphere, so the near plane is only kept off zero.
    const std::array<float, 3> centre = _model->center();
    const float r = std::max(_model->radius(), 0.f);
    const float dist = vistrel::length(
        {centre[0] - cam.viewpoint[0], centre[1] - cam.viewpoint[1], centre[2] - cam.viewpoint[2]});
    float n = std::max(dist - 1.01f * r, 1e-3f * r);
    float f = dist + 1.01f * r;
    if (!(n > 0))
        n = 1e-4f * std::max(f, 1.f);
    if (!(f > n))
        f = 2 * n;
    const std::optional<TarnelCamera::Frustum> fr = cam.frustum(n, f);
    if (!fr)
        return false;

    // The photo's own size, scaled down to what the GPU takes.
    GLint maxTexture = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    const int cap = std::max(1, std::min(int(maxTexture), maxOcclusionSize));
    const int pw = std::max(cam.ViewportPx[0], 1), ph = std::max(cam.ViewportPx[1], 1);
    const double scale = std::min(1.0, double(cap) / double(std::max(pw, ph)));
    const int w = std::clamp(int(std::lround(pw * scale)), 1, cap);
    const int h = std::clamp(int(std::lround(ph * scale)), 1, cap);

    if (!_occlusionDepth || w != _occlusionWidth || h != _occlusionHeight) {
        GlStateScope keep(GlStateSave().texture2D(1));
        glActiveTexture(GL_TEXTURE1);
        if (!_occlusionDepth)
            glGenTextures(1, &_occlusionDepth);
        glBindTexture(GL_TEXTURE_2D, _occlusionDepth);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, w, h, 0, GL_DEPTH_COMPONENT, GL_FLOAT,
                     nullptr);
        // Compared by the sampler against the fragment's depth, the four
        // nearest results mixed (percentage-closer filtering); nothing from
        // beyond the edge (the photo ends there anyway).
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
        _occlusionWidth = w;
        _occlusionHeight = h;
    }

    if (!_occlusionFbo)
        glGenFramebuffers(1, &_occlusionFbo);
    bool complete = false;
    {
        // The caller's framebuffer comes back before its attributes, so that
        // its draw buffer is the one restored.
        GlStateScope keep(GlStateSave().framebuffer().attributes(GL_ALL_ATTRIB_BITS).program());
        complete = drawDepthPass(*_model, _occlusionFbo, _occlusionDepth, cam, *fr, w, h);
    }
    if (!complete) {
        glErrorLog("occlusion map");
        releaseOcclusionMap();
        return false;
    }
    _occlusionNear = float(fr->nearPlane);
    _occlusionFar = float(fr->farPlane);
    _occlusionKey = key;
    ++_occlusionPasses;
    return true;
}

void Document::renderOcclusionSetup(bool on)
{
    setUniform1i("occlusion", on ? 1 : 0);
    // Always on its own unit: a shadow sampler sharing unit 0 with the
    // photo's sampler would fail every draw.
    setUniform1i("shadow_tex", 1);
    if (!on)
        return;
    const GLuint program = _projShader ? _projShader->program() : 0;
    if (program) {
        glUniform1f(glGetUniformLocation(program, "occlusionNear"), _occlusionNear);
        glUniform1f(glGetUniformLocation(program, "occlusionFar"), _occlusionFar);
        glUniform2f(glGetUniformLocation(program, "occlusionTexel"), 1.f / float(_occlusionWidth),
                    1.f / float(_occlusionHeight));
    }
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, _occlusionDepth);
    glActiveTexture(GL_TEXTURE0);
}
