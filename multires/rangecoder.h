// The carry-less range coder and adaptive frequency models shared by the patch
// decoder and the patch encoder, plus the few numeric steps (zigzag mapping,
// position reconstruction, normal estimate and correction) that both sides
// must compute bit for bit alike. Internal to the codec.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace vor {
namespace codec {

constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 16;
// Rescale limits of the two kinds of model.
constexpr uint32_t kSlowLimit = 65536;
constexpr uint32_t kFastLimit = 20;

// Unsigned u stands for u / 2 when even, -(u + 1) / 2 when odd.
inline int32_t unzigzag(uint32_t u)
{
    return (u & 1) ? -int32_t((u >> 1) + 1) : int32_t(u >> 1);
}
inline uint32_t zigzag(int32_t v)
{
    return v >= 0 ? uint32_t(v) << 1 : (uint32_t(-(v + 1)) << 1) | 1u;
}

// Adaptive frequency model of n symbols: every count starts at 1; after a
// symbol its count and the total grow by one, and once the total reaches the
// limit every count c becomes (c >> 1) + 1. Counts live in a vector (sized at
// run time) or, for the small fixed alphabets, in an array.
template <class Counts> class AdaptiveModel
{
public:
    AdaptiveModel(uint32_t symbols, uint32_t limit) : _total(symbols), _limit(limit)
    {
        init(_counts, symbols);
        _inverse = inverse(_total);
        if constexpr (kBlocked)
            _blocks.assign((symbols + kBlock - 1) / kBlock, 0);
        sumBlocks();
    }

    uint32_t symbols() const { return uint32_t(_counts.size()); }
    uint32_t total() const { return _total; }
    // range / total, exactly, by a multiplication with a reciprocal kept up
    // to date by update(): the division is then off the coder's chain of
    // dependent steps. The reciprocal floor(2^32 / total) gives the quotient
    // or one less; one step corrects it.
    uint32_t divide(uint32_t range) const
    {
        uint32_t q = uint32_t((uint64_t(range) * _inverse) >> 32);
        // Without a branch: whether the step is needed is close to random.
        q += uint32_t(uint64_t(q + 1) * _total <= range);
        return q;
    }
    uint32_t count(uint32_t s) const { return _counts[s]; }
    static constexpr bool kThreeSymbols = std::is_same_v<Counts, std::array<uint32_t, 3>>;
    uint32_t cumulative(uint32_t s) const
    {
        uint32_t c = 0;
        for (uint32_t i = 0; i < s; ++i)
            c += _counts[i];
        return c;
    }
    // The symbol s whose range [cum(s), cum(s + 1)), scaled by r, holds x,
    // that is the first with cum(s + 1) > x / r, found without dividing;
    // x < total * r. `below` gets cum(s).
    uint32_t find(uint32_t x, uint32_t r, uint32_t& below) const
    {
        if constexpr (std::is_same_v<Counts, std::array<uint32_t, 3>>) {
            // The subdivision's models: on noisy data their symbols are
            // unpredictable, so choose without branches.
            const uint32_t c1 = _counts[0], c2 = c1 + _counts[1];
            const uint32_t s = uint32_t(x >= c1 * r) + uint32_t(x >= c2 * r);
            const uint32_t cum[3] = {0, c1, c2};
            below = cum[s];
            return s;
        }
        uint32_t c = 0;
        uint32_t s = 0;
        uint32_t last = uint32_t(_counts.size()) - 1;
        if constexpr (kBlocked) {
            // Whole blocks first: the normal and colour models have up to
            // thousands of symbols.
            uint32_t b = 0;
            const uint32_t lastBlock = uint32_t(_blocks.size()) - 1;
            while (b < lastBlock && (c + _blocks[b]) * r <= x)
                c += _blocks[b++];
            s = b * kBlock;
            last = std::min(last, s + kBlock - 1);
        }
        while (s < last && (c + _counts[s]) * r <= x)
            c += _counts[s++];
        below = c;
        return s;
    }
    void update(uint32_t s)
    {
        // While every count is 1 or 2 and each update triggers a rescale (a
        // fast model whose initial total already reaches its limit), the
        // rescale maps 1 -> 1, 2 -> 2 and the updated 2 or 3 -> 2: the same
        // result as the full pass below, in constant time.
        if (_small && _total + 1 >= _limit) {
            if (_counts[s] == 1) {
                _counts[s] = 2;
                ++_total;
                _inverse = inverse(_total);
                if constexpr (kBlocked)
                    ++_blocks[s / kBlock];
            }
            return;
        }
        _small = false;
        ++_counts[s];
        ++_total;
        if constexpr (kBlocked)
            ++_blocks[s / kBlock];
        if (_total >= _limit) {
            _total = 0;
            for (uint32_t& c : _counts) {
                c = (c >> 1) + 1;
                _total += c;
            }
            sumBlocks();
        }
        _inverse = inverse(_total);
    }

private:
    static constexpr bool kBlocked = std::is_same_v<Counts, std::vector<uint32_t>>;
    static constexpr uint32_t kBlock = 32;

    void sumBlocks()
    {
        if constexpr (kBlocked) {
            std::fill(_blocks.begin(), _blocks.end(), 0);
            for (size_t i = 0; i < _counts.size(); ++i)
                _blocks[i / kBlock] += _counts[i];
        }
    }
    // floor(2^32 / total) for total >= 2 (every model has two symbols or
    // more). A double division is exact here and cheaper than an integer
    // one: 2^32 / total is either an integer or at least 1 / total below the
    // next one, far more than the rounding of a double.
    static uint32_t inverse(uint32_t total) { return uint32_t(4294967296.0 / double(total)); }
    static void init(std::vector<uint32_t>& c, uint32_t n) { c.assign(n, 1); }
    template <size_t N> static void init(std::array<uint32_t, N>& c, uint32_t) { c.fill(1); }

    Counts _counts;
    uint32_t _total;
    uint32_t _limit;
    uint32_t _inverse;
    bool _small = true;            // every count is 1 or 2
    std::vector<uint32_t> _blocks; // sums of kBlock counts, for run-time sized models
};

using FrequencyModel = AdaptiveModel<std::vector<uint32_t>>;
template <size_t N> using SmallModel = AdaptiveModel<std::array<uint32_t, N>>;

// Decoding side. Reading past the end of the stream sets failed() and feeds
// zero bytes, so every loop still ends; callers check failed() before trusting
// what they decoded.
class RangeDecoder
{
public:
    RangeDecoder(const uint8_t* data, size_t size) : _data(data), _size(size)
    {
        for (int i = 0; i < 4; ++i)
            _code = (_code << 8) | next();
    }

