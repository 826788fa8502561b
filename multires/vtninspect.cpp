// Figures and consistency checks of a loaded vtn model.
#include "vtninspect.h"

#include "vortan.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>

namespace vor {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Formats into a 512-byte buffer; vsnprintf cuts longer text short, so a fault line holds at
    // most 511 characters.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// The vertex and face counts that open a compressed stream: its first two
// 16-bit values of the range decoder, read without decoding the rest.
// Returns false when the bytes run out first.
bool peekCompressedCounts(const uint8_t* p, size_t size, uint16_t& nvert, uint16_t& nface)
{
    // The first four bytes fill `code`. Each value then takes one of 65536 equal slices of
    // `range`: with range 0xffffffff the slice r is 0xffff, so stream bytes 00 03 00 05 give code
    // 0x30005 and v = 0x30005 / 0xffff = 3 vertices.
    constexpr uint32_t TOP = 1u << 24, BOT = 1u << 16;
    size_t at = 0;
    if (size < 4)
        return false;
    uint32_t low = 0, range = 0xffffffffu, code = 0;
    for (; at < 4; ++at)
        code = (code << 8) | p[at];
    uint16_t values[2];
    for (uint16_t& value : values) {
        const uint32_t r = range >> 16;
        const uint32_t v = (code - low) / r;
        low += v * r;
        range = r;
        value = uint16_t(v);
        for (;;) {
            // Bytes are shifted in while the top bytes of low and low + range still differ but
            // range has fallen below BOT, or while those top bytes already agree.
            if ((low ^ (low + range)) >= TOP) {
                if (range >= BOT)
                    break;
                // The top bytes differ yet range is too small: range is cut back to end at the
                // next multiple of BOT above low, so the shifts that follow can go on.
                range = (0u - low) & (BOT - 1);
            }
            // A stream that ends before both values are settled counts as unreadable, not as zero
            // counts.
            if (at >= size)
                return false;
            code = (code << 8) | p[at++];
            range <<= 8;
            low <<= 8;
        }
    }
    nvert = values[0];
    nface = values[1];
    return true;
}

bool patchCounts(Vortan& v, uint32_t i, uint16_t& nvert, uint16_t& nface)
{
    const PatchEntry& e = v.patches[i];
    // A raw patch opens with nvert and nface as little-endian uint16, so 4 bytes suffice. A
    // compressed one needs the range decoder's first bytes: up to 16, or the whole patch when it
    // is shorter. A compressed patch of size 0 gives want 0 and is refused.
    const uint32_t want = v.header.compressed() ? std::min<uint32_t>(e.size, 16) : 4;
    if (e.size < want || want == 0)
        return false;
    uint8_t* mem = v.source->get(e.offset(), want);
    if (!mem)
        return false;
    bool ok = true;
    if (v.header.compressed()) {
        ok = peekCompressedCounts(mem, want, nvert, nface);
    } else {
        nvert = uint16_t(mem[0] | (mem[1] << 8));
        nface = uint16_t(mem[2] | (mem[3] << 8));
    }
    // The bytes go back to the source on both branches, so a failed peek does not keep them.
    v.source->drop(mem, e.offset(), want, false);
    return ok;
}

} // namespace

