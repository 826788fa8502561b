// The metric and the traversals on hand-made DAGs: culling weight, tie order,
// the prioritizer's allowance below its target and the priorities it
// requests, nearFar, and the provider limit of the model chain.
#include "multires/traversal.h"
#include "multires/vcontroller.h"
#include "multires/vortan.h"

#include <QThread>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace {

using namespace vor;

// Column-major glFrustum(l, r, b, t, n, f).
void frustumMatrix(float l, float r, float b, float t, float n, float f, float m[16])
{
    for (int i = 0; i < 16; ++i)
        m[i] = 0;
    m[0] = 2 * n / (r - l);
    m[5] = 2 * n / (t - b);
    m[8] = (r + l) / (r - l);
    m[9] = (t + b) / (t - b);
    m[10] = -(f + n) / (f - n);
    m[11] = -1;
    m[14] = -2 * f * n / (f - n);
}

void identity(float m[16])
{
    for (int i = 0; i < 16; ++i)
        m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// A loaded model without a source: root (node 0), `children` nodes linked
// from it, each linked to the sink, one patch per link.
struct HandModel
{
    explicit HandModel(int children, float rootError = 100, float childError = 10)
    {
        const uint32_t n = uint32_t(children) + 2, sink = n - 1;
        vortan.dag.nodes.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            Node& node = vortan.dag.nodes[i];
            node.sphere[0] = 0;
            node.sphere[1] = 0;
            node.sphere[2] = -10;
            node.sphere[3] = 1;
            node.error = i == 0 ? rootError : (i == sink ? 0 : childError);
        }
        Node& root = vortan.dag.nodes[0];
        root.firstLink = 0;
        for (uint32_t c = 1; c < sink; ++c)
            vortan.dag.links.push_back({c, uint32_t(vortan.dag.links.size())});
        root.lastLink = uint32_t(vortan.dag.links.size());
        for (uint32_t c = 1; c < sink; ++c) {
            vortan.dag.nodes[c].firstLink = uint32_t(vortan.dag.links.size());
            vortan.dag.links.push_back({sink, uint32_t(vortan.dag.links.size())});
            vortan.dag.nodes[c].lastLink = uint32_t(vortan.dag.links.size());
        }
        vortan.patches.resize(vortan.dag.links.size());
        for (PatchEntry& p : vortan.patches) {
            p.sphere[2] = -10;
            p.sphere[3] = 1;
        }
        vortan.header.sphere[2] = -10;
        vortan.header.sphere[3] = 1;
        // Every read fails: the chain may try patches but never holds one.
        vortan.source = std::make_unique<MemorySource>("empty", QByteArray());
        vortan.loaded = true;
    }
    Vortan vortan;
};

// Records the order of expansion; plain DAG errors as priorities.
class Recorder : public Traversal
{
public:
    std::vector<uint32_t> order;

protected:
    bool expand(uint32_t node, float) override
    {
        order.push_back(node);
        return true;
    }
};

TEST(Metric, SphereOutsideIsWeightedDownByTheSquareOfItsDistance)
{
    float p[16], m[16];
    frustumMatrix(-1, 1, -1, 1, 1, 100, p);
    identity(m);
    const int viewport[4] = {0, 0, 100, 100};
    FrustumMetric metric;
    metric.setView(p, m, viewport);
    // One pixel at distance 1 is 2 / 100 wide.
    EXPECT_NEAR(metric.frustum.resolution, 0.02f, 1e-6f);

    // The left plane passes through (-10, 0, -10) with inward normal
    // (1, 0, -1) / sqrt 2: a unit sphere three radii beyond it.
    const float s = 3 / std::sqrt(2.0f);
    const float outside[4] = {-10 - s, 0, -10 + s, 1};
    EXPECT_NEAR(metric.frustum.distance(outside, 1), -2, 1e-4);
    EXPECT_TRUE(metric.frustum.isOutside(outside, 1));
    bool visible = true;
    const float culled = metric.getError(outside, 1, visible);
    EXPECT_FALSE(visible);
    metric.cull = false;
    const float plain = metric.getError(outside, 1, visible);
    EXPECT_TRUE(visible);
    EXPECT_NEAR(culled / plain, 1.0f / 9, 1e-4);

    // Eye inside the sphere: the near plane (distance 1) sets the pixel.
    const float around[4] = {0, 0, -1, 5};
    EXPECT_NEAR(metric.getError(around, 1, visible), 1 / 0.02f, 1e-2);
}

