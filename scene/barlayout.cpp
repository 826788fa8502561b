// Thumbnail bar geometry: Bezier outline, slot table and lens layout.
#include "barlayout.h"

#include <algorithm>
#include <cmath>

// Bernstein form of the cubic: the four weights sum to 1, so t = 0 gives P0 and t = 1 gives P3
// exactly.
BezierCurve::Point BezierCurve::point(double t) const
{
    const double u = 1 - t;
    const double a = u * u * u, b = 3 * t * u * u, c = 3 * t * t * u, d = t * t * t;
    return {a * P[0][0] + b * P[1][0] + c * P[2][0] + d * P[3][0],
            a * P[0][1] + b * P[1][1] + c * P[2][1] + d * P[3][1]};
}

float BezierCurve::yForX(float x) const
{
    // Brute force over the samples: x(t) is never inverted, so the curve's x need not rise with t.
    double best = 1e8;
    double bestY = P[0][1];
    // t accumulates in single precision, as the sampling always has: the
    // last sample lands just below 1.
    for (float t = 0; t <= 1.f; t += 0.001f) {
        const Point p = point(t);
        const double d = std::fabs(double(x) - p[0]);
        if (d < best) {
            best = d;
            bestY = p[1];
        }
    }
    return float(bestY);
}

BarShape::BarShape()
    : upper({0.05, 1.0}, {0.1, 0.0}, {0.5, 0.5}, {0.8, 1.0}),
      lower({1, -1}, {0, -1}, {1, -1}, {0, -1})
{
    recompute();
}

// A Y unit spans height/2 pixels and an X unit width/2, so a slot h high in Y is
// aspect*h*height/width wide in X; with the defaults 100/800*4/3 ≈ 0.167. Zero width gives 0,
// which recompute() treats as degenerate.
float BarShape::ratio() const
{
    return width > 0 ? float(height) / float(width) * aspect : 0.f;
}

void BarShape::recompute()
{
    // All tables are cleared first, so a degenerate shape leaves an empty table, which stackSize,
    // contains and slotGeometry handle.
    _slotCount = 0;
    _slotStart.clear();
    _slotX.clear();
    _slotLower.clear();
    _slotUpper.clear();
    _slotHeight.clear();
    _rows.clear();
    const float R = ratio();
    // A degenerate bar (no width or no rows) would never advance.
    if (R <= 0 || maxStack < 1)
        return;
    float x = 0;
    for (int i = 0;; ++i) {
        const float lo = lower.yForX(std::fabs(x));
        const float up = upper.yForX(std::fabs(x));
        _slotLower.push_back(lo);
        _slotUpper.push_back(up);
        // Rows grow with distance from the centre: with the defaults x = 0.5 gives int(0.5*5 + 1)
        // = 3, capped at maxStack; slot 0 always has one row.
        int n = 1;
        if (x != 0)
            n = std::min(maxStack,
                         int(stackGrowth * std::fabs(x) * float(maxStack - minStack) + minStack));
        n = std::max(n, 1);
        // n rows plus n-1 gaps of spacing*h fill the outline's height: up - lo = 2 and n = 3 give
        // h = 2/3.1 ≈ 0.645.
        const float h = (up - lo) / (float(n) + float(n - 1) * spacing);
        _slotStart.push_back(x);
        _slotHeight.push_back(h);
        _rows.push_back(n);
        float centre, advance;
        // Slot 0 is centred on X = 0 and only its right half, plus half a gap, lies on this side;
        // later slots start after half a gap and take a full width plus half a gap.
        if (i == 0) {
            centre = 0;
            advance = R * h / 2 + R * spacing * h / 2;
        } else {
            x += R * spacing * h / 2;
            centre = x + R * h / 2;
            advance = R * h + R * spacing * h / 2;
        }
        _slotX.push_back(centre);
        x += advance;
        // A slot counts only when one more step of the same advance still ends below X = 1; the
        // table itself runs on until X reaches 2.
        if (x + advance < 1)
            ++_slotCount;
        // An outline that closes (upper at or below lower) gives slots of no
        // width: stop rather than loop for ever.
        if (x >= 2.0f || advance <= 0)
            break;
    }
}

