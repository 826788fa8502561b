// The geometry behind a thumbnail bar: the outline given by two cubic Bezier
// curves, the table of slots from the centre outwards, and the lens layout
// that piles photos with equal grouping keys, coarser away from the centre,
// so that a whole collection fits in one strip. GL-free; all positions are
// bar coordinates (X, Y in [-1, 1]).
#pragma once

#include <array>
#include <vector>

// A cubic Bezier curve through four control points (x, y).
class BezierCurve
{
public:
    using Point = std::array<double, 2>;

    BezierCurve() = default;
    BezierCurve(Point p0, Point p1, Point p2, Point p3) : P{p0, p1, p2, p3} {}

    Point point(double t) const;
    // The curve's y where its x is nearest to x, sampled at t = 0, 0.001, ...
    // 1 (the first of equally near samples wins). Left of the curve's first
    // x this is P0.y, right of its last x P3.y.
    float yForX(float x) const;

    std::array<Point, 4> P{};
};

// A thumbnail's rectangle: centre, depth (nearer is smaller), size.
struct BarRect
{
    float x = 0, y = 0, z = 0, w = 0, h = 0;
};

// The bar's size, outline and slot table. recompute() must run after any
// change of its public fields.
class BarShape
{
public:
    BarShape();

    float aspect = 4.f / 3.f; // width / height of a slot in pixels
    BezierCurve upper;        // inner outline, Y as a function of |X|
    BezierCurve lower;        // outer outline (flat, Y = -1)
    int maxStack = 6;
    int minStack = 1;
    float stackGrowth = 1.f;
    unsigned width = 800;
    unsigned height = 100;
    unsigned minHeight = 10;
    unsigned maxHeight = 200;
    float spacing = 0.05f;

    // Rebuilds the slot table from the fields above. About 120 curve
    // samplings of 1001 points each: run on changes only.
    void recompute();

    // Converts a length in Y units into the X length of the same on-screen
    // size at the slot aspect.
    float ratio() const;
    int slotCount() const { return _slotCount; }
    int tableSize() const { return int(_slotX.size()); }
    // Rows of slot i (|i| limited to the table's last slot); 1 for an empty
    // table.
    int stackSize(int i) const;
    bool contains(float X, float Y) const;
    // Rectangle of a row of a slot (negative slots on the left); slots
    // beyond the table reuse its last slot. An empty table gives zeros.
    BarRect slotGeometry(int slot, int row) const;

    float slotStart(int i) const { return _slotStart.at(i); }
    float slotX(int i) const { return _slotX.at(i); }
    float slotLower(int i) const { return _slotLower.at(i); }
    float slotUpper(int i) const { return _slotUpper.at(i); }
    float slotHeight(int i) const { return _slotHeight.at(i); }

private:
    int _slotCount = 0;
    std::vector<float> _slotStart, _slotX, _slotLower, _slotUpper, _slotHeight;
    std::vector<int> _rows;
};

// Pile membership of one photo: a leader has {itself, 0, size}, a member
// {leader, its place in the pile (1 ...), -}.
struct PileRecord
{
    int leader = 0;
    int position = 0;
    int size = 0;
};

// What the layout computes for every photo index.
struct BarLayoutResult
{
    std::vector<PileRecord> groups;
    std::vector<int> slot;
    std::vector<int> row;
    std::vector<int> stackedOn;
    std::vector<BarRect> targets;
};

// One run of the lens layout for keys.size() photos (nothing for none).
// drawnY: each photo's present Y, which orders the piles of one slot so
// that they do not cross while they animate. scrollLeft/scrollRight are the
// grouping adjustments of the two sides, updated in place. Returns true when
// the adjustments have not settled and the layout should run again at the
// next tick. The current photo is never piled: it alone fills slot 0.
// Linear in the number of photos, plus one small sort per slot.
bool layoutBar(const BarShape& shape, const std::vector<int>& keys,
               const std::vector<float>& drawnY, int current, int groupingStart, float& scrollLeft,
               float& scrollRight, BarLayoutResult& out);
