// The patch renderer.
#include <GL/glew.h>

#include "renderer.h"

#include "gl/glstate.h"
#include "vcontroller.h"
#include "vortan.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdio>

namespace vor {

namespace {

const GLvoid* offset(uint32_t bytes)
{
    return reinterpret_cast<const GLvoid*>(uintptr_t(bytes));
}

} // namespace

void Renderer::resetFrame()
{
    maxError = 0;
    totalPrimitives = 0;
    candidates = 0;
}

bool Renderer::lockPatch(uint32_t patch)
{
    VorToken* t = vortan->getToken(patch);
    if (!t)
        return false;
    if (std::find(locked.begin(), locked.end(), t) != locked.end())
        return true;
    if (!t->lock())
        return false;
    Q_ASSERT_X(t->mem, "Renderer::expand", "token->mem");
    locked.push_back(t);
    return true;
}

bool Renderer::expand(uint32_t n, float p)
{
    currentError = p;
    if (p < targetError)
        return false;
    maxNode = std::max(maxNode, n);
    const Metric& m = *metric;
    const Node& node = vortan->dag.nodes[n];
    // A node outside the view is selected all the same (its finer geometry
    // is out of sight too), but a patch of one of its links may still reach
    // into the view: such a patch is drawn, so it is locked like any other,
    // and if it is not on the GPU yet the pass ends here as for a node in
    // view. Drawing it unlocked could use buffers the GPU worker is deleting.
    for (uint32_t l = node.firstLink; l < node.lastLink; ++l) {
        const uint32_t patch = vortan->dag.links[l].patch;
        const float* s = vortan->patches[patch].sphere;
        if (frustumCull && m.frustum.isOutside(s, s[3]))
            continue;
        if (!lockPatch(patch))
            return false;
    }
    return true;
}

void Renderer::render(Vortan* v, VortanController* controller, int flags)
{
    if (!v || !v->isLoaded() || !controller)
        return;
    _controller = controller;
    locked.clear();
    primitives = 0;
    patchesDrawn = 0;
    maxNode = 0;
    currentError = 0;
    traverse(v);
    if ((flags & OnlyAtTarget) && !atTarget()) {
        for (VorToken* t : locked)
            t->unlock();
        locked.clear();
        maxError = std::max(maxError, currentError);
        return;
    }

    const Header& h = v->header;
    const bool normals = h.vertexSignature.has(1) && (flags & Normals);
    const bool colours = h.vertexSignature.has(2) && ((flags & ColourMask) >> 2) == 1;

    // The caller's bindings and arrays are put back as they were, rather
    // than to 0 and disabled, so that the model leaves no trace in GL state.
    GlStateScope keep(GlStateSave().clientAttributes(GL_CLIENT_VERTEX_ARRAY_BIT).bufferBindings());
    glEnableClientState(GL_VERTEX_ARRAY);
    if (colours)
        glEnableClientState(GL_COLOR_ARRAY);
    else
        glDisableClientState(GL_COLOR_ARRAY);
    if (normals)
        glEnableClientState(GL_NORMAL_ARRAY);
    else
        glDisableClientState(GL_NORMAL_ARRAY);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);

    const Frustum& f = metric->frustum;
    const size_t nodes = std::min<size_t>(size_t(maxNode) + 1, selected.size());
    for (size_t i = 0; i < nodes; ++i) {
        if (!selected[i])
            continue;
        const Node& node = v->dag.nodes[i];
        for (uint32_t l = node.firstLink; l < node.lastLink; ++l) {
            const Link& link = v->dag.links[l];
            if (link.node < selected.size() && selected[link.node])
                continue;
            ++candidates;
            const float* s = v->patches[link.patch].sphere;
            if (frustumCull && f.isOutside(s, s[3]))
                continue;
            VorToken* t = v->getToken(link.patch);
            // Only what this pass locked is safe from eviction.
            if (!t || !t->isLocked())
                continue;
            if (!controller->sharedContext() && t->vbo == 0 && t->mem)
                createBuffers(v, t);
            const int drawn = drawPatch(v, link.patch, flags);
            primitives += drawn;
            patchesDrawn += drawn > 0 ? 1 : 0;
        }
    }

    for (VorToken* t : locked)
        t->unlock();
    locked.clear();
    totalPrimitives += primitives;
    maxError = std::max(maxError, currentError);
}

int Renderer::drawPatch(Vortan* v, uint32_t patch, int flags)
{
    VorToken* t = v->getToken(patch);
    if (!t)
        return 0;
    if (!t->mem) {
        std::fprintf(stderr, "could not render patch: %u", patch);
        return 0;
    }
    if (t->vbo == 0)
        return 0;
    const Signature& vs = v->header.vertexSignature;
    glBindBuffer(GL_ARRAY_BUFFER, t->vbo);
    glVertexPointer(3, GL_FLOAT, 0, offset(0));
    uint32_t o = uint32_t(t->nvert) * vs.elementSize(0);
    if (vs.has(1) && (flags & Normals))
        glNormalPointer(GL_SHORT, 0, offset(o));
    if (vs.has(1))
        o += uint32_t(t->nvert) * vs.elementSize(1);
    if (vs.has(2) && ((flags & ColourMask) >> 2) == 1)
        glColorPointer(4, GL_UNSIGNED_BYTE, 0, offset(o));
    if (v->header.faceSignature.has(0) && (flags & Triangles)) {
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, t->ibo);
        glDrawElements(GL_TRIANGLES, GLsizei(t->nface) * 3, GL_UNSIGNED_SHORT, offset(0));
    } else {
        glDrawArrays(GL_POINTS, 0, t->nvert);
    }
    return t->nface != 0 ? t->nface : t->nvert;
}

} // namespace vor
