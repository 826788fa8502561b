// The interval heap against a sorted multiset, under long random sequences of
// pushes, pops from both ends, key changes with rebuilds, and filtering.
#include "cache/dheap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace {

struct Item
{
    int key;
    int id;
};

struct ByKey
{
    bool operator()(const Item* a, const Item* b) const { return a->key < b->key; }
};

using Heap = DoubleHeap<Item*, ByKey>;

// Checks size, both ends and the interval invariant against the reference.
::testing::AssertionResult agrees(const Heap& heap, const std::multiset<int>& ref)
{
    if (heap.size() != ref.size())
        return ::testing::AssertionFailure() << "size " << heap.size() << " vs " << ref.size();
    if (!heap.isValid())
        return ::testing::AssertionFailure() << "interval invariant broken at size " << heap.size();
    if (!ref.empty()) {
        if (heap.min()->key != *ref.begin())
            return ::testing::AssertionFailure()
                   << "min " << heap.min()->key << " vs " << *ref.begin();
        if (heap.max()->key != *ref.rbegin())
            return ::testing::AssertionFailure()
                   << "max " << heap.max()->key << " vs " << *ref.rbegin();
    }
    return ::testing::AssertionSuccess();
}

TEST(DoubleHeap, SingleElementIsBothEnds)
{
    Item a{7, 0};
    Heap heap;
    heap.push(&a);
    EXPECT_EQ(heap.min(), &a);
    EXPECT_EQ(heap.max(), &a);
    EXPECT_EQ(heap.popMax(), &a);
    EXPECT_TRUE(heap.empty());
}

// Every permutation of 1..7 pushed, then drained alternately from both ends
// or from one end only: covers every odd and even size up to 7, including
// the last node holding one element during pushes and after popMax.
TEST(DoubleHeap, AllPermutationsDrainInOrder)
{
    std::vector<int> keys(7);
    std::iota(keys.begin(), keys.end(), 1);
    int permutations = 0;
    do {
        for (int mode = 0; mode < 3; ++mode) {
            std::vector<Item> items(keys.size());
            Heap heap;
            std::multiset<int> ref;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                items[i] = {keys[i], int(i)};
                heap.push(&items[i]);
                ref.insert(keys[i]);
                ASSERT_TRUE(agrees(heap, ref));
            }
            for (int step = 0; !ref.empty(); ++step) {
                const bool fromTop = mode == 1 || (mode == 2 && step % 2 == 0);
                if (fromTop) {
                    ASSERT_EQ(heap.popMax()->key, *ref.rbegin());
                    ref.erase(std::prev(ref.end()));
                } else {
                    ASSERT_EQ(heap.popMin()->key, *ref.begin());
                    ref.erase(ref.begin());
                }
                ASSERT_TRUE(agrees(heap, ref));
            }
        }
        ++permutations;
    } while (std::next_permutation(keys.begin(), keys.end()));
    EXPECT_EQ(permutations, 5040);
}

