// Double-ended priority queue (interval heap): the lowest element for
// eviction and the highest for admission from one array, both in O(log n).
#pragma once

#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

// Elements 2k and 2k+1 form node k with heap[2k] <= heap[2k+1]; an odd-sized
// heap ends in a node of one element that is both its minimum and maximum.
// Every element of a node's subtree lies between that node's minimum and
// maximum. Less is a strict weak order; "greater" is Less with the operands
// swapped.
template <class T, class Less = std::less<T>> class DoubleHeap
{
public:
    explicit DoubleHeap(Less less = Less()) : less(less) {}

    std::size_t size() const { return heap.size(); }
    bool empty() const { return heap.empty(); }
    void clear() { heap.clear(); }
    void reserve(std::size_t n) { heap.reserve(n); }
    const T& operator[](std::size_t i) const { return heap[i]; }
    typename std::vector<T>::const_iterator begin() const { return heap.begin(); }
    typename std::vector<T>::const_iterator end() const { return heap.end(); }

    // Both require a non-empty heap.
    const T& min() const
    {
        Q_ASSERT(!heap.empty());
        return heap[0];
    }
    const T& max() const
    {
        Q_ASSERT(!heap.empty());
        return heap.size() >= 2 ? heap[1] : heap[0];
    }

    void push(const T& t)
    {
        heap.push_back(t);
        placeInserted(heap.size() - 1);
    }

    // Up to k of the highest elements, highest first, into out (cleared
    // first). Best first over the nodes: a node's maximum bounds its
    // subtree, so its children are looked at only once it is taken, and its
    // minimum waits as an element of its own. O(k log k).
    void top(std::size_t k, std::vector<T>& out) const
    {
        out.clear();
        const std::size_t n = heap.size();
        if (n == 0 || k == 0)
            return;
        // Entries: an element index, and whether it stands for its node
        // (the node's maximum, children still to come).
        struct Entry
        {
            std::size_t element;
            bool node;
        };
        auto maxOf = [n](std::size_t node) { return 2 * node + 1 < n ? 2 * node + 1 : 2 * node; };
        auto lower = [this](const Entry& a, const Entry& b) {
            return less(heap[a.element], heap[b.element]);
        };
        std::vector<Entry> frontier{{maxOf(0), true}};
        while (!frontier.empty() && out.size() < k) {
            std::pop_heap(frontier.begin(), frontier.end(), lower);
            const Entry e = frontier.back();
            frontier.pop_back();
            out.push_back(heap[e.element]);
            if (!e.node)
                continue;
            const std::size_t node = e.element / 2;
            if (e.element == 2 * node + 1) { // the node's minimum stays
                frontier.push_back({2 * node, false});
                std::push_heap(frontier.begin(), frontier.end(), lower);
            }
            for (std::size_t child : {2 * node + 1, 2 * node + 2})
                if (2 * child < n) {
                    frontier.push_back({maxOf(child), true});
                    std::push_heap(frontier.begin(), frontier.end(), lower);
                }
        }
    }

    // Removes and returns the lowest element; the heap must not be empty.
    T popMin()
    {
        Q_ASSERT(!heap.empty());
        T result = std::move(heap[0]);
        T last = std::move(heap.back());
        heap.pop_back();
        if (!heap.empty()) {
            heap[0] = std::move(last);
            siftDownMin(0);
        }
        return result;
    }

    // Removes and returns the highest element; the heap must not be empty.
    T popMax()
    {
        Q_ASSERT(!heap.empty());
        if (heap.size() <= 2) {
            T result = std::move(heap.back());
            heap.pop_back();
            return result;
        }
        T result = std::move(heap[1]);
        heap[1] = std::move(heap.back());
        heap.pop_back();
        siftDownMax(1);
        return result;
    }

    // Restores the invariant after arbitrary keys changed: every element is
    // inserted anew at its own index, so the prefix before it is always a
    // valid heap. O(n log n).
    void rebuild()
    {
        for (std::size_t i = 1; i < heap.size(); ++i)
            placeInserted(i);
    }

    // Keeps the elements for which keep(element) holds, in their current
    // order. The result is generally not a heap: the owner rebuilds it before
    // relying on the order again.
    template <class Keep> void filter(Keep keep)
    {
        int n = 0;
        for (std::size_t i = 0; i < heap.size(); ++i) {
            if (keep(heap[i])) {
                if (std::size_t(n) != i)
                    heap[n] = std::move(heap[i]);
                ++n;
            }
        }
        Q_ASSERT(n <= (int)heap.size());
        heap.resize(n);
    }

    // True if the interval-heap invariant holds. For tests and assertions.
    bool isValid() const
    {
        const std::size_t n = heap.size();
        for (std::size_t i = 0; i + 1 < n; i += 2) {
            if (less(heap[i + 1], heap[i]))
                return false;
        }
        for (std::size_t i = 2; i < n; ++i) {
            const std::size_t pmin = parentMin(i);
            if (less(heap[i], heap[pmin]) || less(heap[pmin + 1], heap[i]))
                return false;
        }
        return true;
    }

private:
    // For an element at index i >= 2, its parent node's minimum and maximum.
    static std::size_t parentMin(std::size_t i) { return (i + 2) / 4 * 2 - 2; }
    static std::size_t parentMax(std::size_t i) { return (i + 2) / 4 * 2 - 1; }

    bool greater(const T& a, const T& b) const { return less(b, a); }

    // Moves the element at i into place, assuming heap[0, i) is valid.
    void placeInserted(std::size_t i)
    {
        if (i % 2 == 1) {
            if (less(heap[i], heap[i - 1])) {
                std::swap(heap[i], heap[i - 1]);
                bubbleUpMin(i - 1);
            } else {
                bubbleUpMax(i);
            }
        } else if (i >= 2) {
            const std::size_t pmax = parentMax(i);
            if (greater(heap[i], heap[pmax])) {
                std::swap(heap[i], heap[pmax]);
                bubbleUpMax(pmax);
            } else {
                bubbleUpMin(i);
            }
        }
    }

    void bubbleUpMin(std::size_t i)
    {
        while (i >= 2) {
            const std::size_t p = parentMin(i);
            if (!less(heap[i], heap[p]))
                break;
            std::swap(heap[i], heap[p]);
            i = p;
        }
    }

    void bubbleUpMax(std::size_t i)
    {
        while (i >= 2) {
            const std::size_t p = parentMax(i);
            if (!greater(heap[i], heap[p]))
                break;
            std::swap(heap[i], heap[p]);
            i = p;
        }
    }

    // i is a minimum slot. After each move down, the element may exceed its
    // new node's maximum; swapping them sends the smaller one on down.
    void siftDownMin(std::size_t i)
    {
        const std::size_t n = heap.size();
        for (;;) {
            std::size_t c = 2 * i + 2;
            if (c >= n)
                break;
            if (c + 2 < n && less(heap[c + 2], heap[c]))
                c += 2;
            if (!less(heap[c], heap[i]))
                break;
            std::swap(heap[i], heap[c]);
            i = c;
            if (i + 1 < n && greater(heap[i], heap[i + 1]))
                std::swap(heap[i], heap[i + 1]);
        }
    }

    // i is a maximum slot. A child node of one element offers that element
    // as its maximum; such a node is the last one and has no children.
    void siftDownMax(std::size_t i)
    {
        const std::size_t n = heap.size();
        for (;;) {
            std::size_t best = n;
            for (std::size_t cmin = 2 * i; cmin <= 2 * i + 2 && cmin < n; cmin += 2) {
                const std::size_t cmax = cmin + 1 < n ? cmin + 1 : cmin;
                if (best == n || greater(heap[cmax], heap[best]))
                    best = cmax;
            }
            if (best == n || !less(heap[i], heap[best]))
                break;
            std::swap(heap[i], heap[best]);
            i = best;
            if (i % 2 == 1 && greater(heap[i - 1], heap[i]))
                std::swap(heap[i - 1], heap[i]);
        }
    }

    std::vector<T> heap;
    Less less;
};
