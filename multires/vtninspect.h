// What a loaded vtn model holds, and the faults a full check finds in it:
// the figures and checks behind `vistrel-tool vtn-info`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vor {

class Vortan;

struct VtnSummary
{
    // Longest chain of links from the root to the sink (1 for root -> sink).
    uint32_t levels = 0;
    // Smallest and largest error of the inner nodes (all but the root, which
    // is always expanded and usually carries a sentinel error, and the sink);
    // 0, 0 when there is none.
    float errorMin = 0, errorMax = 0;
    // Drawn when every node but the sink is expanded (full detail), and when
    // only the root is: triangles of triangle patches, points of point
    // patches (files without face attribute 0).
    uint64_t trianglesFull = 0, pointsFull = 0, trianglesRoot = 0, pointsRoot = 0;
    // Patches whose counts could not be read for the figures above.
    uint32_t unreadable = 0;
    // Filled by a check, in the order found; empty without one.
    std::vector<std::string> faults;
};

// Summarises a loaded model (isLoaded() must be true). The counts come from
// the first bytes of each patch drawn at full detail or at the root (for a
// compressed file, from the start of its stream). With `check` every patch
// is read and decoded, and the graph verified: patch ranges inside the file,
// the sink reachable and without links of its own, every other node with
// links, every patch on a link followed from the root, errors not rising
// along a link (towards nodes other than the sink). Each fault is one line in
// `faults`. Reads through the model's source: call where loadPatch may run.
VtnSummary summarizeVtn(Vortan& vortan, bool check);

} // namespace vor