int BarShape::stackSize(int i) const
{
    if (_rows.empty())
        return 1;
    const size_t k = std::min<size_t>(size_t(std::abs(i)), _rows.size() - 1);
    return _rows[k];
}

bool BarShape::contains(float X, float Y) const
{
    if (_slotX.empty())
        return false;
    const float R = ratio();
    const float ax = std::fabs(X);
    // Slots ascend in X, so the first whose right edge lies beyond |X| is the one under the point,
    // and only its outline bounds decide.
    for (size_t i = 0; i < _slotX.size(); ++i)
        if (ax < _slotX[i] + R * _slotHeight[i] / 2)
            return _slotLower[i] <= Y && Y <= _slotUpper[i];
    return false;
}

BarRect BarShape::slotGeometry(int slot, int row) const
{
    BarRect r;
    if (_slotX.empty())
        return r;
    const size_t k = std::min<size_t>(size_t(std::abs(slot)), _slotX.size() - 1);
    r.x = slot < 0 ? -_slotX[k] : _slotX[k];
    // Rows stack upwards from the lower outline, each h tall with spacing*h between: row 0 centres
    // at lo + 0.5h, row 1 at lo + 1.55h with the default spacing.
    r.y = _slotLower[k] + _slotHeight[k] * (float(row) * (1 + spacing) + 0.5f);
    r.z = std::fabs(r.x) - 0.6f;
    r.w = ratio() * _slotHeight[k];
    r.h = _slotHeight[k];
    return r;
}

namespace {

// key >> level without shifting past the width of int.
int shiftedKey(int key, int level)
{
    if (level >= 31)
        return key < 0 ? -1 : 0;
    return key >> level;
}

// One side's grouping walk from the current photo outwards. Returns the
// pile leaders in walk order.
std::vector<int> groupSide(const BarShape& shape, const std::vector<int>& keys, int current,
                           int direction, int groupingStart, float adjustment, BarLayoutResult& out)
{
    const int n = int(keys.size());
    auto level = [&](int s) {
        // Slots up to groupingStart compare whole keys; beyond it the shift grows by one per slot,
        // offset by the side's adjustment: groupingStart 2 and adjustment 0.3 give slot 3 a shift
        // of ceil(1.3) = 2.
        if (s - groupingStart <= 0)
            return 0;
        return std::max(0, int(std::ceil(float(s - groupingStart) + adjustment)));
    };
    std::vector<int> leaders;
    int slot = 0, used = -1, l = level(0);
    int previousKey = 0, leader = current, previous = current;
    bool first = true;
    for (int i = current; i >= 0 && i < n; i += direction) {
        const int key = shiftedKey(keys[i], l);
        // The current photo stands alone: nothing joins its pile.
        if (!first && i != current + direction && key == previousKey) {
            PileRecord& lead = out.groups[leader];
            ++lead.size;
            out.groups[i] = {leader, lead.size, 0};
            out.stackedOn[i] = previous;
        } else {
            out.groups[i] = {i, 0, 0};
            out.stackedOn[i] = i;
            leaders.push_back(i);
            // used becomes this leader's index within its slot; once it equals the slot's row
            // count the slot is full and the leader opens the next slot at index 0, so the one-row
            // slot 0 holds only the current photo.
            ++used;
            if (used >= shape.stackSize(std::abs(slot))) {
                slot += direction;
                l = level(std::abs(slot));
                used = 0;
            }
            // The key is taken again at the new slot's level, so later photos are compared at the
            // coarseness of the slot they land in.
            previousKey = shiftedKey(keys[i], l);
            leader = i;
        }
        out.slot[i] = slot;
        previous = i;
        first = false;
    }
    return leaders;
}

void assignRows(const BarShape& shape, const std::vector<int>& leaders,
                const std::vector<float>& drawnY, BarLayoutResult& out)
{
    std::vector<int> batch;
    size_t next = 0;
    // Leaders arrive in walk order, so each slot's piles are the next stackSize(c) of them,
    // matching how groupSide filled the slots.
    for (int c = 0; next < leaders.size(); ++c) {
        const int rows = shape.stackSize(c);
        batch.assign(leaders.begin() + long(next),
                     leaders.begin() + long(std::min(leaders.size(), next + size_t(rows))));
        next += batch.size();
        std::sort(batch.begin(), batch.end(), [&](int a, int b) {
            if (drawnY[a] != drawnY[b])
                return drawnY[a] < drawnY[b];
            return a < b;
        });
        const int m = int(batch.size());
        for (int k = 0; k < m; ++k)
            out.row[batch[k]] = rows * k / m;
    }
}

// The change of a side's adjustment for an overflow u: f itself when its
// fractional part reaches a half, else f truncated towards zero.
float adjustmentStep(float f)
{
    const float whole = std::trunc(f);
    // f = 1.7 steps 1.7, f = 1.3 steps 1, f = -0.4 steps 0.
    return std::fabs(f - whole) >= 0.5f ? f : whole;
}

} // namespace

