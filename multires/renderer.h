// Draws the current cut of a multiresolution model: the finest cut that is
// both good enough for the target error and wholly in the GPU cache, straight
// from the patches' buffer objects, with every drawn patch locked.
#pragma once

#include "traversal.h"

#include <cstdint>
#include <vector>

namespace vor {

class VorToken;

class Renderer : public MetricTraversal
{
public:
    // Draw flags: bit 0 triangles (else points), bit 1 normals, bits 2-3
    // colour mode (1 = per-vertex colours); bit 4: draw nothing unless the
    // cut is at the target (or the model at full detail), for a caller that
    // wants only the finished picture and leaves the processor to the
    // decoding meanwhile (the pass itself still runs and locks nothing).
    enum Flags
    {
        Triangles = 1,
        Normals = 2,
        Colours = 4,
        ColourMask = 12,
        OnlyAtTarget = 16
    };

    // True when the last pass reached the target (or full detail).
    bool atTarget() const { return currentError < targetError || exhausted; }
    // One pass and its drawing: main thread, view's context current, the
    // caller's matrices and lighting set. Draws nothing for a model that is
    // not loaded or without a controller. Leaves the client arrays and the
    // buffer bindings as it found them; no token stays locked afterwards.
    void render(Vortan* vortan, VortanController* controller, int flags);
    // Draws one patch from its buffers; returns the primitives drawn (0 for
    // a patch without RAM bytes, with a message, or without buffers).
    int drawPatch(Vortan* vortan, uint32_t patch, int flags);
    // Per-frame statistics back to 0 (the controller's beginFrame).
    void resetFrame();

    bool frustumCull = true;
    float currentError = 0;
    float maxError = 0;
    int32_t primitives = 0;
    int32_t patchesDrawn = 0; // in the current pass
    int32_t totalPrimitives = 0;
    int32_t candidates = 0;
    uint32_t maxNode = 0;
    std::vector<VorToken*> locked;

protected:
    bool expand(uint32_t node, float priority) override;

private:
    bool lockPatch(uint32_t patch);
    VortanController* _controller = nullptr;
};

} // namespace vor
