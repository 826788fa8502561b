// View frustum, screen-space error and best-first traversals.
#include <GL/glew.h>

#include "traversal.h"

#include "renderer.h"
#include "vcontroller.h"
#include "vortan.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace vor {

namespace {

using Mat = double[4][4];

// Row-major copy of a column-major GL matrix.
void toRows(const float* m, Mat out)
{
    // GL stores matrices column by column, so row r, column c sits at index c * 4 + r; the
    // translation x at index 12 lands in out[0][3].
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[r][c] = m[c * 4 + r];
}

// Inverse by cofactors; false for a singular matrix.
bool invert(const Mat a, Mat out)
{
    // m reads the row-major matrix as 16 flat values; inv gets the cofactors in transposed order
    // (the adjugate), so dividing it by the determinant gives the inverse.
    double inv[16];
    const double* m = &a[0][0];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] +
             m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
             m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] +
             m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
              m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
             m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] +
             m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] -
             m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] +
              m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] -
             m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] +
              m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] -
              m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] -
             m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // Expands the determinant along the first row, using the cofactors already in inv[0], inv[4],
    // inv[8] and inv[12]; a NaN or infinite input fails here instead of spreading into the
    // frustum.
    const double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == 0 || !std::isfinite(det))
        return false;
    // out is written only once the determinant is usable, so a failed inversion leaves the
    // caller's matrix untouched.
    for (int i = 0; i < 16; ++i)
        out[i / 4][i % 4] = inv[i] / det;
    return true;
}

// m . (x, y, z, 1), divided by w unless w is 0.
void transform(const Mat m, const double p[3], double out[3])
{
    double v[4];
    for (int r = 0; r < 4; ++r)
        v[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
    // A w of 0 is taken as 1 to avoid a division by zero; for an affine modelview inverse w is
    // always 1.
    const double w = v[3] != 0 ? v[3] : 1;
    for (int k = 0; k < 3; ++k)
        out[k] = v[k] / w;
}

// Maps the eye and the point one unit ahead of it on eye -z back into model coordinates through
// the inverse modelview; their difference is one eye unit of forward travel, measured in the
// model.
void eyeFrame(const Mat inverse, Frustum& f)
{
    const double origin[3] = {0, 0, 0}, ahead[3] = {0, 0, -1};
    double vp[3], a[3];
    transform(inverse, origin, vp);
    transform(inverse, ahead, a);
    const double v[3] = {a[0] - vp[0], a[1] - vp[1], a[2] - vp[2]};
    // q is the squared model length of one eye unit. Dividing by q rather than the length gives
    // eye depth from a dot product: if the modelview scales by 2, v has length 0.5, q = 0.25,
    // viewDirection has length 2, and a point 0.5 model units ahead gets depth 1.
    const double q = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    for (int k = 0; k < 3; ++k) {
        f.viewPoint[k] = float(vp[k]);
        f.viewDirection[k] = q > 0 ? float(v[k] / q) : 0.0f;
    }
    // scale is the model-to-eye factor (2 in the example above); a degenerate q falls back to 1
    // and a zero direction.
    f.scale = q > 0 ? float(1 / std::sqrt(q)) : 1.0f;
}

double length3(const double v[3])
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

} // namespace

bool Frustum::setView(const float projection[16], const float modelview[16], const int viewport[4])
{
    Mat p, m, pInv, mInv;
    toRows(projection, p);
    toRows(modelview, m);
    if (!invert(m, mInv) || !invert(p, pInv))
        return false;
    eyeFrame(mInv, *this);

    // Unprojects the centre and the right edge of the near plane (NDC z = -1) into eye space.
    // Twice their distance is the view width there; dividing by the centre's distance and the
    // viewport width gives one pixel at distance 1. A 90 degree view 1000 pixels wide gives 2 /
    // 1000 = 0.002.
    const double centre[3] = {0, 0, -1}, edge[3] = {1, 0, -1};
    double p1[3], p2[3];
    transform(pInv, centre, p1);
    transform(pInv, edge, p2);
    const double d[3] = {p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
    // A zero or negative viewport width counts as 1 so the division stays finite.
    const double width = viewport[2] > 0 ? viewport[2] : 1;
    const double n1 = length3(p1);
    resolution = n1 > 0 ? float(2 * length3(d) / n1 / width) : 0.0f;

    // c = projection x modelview takes model coordinates straight to clip space, so the planes
    // taken from it are in model coordinates.
    double c[4][4];
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) {
            c[r][k] = 0;
            for (int j = 0; j < 4; ++j)
                c[r][k] += p[r][j] * m[j][k];
        }
    // Each plane is clip row 3 plus or minus row 0, 1 or 2, in the order top, right, bottom, left,
    // near, far. Normalising the xyz part turns a plane value into a distance in model units,
    // which distance() needs when it adds a radius.
    const double sign[6] = {-1, -1, 1, 1, 1, -1};
    const int row[6] = {1, 0, 1, 0, 2, 2};
    for (int i = 0; i < 6; ++i) {
        double pl[4];
        for (int k = 0; k < 4; ++k)
            pl[k] = c[3][k] + sign[i] * c[row[i]][k];
        const double n = std::sqrt(pl[0] * pl[0] + pl[1] * pl[1] + pl[2] * pl[2]);
        for (int k = 0; k < 4; ++k)
            planes[i][k] = n > 0 ? float(pl[k] / n) : 0.0f;
    }
    return true;
}