TEST(Metric, SingularMatricesLeaveTheFrustumAlone)
{
    Frustum f;
    float p[16], zero[16] = {};
    frustumMatrix(-1, 1, -1, 1, 1, 100, p);
    const int viewport[4] = {0, 0, 100, 100};
    EXPECT_FALSE(f.setView(p, zero, viewport));
    EXPECT_FALSE(f.setView(zero, p, viewport));
    EXPECT_FALSE(f.setModelview(zero));
    EXPECT_EQ(f.resolution, 0);
}

TEST(Traversal, EqualPrioritiesGoInIncreasingIndexOrder)
{
    HandModel model(5);
    Recorder r;
    r.traverse(&model.vortan);
    EXPECT_EQ(r.order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    // The sink is never expanded; every other node is.
    EXPECT_FALSE(r.selected[6]);
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_TRUE(r.selected[i]) << i;
}

TEST(Prioritizer, ExpandsAtMost201NodesBelowItsTargetAndRequestsTheirPatches)
{
    HandModel model(300);
    VortanController controller;
    float p[16], m[16];
    frustumMatrix(-1, 1, -1, 1, 1, 100, p);
    identity(m);
    const int viewport[4] = {0, 0, 100, 100};
    Prioritizer& pr = controller.prioritizer();
    pr.metric->setView(p, m, viewport);
    pr.targetError = 1e9f; // every node is below it
    pr.currentFrame = 7;
    pr.run(&model.vortan, &controller);
    size_t selected = 0;
    for (bool s : pr.selected)
        selected += s;
    EXPECT_EQ(selected, 201u);
    EXPECT_EQ(pr.belowTarget, 201u);
    // Root's 300 links, then one link of each of the 200 children expanded.
    EXPECT_EQ(controller.chain().pendingTokens().size(), 500u);
    VorToken* t = model.vortan.getToken(0);
    EXPECT_EQ(t->getPendingPriority().frame, 7);
    // Within a frame a patch keeps the largest error it was reached with;
    // a new frame replaces it.
    t->setPriority({1e6f, 7});
    pr.run(&model.vortan, &controller);
    EXPECT_EQ(t->getPendingPriority().error, 1e6f);
    pr.currentFrame = 8;
    pr.run(&model.vortan, &controller);
    EXPECT_LT(t->getPendingPriority().error, 1e6f);
    EXPECT_EQ(t->getPendingPriority().frame, 8);
    controller.removeVortan(&model.vortan);
    EXPECT_TRUE(controller.chain().pendingTokens().empty());
}

TEST(Instance, NearFarEnclosesTheSphereAndUsesTheFinestErrorInside)
{
    HandModel model(2);
    Instance instance(&model.vortan, nullptr);
    float m[16];
    identity(m);
    ASSERT_TRUE(instance.frustum.setModelview(m));
    float nearPlane = 1e30f, farPlane = 0;
    instance.nearFar(nearPlane, farPlane);
    EXPECT_NEAR(nearPlane, 9, 1e-4);
    EXPECT_NEAR(farPlane, 11, 1e-4);
    // Eye at the centre: near = max(n - error of node 1, error of the sink).
    m[14] = 10;
    model.vortan.dag.nodes.back().error = 0.01f;
    instance.frustum.setModelview(m);
    nearPlane = 1e30f;
    farPlane = 0;
    instance.nearFar(nearPlane, farPlane);
    EXPECT_NEAR(nearPlane, 0.01f, 1e-5);
    EXPECT_NEAR(farPlane, 1, 1e-4);
}

TEST(VortanController, ProviderKeeps300TokensDroppingTheLowest)
{
    HandModel model(400);
    VortanController controller;
    // Nothing fits: the RAM level takes nothing for good, and the tokens it
    // tries come back to the provider.
    controller.setRamBudget(0);
    controller.setGpuBudget(0);
    std::vector<VorToken*> tokens;
    for (uint32_t i = 0; i < 400; ++i) {
        VorToken* t = model.vortan.getToken(i);
        t->setPriority({float(i), 1});
        ASSERT_TRUE(controller.chain().enqueueToken(t));
        tokens.push_back(t);
    }
    controller.endFrame(true);
    // The limit applies when the next level rebuilds the provider's heap.
    controller.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (controller.chain().getProvider().heapSize() > 300 &&
           std::chrono::steady_clock::now() < deadline)
        QThread::msleep(5);
    controller.chain().pause();
    int untracked = 0;
    for (uint32_t i = 0; i < 400; ++i) {
        const bool dropped = tokens[i]->getCount() == VorToken::UNTRACKED;
        untracked += dropped;
        EXPECT_EQ(dropped, i < 100) << "token " << i;
    }
    EXPECT_EQ(untracked, 100);
    controller.chain().resume();
    controller.removeVortan(&model.vortan);
}

} // namespace