bool layoutBar(const BarShape& shape, const std::vector<int>& keys,
               const std::vector<float>& drawnY, int current, int groupingStart, float& scrollLeft,
               float& scrollRight, BarLayoutResult& out)
{
    const int n = int(keys.size());
    if (n == 0 || drawnY.size() != keys.size())
        return false;
    current = std::clamp(current, 0, n - 1);
    out.groups.assign(size_t(n), PileRecord());
    out.slot.assign(size_t(n), 0);
    out.row.assign(size_t(n), 0);
    out.stackedOn.assign(size_t(n), 0);
    out.targets.resize(size_t(n));

    // Both walks start at the current photo and write the same record for it; left leaders come in
    // falling index order, right ones in rising order.
    const std::vector<int> left =
        groupSide(shape, keys, current, -1, groupingStart, scrollLeft, out);
    const std::vector<int> right =
        groupSide(shape, keys, current, +1, groupingStart, scrollRight, out);
    assignRows(shape, left, drawnY, out);
    assignRows(shape, right, drawnY, out);

    const float R = shape.ratio();
    for (int i = 0; i < n; ++i) {
        const PileRecord& rec = out.groups[i];
        const int L = rec.leader;
        const int s = out.groups[L].size;
        BarRect g = shape.slotGeometry(out.slot[L], out.row[L]);
        // A lone photo is brought 0.39 nearer than its slot.
        if (s == 0) {
            g.z -= 0.39f;
        } else {
            // Piles shrink with their size, by 30% of the width from five photos on (s = 5 gives q
            // = 0.3w); the height follows to keep the slot aspect.
            const float q = 0.3f * g.w * std::min(1.f, std::sqrt(float(s) / 5.f));
            g.w -= q;
            g.h = R > 0 ? g.w / R : g.h;
            // The leader (position 0) gets m = -0.4 and the last member 0.6: members fan out away
            // from the centre, upwards and deeper, the Y offset divided by R to match the X offset
            // on screen.
            const float m = float(rec.position) / float(s) - 0.4f;
            g.x += m * q * (out.slot[L] < 0 ? -1.f : 1.f);
            g.y += R > 0 ? q * m / R : 0.f;
            g.z += m;
        }
        out.targets[i] = g;
    }

    bool dirty = false;
    auto adapt = [&](float u, float& adjustment) {
        // u is how far the outermost photo's margin of 1.5 widths runs past the bar's end
        // (negative when it falls short), scaled by the visible slot count less a half: 10 slots
        // and u = 0.1 give f = 0.95, a step of 0.95.
        const float f = 0.5f * float(2 * shape.slotCount() - 1) * u;
        adjustment += adjustmentStep(f);
        if (adjustment < 0) {
            adjustment = 0;
            return;
        }
        // A step under a half is truncated to 0 and changes nothing, so it asks for no new run: u
        // = -0.02 with 10 slots gives f = -0.19.
        if (adjustment != 0 && std::fabs(f) >= 0.5f)
            dirty = true;
    };
    const BarRect& first = out.targets.front();
    // front is photo 0, the leftmost, and back is photo n-1; the left overflow is negated so both
    // sides count overflow as positive.
    adapt(-(first.x - 1.5f * first.w + 1), scrollLeft);
    const BarRect& last = out.targets.back();
    adapt(last.x + 1.5f * last.w - 1, scrollRight);
    return dirty;
}