bool Frustum::setModelview(const float modelview[16])
{
    Mat m, mInv;
    toRows(modelview, m);
    if (!invert(m, mInv))
        return false;
    eyeFrame(mInv, *this);
    return true;
}

// Only the four side planes count, so a sphere behind the eye or past the far plane is never
// outside. A centre 3 units outside a plane with radius 2 gives -3 + 2 = -1: outside.
float Frustum::distance(const float centre[3], float radius) const
{
    float best = 1e20f;
    for (int i = 0; i < 4; ++i) {
        const float* pl = planes[i];
        best = std::min(best,
                        pl[0] * centre[0] + pl[1] * centre[1] + pl[2] * centre[2] + pl[3] + radius);
    }
    return best;
}

bool Frustum::isOutside(const float centre[3], float radius) const
{
    return distance(centre, radius) < 0;
}

// A given projection is used together with the given modelview and viewport. A singular matrix
// keeps the previous frustum.
void Metric::setView(const float* projection, const float* modelview, const int* viewport)
{
    if (projection) {
        frustum.setView(projection, modelview, viewport);
        return;
    }
    float p[16], m[16];
    int v[4];
    glGetFloatv(GL_PROJECTION_MATRIX, p);
    glGetFloatv(GL_MODELVIEW_MATRIX, m);
    glGetIntegerv(GL_VIEWPORT, v);
    frustum.setView(p, m, v);
}

float FrustumMetric::getError(const float sphere[4], float error, bool& visible) const
{
    visible = true;
    const Frustum& f = frustum;
    const float* nearPlane = f.planes[4];
    // The near plane's normal points inward and the eye lies behind it, so minus its value at the
    // eye is the eye's distance to it.
    const float nearDistance = -(nearPlane[0] * f.viewPoint[0] + nearPlane[1] * f.viewPoint[1] +
                                 nearPlane[2] * f.viewPoint[2] + nearPlane[3]);
    const float dx = sphere[0] - f.viewPoint[0], dy = sphere[1] - f.viewPoint[1],
                dz = sphere[2] - f.viewPoint[2];
    const float sphereDistance = std::sqrt(dx * dx + dy * dy + dz * dz) - sphere[3];
    // A sphere that contains the eye has a negative distance; clamping to the near distance keeps
    // the pixel size positive. Error 0.01 at distance 10 with resolution 0.002: pixel 0.02, result
    // 0.5 pixels.
    const float d = std::max(nearDistance, sphereDistance);
    float pixel = d * f.resolution;
    // The negated test also catches a NaN pixel size.
    if (!(pixel > 0))
        pixel = 0.0001f;
    float result = error / pixel;
    if (cull) {
        const float m = f.distance(sphere, sphere[3]);
        if (m < 0) {
            visible = false;
            // m is negative here, so k < 1: radius 1 and m = -3 give k = 0.25 and one sixteenth of
            // the error.
            const float k = sphere[3] / (sphere[3] - m);
            result *= k * k;
        }
    }
    return result;
}

// ---------------------------------------------------------------- traversal

namespace {

// Max-heap order: higher priority first, then lower index.
struct Before
{
    template <class E> bool operator()(const E& a, const E& b) const
    {
        // std heap functions keep the largest by this "less" on top.
        return a.priority != b.priority ? a.priority < b.priority : a.node > b.node;
    }
};

} // namespace

void Traversal::traverse(Vortan* v)
{
    vortan = v;
    exhausted = false;
    const size_t n = v->dag.nodes.size();
    if (n == 0)
        return;
    // The last node is the sink: add() never queues it, so it is never expanded or selected.
    sink = uint32_t(n - 1);
    heap.clear();
    // visited starts empty and add() grows it only up to the highest node reached, while selected
    // is sized and cleared for every node.
    visited.assign(0, false);
    selected.assign(n, false);
    add(0);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), Before());
        const Entry top = heap.back();
        heap.pop_back();
        // Ending here leaves the popped node unselected and exhausted false; the leftover heap is
        // cleared by the next pass.
        if (!expand(top.node, top.priority))
            return;
        // A node is selected only after expand() agrees, and the renderer draws a link's patch
        // when its source is selected and its target is not.
        selected[top.node] = true;
        const Node& node = v->dag.nodes[top.node];
        for (uint32_t l = node.firstLink; l < node.lastLink; ++l)
            add(v->dag.links[l].node);
    }
    exhausted = true;
}

