// Cost of the cache framework as the token count grows: a publication with
// the heap rebuild it triggers (against std::make_heap plus std::sort of the
// same keys), single eviction and admission steps through a two-level chain
// with zero-cost loads, and the same chain run by its worker threads.
//
// Usage: gcache_bench [max tokens, default 1000000] [repetitions, default 5]
#include "cache/controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Priority comparisons made on this thread: the algorithmic cost, apart
// from the memory traffic that dominates the times at large n.
thread_local long comparisons = 0;

struct BenchPriority
{
    float v;
    bool operator<(const BenchPriority& o) const
    {
        ++comparisons;
        return v < o.v;
    }
};

struct BenchToken : Token<BenchPriority>
{
};

// Loads cost nothing: every token has size 1 at every level.
class ZeroCostCache : public Cache<BenchToken>
{
public:
    explicit ZeroCostCache(std::uint64_t capacity) : Cache<BenchToken>(capacity) {}
    using Cache<BenchToken>::step;
    std::atomic<long> fetches{0};
    std::atomic<long> releases{0};

protected:
    int sizeOf(BenchToken*) override { return 1; }
    int fetch(BenchToken*) override
    {
        fetches.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    int release(BenchToken*) override
    {
        releases.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
};

// A two-level chain over n tokens with distinct priorities: RAM keeps about
// n/4 tokens, GPU about n/16.
struct Bench
{
    explicit Bench(std::size_t n) : ram(n / 4), gpu(n / 16), rng(unsigned(n))
    {
        controller.appendCache(&ram);
        controller.appendCache(&gpu);
        tokens.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            tokens.push_back(std::make_unique<BenchToken>());
            controller.enqueueToken(tokens.back().get());
        }
        shuffle();
    }
    ~Bench() { controller.shutdown(); }

    // A fresh permutation of 0..n-1 as the requested priorities.
    void shuffle()
    {
        std::vector<float> p(tokens.size());
        for (std::size_t i = 0; i < p.size(); ++i)
            p[i] = float(i);
        std::shuffle(p.begin(), p.end(), rng);
        for (std::size_t i = 0; i < p.size(); ++i)
            tokens[i]->setPriority(BenchPriority{p[i]});
    }

    // Steps both caches, lowest first, until a round changes nothing.
    long settle()
    {
        long steps = 0;
        for (;;) {
            const bool a = ram.step();
            const bool b = gpu.step();
            steps += long(a) + long(b);
            if (!a && !b)
                return steps;
        }
    }

    // The GPU must hold the highest priorities, RAM the next ones, so that
    // the figures cannot come from doing the wrong thing fast.
    bool correct() const
    {
        const std::size_t n = tokens.size();
        const auto top = gpu.heapTokens();
        const auto mid = ram.heapTokens();
        const std::size_t inTop = top.size(), inMid = mid.size();
        float lowestTop = float(n), highestMid = -1.f, lowestMid = float(n);
        for (const BenchToken* t : top)
            lowestTop = std::min(lowestTop, t->getPriority().v);
        for (const BenchToken* t : mid) {
            highestMid = std::max(highestMid, t->getPriority().v);
            lowestMid = std::min(lowestMid, t->getPriority().v);
        }
        return lowestTop == float(n - inTop) && (!inMid || highestMid < lowestTop) &&
               (!inMid || lowestMid == float(n - inTop - inMid));
    }
    void verify() const
    {
        if (!correct()) {
            std::fprintf(stderr, "wrong contents at n = %zu\n", tokens.size());
            std::exit(1);
        }
    }

    Controller<BenchToken> controller;
    ZeroCostCache ram;
    ZeroCostCache gpu;
    std::vector<std::unique_ptr<BenchToken>> tokens;
    std::mt19937 rng;
};

struct Figures
{
    std::size_t n;
    double publish;  // s, best of the repetitions
    double rebuild;  // s, the first RAM step after a publication (rebuilds both heaps)
    double baseline; // s, std::make_heap + std::sort of the same keys
    double perStep;  // s per eviction or admission step
    long steps;
    double rebuildCmp;  // priority comparisons of that rebuild step
    double baseCmp;     // and of the baseline
    double stepCmp;     // per step
    double threadedOps; // admissions + evictions per second with the workers
    double idleCores;   // processor time of the settled, running chain per wall second
};

Figures measure(std::size_t n, int repetitions)
{
    Figures f{n, 1e9, 1e9, 1e9, 1e9, 0, 0, 0, 0, 0, 0};
    Bench b(n);
    b.controller.start();
    b.controller.pause(); // workers held: the steps below run on this thread
    b.controller.publishPriorities();
    b.settle();
    b.verify();
    TokenOrder<BenchToken> order;
    for (int r = 0; r < repetitions; ++r) {
        b.shuffle();
        auto t0 = Clock::now();
        b.controller.publishPriorities();
        f.publish = std::min(f.publish, secondsSince(t0));

        // The next RAM step rebuilds the provider's heap (about 3n/4 tokens)
        // and its own (about 3n/16): the baseline orders the same two sets of
        // keys, copied with the new priorities already published.
        std::vector<BenchToken*> below = b.controller.getProvider().heapTokens();
        std::vector<BenchToken*> own = b.ram.heapTokens();
        comparisons = 0;
        t0 = Clock::now();
        for (auto* keys : {&below, &own}) {
            std::make_heap(keys->begin(), keys->end(), order);
            std::sort(keys->begin(), keys->end(), order);
        }
        f.baseline = std::min(f.baseline, secondsSince(t0));
        f.baseCmp = double(comparisons);

        comparisons = 0;
        t0 = Clock::now();
        const bool changed = b.ram.step(); // rebuilds RAM's and the provider's heap
        f.rebuild = std::min(f.rebuild, secondsSince(t0));
        f.rebuildCmp = double(comparisons);
        b.gpu.step(); // rebuilds GPU's heap

        comparisons = 0;
        t0 = Clock::now();
        const long steps = b.settle() + long(changed);
        const double s = secondsSince(t0);
        f.perStep = std::min(f.perStep, s / double(std::max(1L, steps)));
        f.steps = steps;
        f.stepCmp = double(comparisons) / double(std::max(1L, steps));
        b.verify();
    }

    // The same chain run by its two workers: a publication of a fresh
    // permutation, then the time until the last load or release it caused.
    // The workers are taken to be done once the counters stay still for a
    // while longer than a rebuild and the contents are right (the waiting is
    // not counted).
    b.controller.resume();
    auto ops = [&] { return b.ram.fetches + b.ram.releases + b.gpu.fetches + b.gpu.releases; };
    const double quiet = std::max(0.02, 4 * f.rebuild);
    for (int r = 0; r < std::max(1, repetitions / 2); ++r) {
        b.shuffle();
        const long before = ops();
        const auto start = Clock::now();
        b.controller.publishPriorities();
        long last = before;
        auto lastChange = start;
        for (bool done = false; !done;) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const long now = ops();
            if (now != last) {
                last = now;
                lastChange = Clock::now();
            } else if (secondsSince(lastChange) > quiet) {
                b.controller.pause();
                done = b.correct();
                b.controller.resume();
            }
        }
        const double busy = std::chrono::duration<double>(lastChange - start).count();
        f.threadedOps = std::max(f.threadedOps, double(last - before) / busy);
    }
    // What a settled chain costs while nothing changes: its workers keep
    // polling, and this thread only sleeps.
    {
        const std::clock_t c0 = std::clock();
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        f.idleCores = double(std::clock() - c0) / CLOCKS_PER_SEC / secondsSince(w0);
    }
    b.controller.pause();
    b.verify();
    b.controller.resume(); // the chain is shut down running, never paused
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t maxTokens = argc > 1 ? std::size_t(std::atol(argv[1])) : 1000000;
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<Figures> all;
    for (std::size_t n = 10000; n <= maxTokens; n *= 10)
        all.push_back(measure(n, repetitions));