// Long random sequences. Keys come from a small range so that equal keys are
// common; key changes are followed by rebuild(), filtering too.
TEST(DoubleHeap, RandomSequencesMatchSortedMultiset)
{
    struct Case
    {
        unsigned seed;
        int keyRange;
        int steps;
        int pushWeight; // out of 20; then pops up to 17, rebuilds up to 19, filters
    };
    const Case cases[] = {
        {1, 8, 20000, 8},     // many equal keys, small sizes
        {2, 1000, 20000, 12}, // grows to hundreds
        {3, 1 << 30, 20000, 12},
        {4, 3, 20000, 14}, // almost all equal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        std::mt19937 rng(c.seed);
        std::vector<std::unique_ptr<Item>> pool;
        Heap heap;
        std::multiset<int> ref;
        auto randomKey = [&] { return int(rng() % unsigned(c.keyRange)); };
        for (int step = 0; step < c.steps; ++step) {
            const int op = int(rng() % 20);
            if (op < c.pushWeight || heap.empty()) {
                pool.push_back(std::make_unique<Item>(Item{randomKey(), int(pool.size())}));
                heap.push(pool.back().get());
                ref.insert(pool.back()->key);
            } else if (op < 17) {
                if (rng() % 2) {
                    ASSERT_EQ(heap.popMin()->key, *ref.begin());
                    ref.erase(ref.begin());
                } else {
                    ASSERT_EQ(heap.popMax()->key, *ref.rbegin());
                    ref.erase(std::prev(ref.end()));
                }
            } else if (op < 19) {
                // Change the keys of about a third of the elements in place.
                for (std::size_t i = 0; i < heap.size(); ++i) {
                    if (rng() % 3 == 0) {
                        Item* it = heap[i];
                        ref.erase(ref.find(it->key));
                        it->key = randomKey();
                        ref.insert(it->key);
                    }
                }
                heap.rebuild();
            } else {
                // Drop the elements of one residue class, keep the order of
                // the others, rebuild.
                const int mod = 2 + int(rng() % 4);
                const int drop = int(rng() % unsigned(mod));
                std::vector<const Item*> before(heap.begin(), heap.end());
                heap.filter([&](Item* it) { return it->id % mod != drop; });
                std::vector<const Item*> expected;
                for (const Item* it : before) {
                    if (it->id % mod != drop)
                        expected.push_back(it);
                    else
                        ref.erase(ref.find(it->key));
                }
                ASSERT_TRUE(std::equal(heap.begin(), heap.end(), expected.begin(), expected.end()));
                heap.rebuild();
            }
            ASSERT_TRUE(agrees(heap, ref)) << "after step " << step << ", op " << op;
        }
    }
}

// Draining a rebuilt heap from both ends yields the sorted keys: rebuild
// restores the full order, not just the two ends.
TEST(DoubleHeap, RebuildRestoresFullOrder)
{
    for (int n : {0, 1, 2, 3, 4, 5, 64, 65, 1000, 1001}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(unsigned(n) + 17);
        std::vector<Item> items(n);
        Heap heap;
        for (int i = 0; i < n; ++i) {
            items[i] = {int(rng() % 100), i};
            heap.push(&items[i]);
        }
        std::vector<int> keys;
        for (Item& it : items) {
            it.key = int(rng() % 100);
            keys.push_back(it.key);
        }
        heap.rebuild();
        ASSERT_TRUE(heap.isValid());
        std::sort(keys.begin(), keys.end());
        std::vector<int> low, high;
        while (!heap.empty()) {
            low.push_back(heap.popMin()->key);
            if (!heap.empty())
                high.push_back(heap.popMax()->key);
        }
        low.insert(low.end(), high.rbegin(), high.rend());
        EXPECT_EQ(low, keys);
    }
}

} // namespace

// The highest k elements, as the level that works ahead asks for them: for
// heaps of every size up to 40 (every shape of the last nodes), with ties,
// after pushes and pops, the first k of the keys sorted from the top.
TEST(DoubleHeap, TopKIsTheHighestInOrder)
{
    std::mt19937 rng(7);
    for (int n = 0; n <= 40; ++n) {
        std::vector<std::unique_ptr<Item>> items;
        Heap heap;
        for (int i = 0; i < n + 5; ++i) {
            items.push_back(std::make_unique<Item>());
            items.back()->key = int(rng() % 12); // ties on purpose
            heap.push(items.back().get());
        }
        for (int i = 0; i < 5; ++i)
            i % 2 ? heap.popMin() : heap.popMax();
        std::vector<int> keys;
        for (Item* it : heap)
            keys.push_back(it->key);
        std::sort(keys.rbegin(), keys.rend());
        for (std::size_t k :
             {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(8), std::size_t(100)}) {
            std::vector<Item*> top;
            heap.top(k, top);
            ASSERT_EQ(std::min(k, keys.size()), top.size()) << n << " " << k;
            for (std::size_t i = 0; i < top.size(); ++i)
                EXPECT_EQ(keys[i], top[i]->key) << "n " << n << " k " << k << " at " << i;
        }
    }
}