void Traversal::add(uint32_t n)
{
    if (n == sink)
        return;
    if (visited.size() <= n)
        visited.resize(size_t(n) + 1, false);
    if (visited[n])
        return;
    // Priority is computed once, on first arrival; visited keeps a node reached by several links
    // from being queued twice.
    heap.push_back({n, nodePriority(n)});
    std::push_heap(heap.begin(), heap.end(), Before());
    visited[n] = true;
}

float Traversal::nodePriority(uint32_t node)
{
    return vortan->dag.nodes[node].error;
}

bool Traversal::expand(uint32_t, float)
{
    return true;
}

float MetricTraversal::nodePriority(uint32_t n)
{
    const Node& node = vortan->dag.nodes[n];
    bool visible;
    // Visibility is not used: an outside node is only weighted down by the metric, never dropped.
    return metric->getError(node.sphere, node.error, visible);
}

bool MetricTraversal::expand(uint32_t, float priority)
{
    return priority >= targetError;
}

void Prioritizer::run(Vortan* v, VortanController* controller)
{
    // Reset before the early return, so belowTarget is 0 after a pass that did not run.
    belowTarget = 0;
    if (!v || !v->isLoaded() || !controller)
        return;
    _controller = controller;
    traverse(v);
}

bool Prioritizer::expand(uint32_t n, float p)
{
    // Checked before counting: with extraNodes 200, the pop after 201 nodes below the target sees
    // 201 > 200 and stops. Pops come in decreasing priority, so once one node is below the target
    // every later one is too.
    if (belowTarget > extraNodes)
        return false;
    if (p < targetError)
        ++belowTarget;
    Q_ASSERT_X(_controller, "Prioritizer::expand", "vortan->controller");
    const Node& node = vortan->dag.nodes[n];
    for (uint32_t l = node.firstLink; l < node.lastLink; ++l) {
        VorToken* t = vortan->getToken(vortan->dag.links[l].patch);
        if (!t || t->bad.load())
            continue;
        const VorPriority pending = t->getPendingPriority();
        // A pending priority is raised when it belongs to an older frame, or to this frame with a
        // smaller error; the token is queued in any case.
        if ((pending.frame == currentFrame && pending.error < p) || pending.frame < currentFrame)
            t->setPriority(VorPriority{p, currentFrame});
        _controller->chain().enqueueToken(t);
    }
    return true;
}

// ---------------------------------------------------------------- instance

bool Instance::render(bool readMatrices, bool prioritize, int flags)
{
    if (!controller || !vortan->isLoaded())
        return false;
    // Without readMatrices the frustum set earlier on the instance is used as it stands.
    if (readMatrices) {
        float p[16], m[16];
        int v[4];
        glGetFloatv(GL_PROJECTION_MATRIX, p);
        glGetFloatv(GL_MODELVIEW_MATRIX, m);
        glGetIntegerv(GL_VIEWPORT, v);
        frustum.setView(p, m, v);
    }
    Renderer& renderer = controller->renderer();
    if (targetError != -1)
        renderer.targetError = targetError;
    // Each pass gets its own copy of the instance's frustum in its metric.
    renderer.metric->frustum = frustum;
    renderer.render(vortan, controller, flags);
    if (prioritize) {
        Prioritizer& prioritizer = controller->prioritizer();
        // Half the error the renderer stopped at, so that what the next
        // frames will want is loaded first; but never below half the
        // renderer's own target. A pass that refined everything in view
        // stops at a node outside it, whose weighted error can be close to
        // 0: the prioritizer would then ask for the whole model.
        prioritizer.targetError = 0.5f * std::max(renderer.currentError, renderer.targetError);
        prioritizer.metric->frustum = frustum;
        prioritizer.currentFrame = controller->priorityFrame(frustum, prioritizer.targetError);
        prioritizer.run(vortan, controller);
    }
    return true;
}

void Instance::nearFar(float& nearPlane, float& farPlane) const
{
    const Frustum& f = frustum;
    float n = 1e20f, fa = 0;
    const float* s = vortan->header.sphere;
    // a is the eye depth of the model's bounding sphere centre and b its radius in eye units, so a
    // - b and a + b bound the sphere's depth.
    const float a = (s[0] - f.viewPoint[0]) * f.viewDirection[0] +
                    (s[1] - f.viewPoint[1]) * f.viewDirection[1] +
                    (s[2] - f.viewPoint[2]) * f.viewDirection[2];
    const float b = s[3] * f.scale;
    n = std::min(n, a - b);
    fa = std::max(fa, a + b);
    // When the near side is closer than a quarter of the radius, or the eye is inside and n is
    // negative, the near plane comes from node errors; the max keeps it at least the last node's
    // error in eye units.
    if (vortan->isLoaded() && 0.25f * s[3] >= n && vortan->dag.nodes.size() > 1) {
        const float m = f.scale * vortan->dag.nodes.back().error;
        if (n == 1e20f)
            n = m;
        else
            n = std::max(n - f.scale * vortan->dag.nodes[1].error, m);
    }
    // Only widens the range, so a caller can start from a large near and a zero far and merge
    // several instances.
    nearPlane = std::min(nearPlane, n);
    farPlane = std::max(farPlane, fa);
}

} // namespace vor