    std::printf("best of %d; a publication's rebuild orders all n tokens (provider and RAM "
                "heaps)\n\n",
                repetitions);
    std::printf("%9s %12s %12s %12s %9s %10s %10s %9s %12s\n", "tokens", "publish ms", "rebuild ms",
                "base ms", "reb/base", "pub ns/tok", "reb ns/nlg", "steps", "ns/step");
    for (const Figures& f : all) {
        const double m = double(f.n);
        std::printf("%9zu %12.3f %12.3f %12.3f %9.2f %10.2f %10.2f %9ld %12.1f\n", f.n,
                    f.publish * 1e3, f.rebuild * 1e3, f.baseline * 1e3, f.rebuild / f.baseline,
                    f.publish * 1e9 / double(f.n), f.rebuild * 1e9 / (m * std::log2(m)), f.steps,
                    f.perStep * 1e9);
    }
    std::printf("\ngrowth against %zu tokens (ratio of the per-unit costs above):\n",
                all.front().n);
    for (const Figures& f : all) {
        const Figures& base = all.front();
        const double m = double(f.n), m0 = double(base.n);
        std::printf("%9zu  publish/token x%.2f  rebuild/(n log n) x%.2f  step x%.2f "
                    "(log n grew x%.2f)\n",
                    f.n, (f.publish / double(f.n)) / (base.publish / double(base.n)),
                    (f.rebuild / (m * std::log2(m))) / (base.rebuild / (m0 * std::log2(m0))),
                    f.perStep / base.perStep, std::log2(double(f.n)) / std::log2(double(base.n)));
    }
    std::printf("\npriority comparisons: rebuild step, baseline, per eviction or admission "
                "step\n");
    for (const Figures& f : all)
        std::printf("%9zu  rebuild %.3g (%.2f n)  make_heap+sort %.3g (%.2f n log2 n)  "
                    "step %.1f (%.2f log2 n)\n",
                    f.n, f.rebuildCmp, f.rebuildCmp / double(f.n), f.baseCmp,
                    f.baseCmp / (double(f.n) * std::log2(double(f.n))), f.stepCmp,
                    f.stepCmp / std::log2(double(f.n)));
    std::printf("\nworkers running, from a publication until settled, zero-cost loads:\n");
    for (const Figures& f : all)
        std::printf("%9zu  %.0f admissions + evictions per second\n", f.n, f.threadedOps);
    std::printf("\nsettled chain, two workers idle: processor time per wall second\n");
    for (const Figures& f : all)
        std::printf("%9zu  %.3f cores\n", f.n, f.idleCores);
    return 0;
}