VtnSummary summarizeVtn(Vortan& v, bool check)
{
    VtnSummary s;
    const std::vector<Node>& nodes = v.dag.nodes;
    const std::vector<Link>& links = v.dag.links;
    const uint32_t n = uint32_t(nodes.size());
    const uint32_t sink = n - 1;
    // Without face attribute 0 the model is taken as points, and vertex counts are summed instead
    // of face counts.
    const bool points = !v.header.faceSignature.has(0);

    // Depth-first from the root over the links that traversals follow (none
    // out of the sink); the loader has rejected cycles.
    std::vector<char> reached(n, 0);
    std::vector<uint32_t> order; // reverse postorder = topological order
    {
        // Each stack entry holds a node and the next of its links to follow. The node is finished,
        // and enters `order`, once its links run out.
        std::vector<std::pair<uint32_t, uint32_t>> stack{{0, nodes[0].firstLink}};
        reached[0] = 1;
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            // For the sink, end equals next, so links stored on the sink are never followed.
            const uint32_t end = node == sink ? next : nodes[node].lastLink;
            if (next < end) {
                const uint32_t target = links[next++].node;
                if (!reached[target]) {
                    reached[target] = 1;
                    stack.push_back({target, nodes[target].firstLink});
                }
            } else {
                order.push_back(node);
                stack.pop_back();
            }
        }
        // In reverse postorder every node comes before its link targets, so depth[node] is final
        // before it is passed on below.
        std::reverse(order.begin(), order.end());
    }
    // Longest path in links from the root to each node.
    std::vector<uint32_t> depth(n, 0);
    for (uint32_t node : order) {
        if (node == sink)
            continue;
        for (uint32_t l = nodes[node].firstLink; l < nodes[node].lastLink; ++l)
            depth[links[l].node] = std::max(depth[links[l].node], depth[node] + 1);
    }
    // With root -> A -> sink and root -> sink, depth[sink] is 2. An unreachable sink gives 0.
    s.levels = reached[sink] ? depth[sink] : 0;

    bool first = true;
    // Only nodes 1 to n - 2 count. With two nodes or fewer the loop is empty and both figures stay
    // 0.
    for (uint32_t i = 1; i + 1 < n; ++i) {
        if (first) {
            s.errorMin = s.errorMax = nodes[i].error;
            first = false;
        }
        s.errorMin = std::min(s.errorMin, nodes[i].error);
        s.errorMax = std::max(s.errorMax, nodes[i].error);
    }

    // Counts of each patch on a link out of the root or into the sink.
    auto add = [&](uint32_t patch, uint64_t& triangles, uint64_t& pointCount) {
        uint16_t nv = 0, nf = 0;
        // Each failed link counts on its own, so a patch on several links can add more than once.
        if (!patchCounts(v, patch, nv, nf)) {
            ++s.unreadable;
            return;
        }
        if (points)
            pointCount += nv;
        else
            triangles += nf;
    };
    // With a single node the root is the sink, and nothing is drawn at either detail.
    if (sink != 0) {
        for (uint32_t l = nodes[0].firstLink; l < nodes[0].lastLink; ++l)
            add(links[l].patch, s.trianglesRoot, s.pointsRoot);
        for (uint32_t node = 0; node < sink; ++node)
            if (reached[node])
                for (uint32_t l = nodes[node].firstLink; l < nodes[node].lastLink; ++l)
                    if (links[l].node == sink)
                        add(links[l].patch, s.trianglesFull, s.pointsFull);
    }
    if (!check)
        return s;

    std::vector<std::string>& f = s.faults;
    if (n == 1)
        f.push_back("the DAG has a single node, so the root is the sink and nothing is drawn");
    else if (!reached[sink])
        f.push_back(format("the sink (node %u) is not reachable from the root", sink));
    if (n > 1 && nodes[sink].firstLink != nodes[sink].lastLink)
        f.push_back(format("the sink (node %u) has %u outgoing links", sink,
                           nodes[sink].lastLink - nodes[sink].firstLink));
    std::vector<char> patchReached(v.patches.size(), 0);
    for (uint32_t node = 0; node < sink; ++node) {
        if (!reached[node])
            continue;
        if (nodes[node].firstLink == nodes[node].lastLink)
            f.push_back(format("node %u has no outgoing links", node));
        for (uint32_t l = nodes[node].firstLink; l < nodes[node].lastLink; ++l) {
            const Link& link = links[l];
            patchReached[link.patch] = 1;
            const float a = nodes[node].error, b = nodes[link.node].error;
            // Written as !(a >= b) so that a NaN error on either node is reported too.
            if (link.node != sink && !(a >= b))
                f.push_back(format("node %u (error %g) leads to node %u with the larger error %g",
                                   node, double(a), link.node, double(b)));
        }
    }
    for (uint32_t i = 0; i < patchReached.size(); ++i)
        if (!patchReached[i])
            f.push_back(format("patch %u is on no link followed from the root", i));
    // A negative size means the source does not know it; the range check is then skipped, and
    // loadPatch still checks each patch.
    const int64_t fileSize = v.source->size();
    for (uint32_t i = 0; i < v.patches.size(); ++i) {
        const PatchEntry& e = v.patches[i];
        if (fileSize >= 0 && e.offset() + e.size > uint64_t(fileSize)) {
            f.push_back(format("patch %u (%u bytes at %llu) ends beyond the end of the file "
                               "(%lld bytes)",
                               i, e.size, (unsigned long long)e.offset(), (long long)fileSize));
            continue;
        }
        // Only patches inside the file are read and decoded. The bytes are released whether the
        // read succeeded or not.
        Patch p = v.loadPatch(i);
        if (!p.ok())
            f.push_back(p.error);
        v.freePatch(p);
    }
    return s;
}

} // namespace vor