    bool failed() const { return _failed; }
    void fail() { _failed = true; }

    // A uniform value of k bits (k <= 16).
    uint32_t uniformBits(int k)
    {
        const uint32_t r = _range >> k;
        return uniformWith(r, 1u << k);
    }
    // Symbol with a model, model updated.
    template <class Model> uint32_t symbol(Model& model)
    {
        if constexpr (Model::kThreeSymbols)
            return symbol3(model);
        const uint32_t total = model.total();
        const uint32_t r = model.divide(_range);
        const uint32_t x = _code - _low;
        // total * r <= range, so no product below overflows.
        if (r == 0 || x >= total * r) {
            _failed = true;
            return 0;
        }
        uint32_t below = 0;
        const uint32_t s = model.find(x, r, below);
        _low += below * r;
        _range = model.count(s) * r;
        normalise();
        model.update(s);
        return s;
    }

private:
    // The subdivision's step, the bulk of a patch: the three bounds scaled by
    // r are computed at once and chosen without branches or further products.
    template <class Model> uint32_t symbol3(Model& model)
    {
        const uint32_t r = model.divide(_range);
        const uint32_t x = _code - _low;
        const uint32_t b1 = model.count(0) * r;
        const uint32_t b2 = b1 + model.count(1) * r;
        const uint32_t b3 = b2 + model.count(2) * r; // total * r <= range
        if (r == 0 || x >= b3) {
            _failed = true;
            return 0;
        }
        const bool above1 = x >= b1, above2 = x >= b2;
        const uint32_t s = uint32_t(above1) + uint32_t(above2);
        const uint32_t lo = above2 ? b2 : (above1 ? b1 : 0);
        const uint32_t hi = above2 ? b3 : (above1 ? b2 : b1);
        _low += lo;
        _range = hi - lo;
        normalise();
        model.update(s);
        return s;
    }

    uint32_t uniformWith(uint32_t r, uint32_t n)
    {
        if (r == 0) {
            _failed = true;
            return 0;
        }
        const uint32_t v = (_code - _low) / r;
        // An encoder leaves code inside [low, low + r) after coding v.
        if (v >= n) {
            _failed = true;
            return 0;
        }
        _low += v * r;
        _range = r;
        normalise();
        return v;
    }
    uint8_t next()
    {
        if (_pos >= _size) {
            _failed = true;
            return 0;
        }
        return _data[_pos++];
    }
    void normalise()
    {
        for (;;) {
            if ((_low ^ (_low + _range)) >= kTop) {
                if (_range >= kBot)
                    break;
                _range = (0u - _low) & (kBot - 1);
            }
            _code = (_code << 8) | next();
            _range <<= 8;
            _low <<= 8;
        }
    }

    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
    bool _failed = false;
    uint32_t _low = 0;
    uint32_t _range = 0xffffffffu;
    uint32_t _code = 0;
};

// Encoding side: the exact mirror of RangeDecoder.
class RangeEncoder
{
public:
    explicit RangeEncoder(std::vector<uint8_t>& out) : _out(out) {}

