// Which nodes of a model's DAG to refine for one view: the view frustum, the
// screen-space error of a node, and best-first traversals from the root in
// order of decreasing error (the renderer's and the prioritizer's).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vor {

class Vortan;
class VortanController;

// The view as the metric needs it, in model coordinates.
struct Frustum
{
    float resolution = 0;                // world size of a pixel at distance 1 from the eye
    float scale = 1;                     // model-to-eye length factor
    float planes[6][4] = {};             // top, right, bottom, left, near, far; inside >= 0
    float viewPoint[3] = {};             // the eye
    float viewDirection[3] = {0, 0, -1}; // (p - viewPoint) . this = eye depth of p

    // projection and modelview: 16 floats in GL's column-major order;
    // viewport: x, y, width, height. A singular matrix leaves the frustum
    // unchanged and returns false.
    bool setView(const float projection[16], const float modelview[16], const int viewport[4]);
    // View point, direction and scale from the modelview alone (planes and
    // resolution unchanged). False, unchanged, when it is singular.
    bool setModelview(const float modelview[16]);
    // True when the sphere lies wholly outside one of the four side planes.
    bool isOutside(const float centre[3], float radius) const;
    // The smallest signed distance of the sphere's far side to the four side
    // planes; negative when the sphere lies wholly outside.
    float distance(const float centre[3], float radius) const;
};

// The error of a node's coarse geometry on screen, in pixels.
class Metric
{
public:
    virtual ~Metric() = default;
    // Reads GL_PROJECTION_MATRIX, GL_MODELVIEW_MATRIX and GL_VIEWPORT when
    // projection is null (a GL context must be current then).
    void setView(const float* projection, const float* modelview, const int* viewport);
    // sphere: centre and radius; error: the node's error in model units.
    virtual float getError(const float sphere[4], float error, bool& visible) const = 0;

    Frustum frustum;
};

// Error over the pixel size at the sphere's nearest distance; a sphere
// outside the view is weighted down by (r / (r - distance))^2 rather than
// dropped, so that it still loads eventually.
class FrustumMetric : public Metric
{
public:
    float getError(const float sphere[4], float error, bool& visible) const override;
    bool cull = true;
};

// Best-first traversal of the DAG from the root: pops the node of highest
// priority (ties: lower index first), asks expand() whether to go on, and
// adds the targets of its links. Arrays are kept between passes.
class Traversal
{
public:
    virtual ~Traversal() = default;

    // One pass over a loaded model.
    void traverse(Vortan* vortan);

    Vortan* vortan = nullptr;
    std::vector<bool> selected; // nodes expanded in the current pass
    uint32_t sink = 0;
    // The last pass expanded every node it reached (nothing finer exists).
    bool exhausted = false;

protected:
    virtual float nodePriority(uint32_t node);
    // False ends the pass at once.
    virtual bool expand(uint32_t node, float priority);

private:
    struct Entry
    {
        uint32_t node;
        float priority;
    };
    void add(uint32_t node);
    std::vector<Entry> heap;
    std::vector<bool> visited;
};

// Nodes ordered by their screen-space error; expands while the error is at
// least targetError pixels.
class MetricTraversal : public Traversal
{
public:
    MetricTraversal() : metric(std::make_unique<FrustumMetric>()) {}
    std::unique_ptr<Metric> metric;
    float targetError = 4.0f;

protected:
    float nodePriority(uint32_t node) override;
    bool expand(uint32_t node, float priority) override;
};

// Walks on past the renderer's cut and hands the patches it meets to the
// controller's chain with (error, frame) priorities: every node at or above
// the target, then at most extraNodes + 1 below it.
class Prioritizer : public MetricTraversal
{
public:
    // Resets belowTarget and traverses if the model is loaded and has a
    // controller.
    void run(Vortan* vortan, VortanController* controller);

    int32_t currentFrame = 0;
    uint32_t extraNodes = 200;
    uint32_t belowTarget = 0;

protected:
    bool expand(uint32_t node, float priority) override;

private:
    VortanController* _controller = nullptr;
};

class Renderer;

// One view of one model: its frustum, and the renderer and prioritizer
// passes of a frame.
class Instance
{
public:
    Instance(Vortan* vortan, VortanController* controller) : vortan(vortan), controller(controller)
    {
    }

    // Main thread, view's context current. False (nothing drawn) without a
    // controller or a loaded model. readMatrices: take the view from GL's
    // current matrices and viewport; prioritize: run the prioritizer after
    // the renderer, at half the error the renderer stopped at (and never
    // below half the renderer's target).
    bool render(bool readMatrices, bool prioritize, int flags);
    // Widens [nearPlane, farPlane] to hold the model's bounding sphere seen
    // through the frustum's modelview (set it first with setModelview);
    // with the eye inside the model, the near plane comes from the finest
    // errors rather than from the sphere.
    void nearFar(float& nearPlane, float& farPlane) const;

    Vortan* const vortan;
    VortanController* const controller;
    float targetError = -1; // -1: the renderer keeps its own
    Frustum frustum;
};

} // namespace vor