    void uniformBits(uint32_t v, int k)
    {
        _range >>= k;
        _low += v * _range;
        normalise();
    }
    template <class Model> void symbol(Model& model, uint32_t s)
    {
        const uint32_t r = _range / model.total();
        _low += model.cumulative(s) * r;
        _range = model.count(s) * r;
        normalise();
        model.update(s);
    }
    void finish()
    {
        for (int i = 0; i < 4; ++i) {
            _out.push_back(uint8_t(_low >> 24));
            _low <<= 8;
        }
    }

private:
    void normalise()
    {
        for (;;) {
            if ((_low ^ (_low + _range)) >= kTop) {
                if (_range >= kBot)
                    break;
                _range = (0u - _low) & (kBot - 1);
            }
            _out.push_back(uint8_t(_low >> 24));
            _range <<= 8;
            _low <<= 8;
        }
    }

    std::vector<uint8_t>& _out;
    uint32_t _low = 0;
    uint32_t _range = 0xffffffffu;
};

// Decoded position of quantised coordinate q on one axis: m + (q / 2^B)(M - m)
// with m = step * origin and M = m + 2 step.
struct AxisGrid
{
    float m, extent, scale;
    AxisGrid(float step, int32_t origin, int bits)
    {
        m = step * float(origin);
        const float M = m + 2.0f * step;
        extent = M - m;
        scale = 1.0f / float(1u << bits);
    }
    float position(uint32_t q) const { return m + (float(q) * scale) * extent; }
};

// Area-weighted vertex normals of a patch, normalised where non-zero.
inline void estimateNormals(const float* positions, uint32_t nvert, const uint16_t* triangles,
                            uint32_t nface, std::vector<float>& est)
{
    est.assign(size_t(nvert) * 3, 0.0f);
    for (uint32_t f = 0; f < nface; ++f) {
        const uint16_t* t = triangles + 3 * size_t(f);
        const float* a = positions + 3 * size_t(t[0]);
        const float* b = positions + 3 * size_t(t[1]);
        const float* c = positions + 3 * size_t(t[2]);
        const float u0 = b[0] - a[0], u1 = b[1] - a[1], u2 = b[2] - a[2];
        const float w0 = c[0] - a[0], w1 = c[1] - a[1], w2 = c[2] - a[2];
        const float n0 = u1 * w2 - u2 * w1;
        const float n1 = u2 * w0 - u0 * w2;
        const float n2 = u0 * w1 - u1 * w0;
        for (int k = 0; k < 3; ++k) {
            float* e = est.data() + 3 * size_t(t[k]);
            e[0] += n0;
            e[1] += n1;
            e[2] += n2;
        }
    }
    for (uint32_t v = 0; v < nvert; ++v) {
        float* e = est.data() + 3 * size_t(v);
        const float len = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        if (len > 0.0f) {
            e[0] /= len;
            e[1] /= len;
            e[2] /= len;
        }
        // Cross products of far-apart positions overflow to infinity, and
        // inf / inf is NaN. Such an estimate predicts nothing: it counts as
        // zero, like that of a vertex without faces, so the correction alone
        // carries the normal. Encoder and decoder share this step, so a file
        // written for a model that large still decodes to what was encoded.
        if (!(std::isfinite(e[0]) && std::isfinite(e[1]) && std::isfinite(e[2])))
            e[0] = e[1] = e[2] = 0.0f;
    }
}

// Prediction of one x or y component at h = 2^(N-1): h times the estimate,
// clamped to [1 - h, h - 1].
inline float normalPrediction(float estimate, int32_t h)
{
    float p = float(h) * estimate;
    const float lim = float(h - 1);
    if (p > lim)
        p = lim;
    if (p < -lim)
        p = -lim;
    return p;
}
// Value of an x or y component for prediction p and correction r before it
// is stored in 16 bits: (p + r) * 32767 / h truncated towards zero. With p
// from normalPrediction and r from the 2h-symbol correction model, |p + r| <
// 2h, so the value lies within +-65534: an int holds it, 16 bits may not.
inline int32_t normalValue(float p, int32_t r, int32_t h)
{
    const float v = (p + float(r)) * 32767.0f / float(h);
    // Converting a float outside the int range, or a NaN, is undefined. The
    // bound above holds for every prediction made from an estimate, which
    // estimateNormals keeps finite; whatever breaks it reads as 0, no
    // component, rather than reach the conversion. The test is written so
    // that a NaN fails it.
    if (!(std::fabs(v) < 65536.0f))
        return 0;
    return int32_t(v);
}
// Stored component for prediction p and correction r. A stream whose
// corrections overshoot is clamped to +-32767 rather than wrapped, so a
// component keeps its sign (our encoder never relies on the clamp).
inline int16_t normalComponent(float p, int32_t r, int32_t h)
{
    const int32_t i = normalValue(p, r, h);
    return int16_t(i > 32767 ? 32767 : (i < -32767 ? -32767 : i));
}
// Magnitude of z for stored x and y.
inline int16_t normalZMagnitude(int16_t x, int16_t y)
{
    const float t = 1073676288.0f - float(x) * float(x) - float(y) * float(y);
    if (t < 0.0f)
        return 0;
    const float s = std::sqrt(t);
    return int16_t(s > 32767.0f ? 32767.0f : s);
}

// Slow 18-symbol model of bit lengths for the integer code.
constexpr uint32_t kIntegerSymbols = 18;

} // namespace codec
} // namespace vor
