// The vtn builder. Level L cuts the faces of level L-1 into kd-tree cells and
// simplifies each cell to about half with its border locked, so the cells of
// one level can be refined independently without cracks; the kd-tree of each
// level splits on a different axis first, so the borders locked at one level
// lie inside cells of the next and get simplified there. Patches are written
// as soon as both of their cells are known, and each level is written over
// the one before it, so only one level of faces is in memory at a time.
#include "vtnbuilder.h"

#include "deviation.h"

#include "mesh/cmesh.h"
#include "mesh/meshinput.h"
#include "mesh/texturesample.h"
#include "multires/patchencoder.h"
#include "multires/signature.h"

#include <QImage>
#include <climits>
#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace vtnbuild {

namespace {

constexpr uint32_t kMaxPatch = 65535;

struct Sphere
{
    float c[3] = {0, 0, 0};
    float r = 0;
};

// Box centre and the farthest point from it: not minimal, but cheap and safe.
template <class Pos> Sphere boundPoints(size_t n, Pos&& pos)
{
    Sphere s;
    if (n == 0)
        return s;
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a)
        lo[a] = hi[a] = pos(0)[a];
    for (size_t i = 1; i < n; ++i) {
        const float* p = pos(i);
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    for (int a = 0; a < 3; ++a)
        s.c[a] = 0.5f * (lo[a] + hi[a]);
    double r2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const float* p = pos(i);
        double d = 0;
        for (int a = 0; a < 3; ++a)
            d += double(p[a] - s.c[a]) * double(p[a] - s.c[a]);
        r2 = std::max(r2, d);
    }
    // Round up so every point stays inside after the float conversion.
    s.r = float(std::sqrt(r2)) * (1.0f + 1e-6f) + 1e-30f;
    return s;
}

class FileWriter
{
public:
    explicit FileWriter(const std::string& path) : _path(path)
    {
        _file = std::fopen(path.c_str(), "wb");
        _ok = _file != nullptr;
    }
    // An anonymous temporary file, removed when closed.
    FileWriter() : _file(std::tmpfile()), _ok(_file != nullptr) {}
    ~FileWriter()
    {
        if (_file)
            std::fclose(_file);
    }
    bool ok() const { return _ok; }
    uint64_t offset() const { return _offset; }
    void write(const void* data, size_t size)
    {
        if (_ok && size > 0 && std::fwrite(data, 1, size, _file) != size)
            _ok = false;
        _offset += size;
    }
    void padTo(uint64_t align)
    {
        static const uint8_t zeros[256] = {};
        const uint64_t pad = (align - _offset % align) % align;
        write(zeros, size_t(pad));
    }
    // Reads back what was written (a staging file opened "w+b").
    void readAt(uint64_t offset, void* data, size_t size)
    {
        if (!_ok)
            return;
        if (std::fseek(_file, long(offset), SEEK_SET) != 0 ||
            std::fread(data, 1, size, _file) != size)
            _ok = false;
        std::fseek(_file, 0, SEEK_END);
    }
    bool close()
    {
        if (_file && std::fclose(_file) != 0)
            _ok = false;
        _file = nullptr;
        return _ok;
    }

private:
    std::string _path;
    std::FILE* _file = nullptr;
    bool _ok = false;
    uint64_t _offset = 0;
};

template <class T> void put(std::vector<uint8_t>& b, const T& v)
{
    const size_t at = b.size();
    b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
}

struct PatchRecord
{
    uint64_t staged;   // offset in the staging file
    uint32_t position; // in units of 256 bytes
    uint32_t size;     // stored bytes
    uint32_t rawSize;  // bytes in the raw layout
    Sphere sphere;
};

// A link before node numbers are known: the target is a cell of a level
// (level 0 = the sink).
struct LinkRef
{
    uint32_t level, cell, patch;
};

// A node's error bounds how far its geometry lies from the original surface
// under it, through every level: its own step (the distance of the finer
// level's samples to its surface) plus the largest such bound of the nodes
// it was made from. Added to it, the change of shading its coarser
// triangles make (normals interpolated across them against the finer
// ones'), which a distance alone does not see.
struct NodeRecord
{
    Sphere sphere;
    float error = 0;
    float distance = 0; // the accumulated distance bound
    float shading = 0;
    std::vector<LinkRef> links;
};

// Reorders elems (arity values each) and their cells so that element i
// becomes the one that was at items[i] (items: a permutation), following
// each cycle of the permutation with one element in hand.
void permuteInPlace(std::vector<uint32_t>& elems, std::vector<uint32_t>& cells,
                    const std::vector<uint32_t>& items)
{
    const size_t n = items.size();
    const size_t arity = n > 0 ? elems.size() / n : 1;
    std::vector<bool> placed(n, false);
    uint32_t held[3];
    for (size_t i = 0; i < n; ++i) {
        if (placed[i])
            continue;
        std::copy_n(&elems[arity * i], arity, held);
        const uint32_t heldCell = cells[i];
        for (size_t j = i;;) {
            placed[j] = true;
            const size_t k = items[j];
            if (k == i) {
                std::copy_n(held, arity, &elems[arity * j]);
                cells[j] = heldCell;
                break;
            }
            std::copy_n(&elems[arity * k], arity, &elems[arity * j]);
            cells[j] = cells[k];
            j = k;
        }
    }
}

// The deviation of one simplified cell, and the node it sets.
struct DeviationTask
{
    std::vector<uint32_t> vertices; // fine vertices to sample (not kept)
    std::vector<uint32_t> fine, coarse;
    float estimate = 0;                // the simplifier's own error
    float below = 0, belowShading = 0; // the largest of the nodes under it
    float lattice = 0;                 // compressed positions' move
    NodeRecord* node = nullptr;
};

// Measures the cells' deviations on a second thread while the building
// thread simplifies the next cells and writes their patches; the building
// thread takes tasks itself when several are waiting, so both cores measure
// when measuring is the slower part. Nodes are set before drain() returns.
class DeviationQueue
{
public:
    DeviationQueue(const float* positions, const int16_t* normals)
        : _positions(positions), _normals(normals), _worker([this] { work(); })
    {
    }
    ~DeviationQueue()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        _worker.join();
    }
    void push(DeviationTask&& task)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _tasks.push_back(std::move(task));
        }
        _wake.notify_one();
        while (runOne(2)) {
        }
    }
    // Runs what waits here, then waits for the task the worker is on.
    void drain()
    {
        while (runOne(0)) {
        }
        std::unique_lock<std::mutex> lock(_mutex);
        _idle.wait(lock, [this] { return _tasks.empty() && _busy == 0; });
    }

private:
    // Takes and runs one task when more than `keep` wait.
    bool runOne(size_t keep)
    {
        DeviationTask task;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_tasks.size() <= keep)
                return false;
            task = std::move(_tasks.back());
            _tasks.pop_back();
        }
        run(task);
        return true;
    }
    void work()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _stop || !_tasks.empty(); });
            if (_tasks.empty())
                return; // stopping
            DeviationTask task = std::move(_tasks.front());
            _tasks.pop_front();
            ++_busy;
            lock.unlock();
            run(task);
            lock.lock();
            --_busy;
            _idle.notify_all();
        }
    }
    void run(DeviationTask& t)
    {
        Deviation d = measureDeviation(_positions, _normals, t.vertices, t.fine, t.coarse);
        d.distance = std::max(d.distance, t.estimate);
        NodeRecord& n = *t.node;
        n.distance = d.distance + t.below;
        n.shading = std::max(d.shading, t.belowShading);
        n.error = n.distance + n.shading + t.lattice;
    }

    const float* _positions;
    const int16_t* _normals;
    std::mutex _mutex;
    std::condition_variable _wake, _idle;
    std::deque<DeviationTask> _tasks;
    int _busy = 0;
    bool _stop = false;
    std::thread _worker; // last: started once the rest is ready
};

class Builder
{
public:
    Builder(Input& in, const Options& options, FileWriter& file, FileWriter& staging,
            Report& report)
        : _in(in), _options(options), _file(file), _staging(staging), _report(report)
    {
        _vertexCount = uint32_t(in.positions.size() / 3);
        _arity = in.triangles.empty() ? 1 : 3;
        _vs.attributes[0] = {7, 3};
        if (!in.normals.empty())
            _vs.attributes[1] = {3, 3};
        if (!in.colours.empty())
            _vs.attributes[2] = {2, 4};
        if (_arity == 3)
            _fs.attributes[0] = {4, 3};
        _stamp.assign(_vertexCount, 0);
        _local.assign(_vertexCount, 0);
    }

    bool run();

private:
    // Reports the work done: elements handed to the levels so far, against
    // about twice the full count (each level about halves the last).
    void reportProgress(BuildPhase phase, double fraction)
    {
        if (!_options.progress)
            return;
        fraction = std::max(0.0, std::min(1.0, fraction));
        const int step = int(fraction * 100);
        if (phase == _lastPhase && step == _lastStep)
            return;
        _lastPhase = phase;
        _lastStep = step;
        _options.progress(phase, fraction);
    }
    const float* position(uint32_t v) const { return &_in.positions[3 * size_t(v)]; }
    uint32_t nextStamp()
    {
        if (++_stampValue == 0) {
            std::fill(_stamp.begin(), _stamp.end(), 0);
            _stampValue = 1;
        }
        return _stampValue;
    }
    uint32_t uniqueVertices(const uint32_t* elems, const uint32_t* ids, size_t n);
    void partition(const std::vector<uint32_t>& elems, const std::vector<uint16_t>& centres,
                   std::vector<uint32_t>& items, size_t b, size_t e, int depth, int level,
                   std::vector<std::pair<size_t, size_t>>& cells);
    uint32_t writePatch(const std::vector<uint32_t>& vertexIds);
    void simplifyCell(const std::vector<uint32_t>& cellElems, std::vector<uint32_t>& out,
                      DeviationTask& task);
    void thinCell(const std::vector<uint32_t>& cellElems, std::vector<uint32_t>& out, float& error);
    bool finish(std::vector<std::vector<NodeRecord>>& levels, std::vector<LinkRef>& rootLinks,
                const Sphere& model, uint64_t rootFaces);

    Input& _in;
    const Options& _options;
    FileWriter& _file;
    FileWriter& _staging; // patches as they are made
    Report& _report;
    uint32_t _vertexCount = 0;
    int _arity = 3;
    vor::Signature _vs, _fs;
    std::vector<uint32_t> _stamp, _local;
    uint32_t _stampValue = 0;
    float _box[2][3] = {{0, 0, 0}, {0, 0, 0}}; // the model's box
    double _boxScale[3] = {0, 0, 0};           // box to the 16-bit lattice
    uint32_t _cellLimit = 0;                   // elements per kd-tree cell at the level being cut
    std::vector<PatchRecord> _patches;
    BuildPhase _lastPhase = BuildPhase::Simplifying;
    int _lastStep = -1;
    vor::PatchEncodeParams _codec;
    std::vector<uint8_t> _buffer;
};

uint32_t Builder::uniqueVertices(const uint32_t* elems, const uint32_t* ids, size_t n)
{
    const uint32_t s = nextStamp();
    uint32_t count = 0;
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < _arity; ++k) {
            const uint32_t v = elems[size_t(_arity) * ids[i] + size_t(k)];
            if (_stamp[v] != s) {
                _stamp[v] = s;
                ++count;
            }
        }
    return count;
}

void Builder::partition(const std::vector<uint32_t>& elems, const std::vector<uint16_t>& centres,
                        std::vector<uint32_t>& items, size_t b, size_t e, int depth, int level,
                        std::vector<std::pair<size_t, size_t>>& cells)
{
    const size_t n = e - b;
    if (n <= _cellLimit &&
        (_arity == 1 || n <= 1 || uniqueVertices(elems.data(), items.data() + b, n) <= kMaxPatch)) {
        cells.emplace_back(b, e);
        return;
    }
    // The first split axis turns with the level, so one level's borders are
    // not the next level's.
    const int axis = (depth + level) % 3;
    const size_t mid = b + n / 2;
    std::nth_element(items.begin() + long(b), items.begin() + long(mid), items.begin() + long(e),
                     [&](uint32_t x, uint32_t y) {
                         return centres[3 * size_t(x) + size_t(axis)] <
                                centres[3 * size_t(y) + size_t(axis)];
                     });
    partition(elems, centres, items, b, mid, depth + 1, level, cells);
    partition(elems, centres, items, mid, e, depth + 1, level, cells);
}

// Writes the patch made of the elements (triangles or points) whose global
// vertex indices are listed in `elems` (arity per element); returns its index.
uint32_t Builder::writePatch(const std::vector<uint32_t>& elems)
{
    // Local numbering, triangles in vertex-cache order, vertices in order of
    // first use.
    const uint32_t s = nextStamp();
    std::vector<uint32_t> verts;
    std::vector<uint32_t> local(elems.size());
    for (size_t i = 0; i < elems.size(); ++i) {
        const uint32_t v = elems[i];
        if (_stamp[v] != s) {
            _stamp[v] = s;
            _local[v] = uint32_t(verts.size());
            verts.push_back(v);
        }
        local[i] = _local[v];
    }
    const uint32_t nvert = uint32_t(verts.size());
    const uint32_t nface = _arity == 3 ? uint32_t(elems.size() / 3) : 0;
    std::vector<uint32_t> order = verts;
    std::vector<uint16_t> tris;
    if (nface > 0) {
        meshopt_optimizeVertexCache(local.data(), local.data(), local.size(), nvert);
        std::vector<uint32_t> remap(nvert, ~0u);
        uint32_t next = 0;
        tris.resize(local.size());
        for (size_t i = 0; i < local.size(); ++i) {
            uint32_t& r = remap[local[i]];
            if (r == ~0u) {
                r = next++;
                order[r] = verts[local[i]];
            }
            tris[i] = uint16_t(r);
        }
    }

    std::vector<float> pos(size_t(nvert) * 3);
    for (uint32_t i = 0; i < nvert; ++i)
        std::memcpy(&pos[3 * size_t(i)], position(order[i]), 12);
    std::vector<int16_t> nrm;
    if (_vs.has(1)) {
        nrm.resize(size_t(nvert) * 3);
        for (uint32_t i = 0; i < nvert; ++i)
            std::memcpy(&nrm[3 * size_t(i)], &_in.normals[3 * size_t(order[i])], 6);
    }
    std::vector<uint8_t> col;
    if (_vs.has(2)) {
        col.resize(size_t(nvert) * 4);
        for (uint32_t i = 0; i < nvert; ++i)
            std::memcpy(&col[4 * size_t(i)], &_in.colours[4 * size_t(order[i])], 4);
    }

    PatchRecord rec;
    rec.rawSize = vor::rawPatchSize(_vs, _fs, uint16_t(nvert), uint16_t(nface));
    rec.sphere = boundPoints(nvert, [&](size_t i) { return &pos[3 * i]; });
    _buffer.clear();
    if (_options.compress) {
        vor::PatchEncodeInput in;
        in.nvert = nvert;
        in.nface = nface;
        in.positions = pos.data();
        in.normals = nrm.empty() ? nullptr : nrm.data();
        in.colours = col.empty() ? nullptr : col.data();
        in.triangles = tris.empty() ? nullptr : tris.data();
        if (!vor::encodePatch(_vs, _fs, in, _codec, _buffer))
            _report.error = "a patch could not be compressed";
        // Decoded positions move by up to half a lattice step per axis.
        rec.sphere.r += std::ldexp(1.0f, _codec.quantExponent);
    } else {
        _buffer.reserve(rec.rawSize);
        put(_buffer, uint16_t(nvert));
        put(_buffer, uint16_t(nface));
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pos.data());
        _buffer.insert(_buffer.end(), p, p + pos.size() * 4);
        const uint8_t* n = reinterpret_cast<const uint8_t*>(nrm.data());
        _buffer.insert(_buffer.end(), n, n + nrm.size() * 2);
        _buffer.insert(_buffer.end(), col.begin(), col.end());
        const uint8_t* t = reinterpret_cast<const uint8_t*>(tris.data());
        _buffer.insert(_buffer.end(), t, t + tris.size() * 2);
    }
    // Staged until every patch is made: the file holds them in the order a
    // viewer wants them, not in the order they are made.
    rec.staged = _staging.offset();
    rec.position = 0;
    rec.size = uint32_t(_buffer.size());
    _staging.write(_buffer.data(), _buffer.size());
    _patches.push_back(rec);
    return uint32_t(_patches.size() - 1);
}

void Builder::simplifyCell(const std::vector<uint32_t>& cellElems, std::vector<uint32_t>& out,
                           DeviationTask& task)
{
    const uint32_t s = nextStamp();
    std::vector<uint32_t> verts;
    std::vector<uint32_t> local(cellElems.size());
    for (size_t i = 0; i < cellElems.size(); ++i) {
        const uint32_t v = cellElems[i];
        if (_stamp[v] != s) {
            _stamp[v] = s;
            _local[v] = uint32_t(verts.size());
            verts.push_back(v);
        }
        local[i] = _local[v];
    }
    std::vector<float> pos(verts.size() * 3);
    for (size_t i = 0; i < verts.size(); ++i)
        std::memcpy(&pos[3 * i], position(verts[i]), 12);
    std::vector<uint32_t> dst(local.size());
    const size_t target = (local.size() / 6) * 3;
    float relative = 0;
    const size_t n =
        meshopt_simplify(dst.data(), local.data(), local.size(), pos.data(), verts.size(), 12,
                         target, 1.0f, meshopt_SimplifyLockBorder, &relative);
    const float estimate = relative * meshopt_simplifyScale(pos.data(), verts.size(), 12);
    const size_t first = out.size();
    std::vector<uint8_t> kept(verts.size(), 0);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(verts[dst[i]]);
        kept[dst[i]] = 1;
    }
    task.coarse.assign(out.begin() + long(first), out.end());
    // Vertices the coarse triangles keep lie on them: only the others are
    // measured.
    task.vertices.clear();
    for (size_t i = 0; i < verts.size(); ++i)
        if (!kept[i])
            task.vertices.push_back(verts[i]);
    task.fine = cellElems;
    task.estimate = estimate;
}

// Keeps one point per occupied cell of a grid sized so that about half the
// points remain; the error is the grid step.
void Builder::thinCell(const std::vector<uint32_t>& ids, std::vector<uint32_t>& out, float& error)
{
    const size_t n = ids.size();
    const size_t target = std::max<size_t>(1, n / 2);
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a)
        lo[a] = hi[a] = position(ids[0])[a];
    for (uint32_t v : ids)
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], position(v)[a]);
            hi[a] = std::max(hi[a], position(v)[a]);
        }
    const double extent =
        std::max({double(hi[0] - lo[0]), double(hi[1] - lo[1]), double(hi[2] - lo[2])});
    if (!(extent > 0)) {
        out.push_back(ids[0]);
        error = 0;
        return;
    }
    std::unordered_set<uint64_t> occupied;
    auto keep = [&](double step, std::vector<uint32_t>* kept) {
        occupied.clear();
        size_t count = 0;
        for (uint32_t v : ids) {
            uint64_t key = 0;
            for (int a = 0; a < 3; ++a)
                key = (key << 21) |
                      (uint64_t(double(position(v)[a] - lo[a]) / step) & ((1u << 21) - 1));
            if (occupied.insert(key).second) {
                ++count;
                if (kept)
                    kept->push_back(v);
            }
        }
        return count;
    };
    // Bisect the step on a log scale: the count falls as the step grows.
    double small = extent / double(1u << 20), large = extent * 2;
    for (int i = 0; i < 24; ++i) {
        const double mid = std::sqrt(small * large);
        if (keep(mid, nullptr) > target)
            small = mid;
        else
            large = mid;
    }
    keep(large, &out);
    error = float(large);
}

bool Builder::run()
{
    const bool points = _arity == 1;
    _report.points = points;
    _report.compressed = _options.compress;
    const Sphere model = boundPoints(_vertexCount, [&](size_t i) { return position(uint32_t(i)); });
    for (int a = 0; a < 3; ++a)
        _box[0][a] = _box[1][a] = position(0)[a];
    for (uint32_t v = 1; v < _vertexCount; ++v)
        for (int a = 0; a < 3; ++a) {
            _box[0][a] = std::min(_box[0][a], position(v)[a]);
            _box[1][a] = std::max(_box[1][a], position(v)[a]);
        }
    for (int a = 0; a < 3; ++a) {
        const double extent = double(_box[1][a]) - double(_box[0][a]);
        _boxScale[a] = extent > 0 ? 65535.0 / extent : 0.0;
    }
    if (_options.compress) {
        // A lattice of about 2^16 steps across the model, but not finer than
        // floats resolve far from the origin, so a vertex shared by two
        // patches decodes alike in both.
        float maxAbs = 0;
        for (float x : _in.positions)
            maxAbs = std::max(maxAbs, std::fabs(x));
        const double step =
            std::max(double(model.r) * 2 / 65536.0, double(maxAbs) / double(1 << 22));
        _codec.quantExponent = step > 0 ? int(std::floor(std::log2(step))) : -20;
        _codec.quantExponent = std::max(-126, std::min(100, _codec.quantExponent));
        _report.quantExponent = _codec.quantExponent;
    }

    // Level 0 is the input: every element, all in one creation cell.
    std::vector<uint32_t> cur;
    if (points) {
        cur.resize(_vertexCount);
        for (uint32_t v = 0; v < _vertexCount; ++v)
            cur[v] = v;
    } else {
        cur.swap(_in.triangles);
    }
    const uint64_t fullCount = cur.size() / size_t(_arity);
    _report.trianglesFull = points ? 0 : fullCount;
    _report.pointsFull = points ? fullCount : 0;
    std::vector<uint32_t> curCell(fullCount, 0);
    // Each level has about half the elements of the one before: all of
    // them come to about twice the input.
    const double work = 2.0 * double(std::max<uint64_t>(fullCount, 1));
    double done = 0;
    reportProgress(BuildPhase::Simplifying, 0);
    std::unique_ptr<DeviationQueue> deviations;
    if (!points)
        deviations = std::make_unique<DeviationQueue>(
            _in.positions.data(), _in.normals.empty() ? nullptr : _in.normals.data());
    std::vector<std::vector<NodeRecord>> levels; // levels[L - 1] = nodes of level L
    uint32_t cellFaces = _options.patchFaces;
    for (int level = 1;; ++level) {
        const size_t count = cur.size() / size_t(_arity);
        std::vector<uint32_t> items(count);
        for (size_t i = 0; i < count; ++i)
            items[i] = uint32_t(i);
        if (count <= _options.patchFaces &&
            (points || uniqueVertices(cur.data(), items.data(), count) <= kMaxPatch))
            break;

        // Element centres on a 16-bit lattice over the model's box: fine
        // enough to cut cells, and half the memory of floats.
        std::vector<uint16_t> centres(count * 3);
        for (size_t i = 0; i < count; ++i)
            for (int a = 0; a < 3; ++a) {
                float sum = 0;
                for (int k = 0; k < _arity; ++k)
                    sum += position(cur[size_t(_arity) * i + size_t(k)])[a];
                const double t = (double(sum) / _arity - double(_box[0][a])) * _boxScale[a];
                centres[3 * i + size_t(a)] = uint16_t(std::max(0.0, std::min(65535.0, t)));
            }
        std::vector<std::pair<size_t, size_t>> cells;
        _cellLimit = cellFaces;
        partition(cur, centres, items, 0, count, 0, level, cells);
        std::vector<uint16_t>().swap(centres);
        // The elements in cell order, in place: each cell's simplified
        // elements are then written over the cells already done, and the
        // next level needs no arrays of its own.
        permuteInPlace(cur, curCell, items);
        std::vector<uint32_t>().swap(items);

        std::vector<NodeRecord> nodes(cells.size());
        size_t nextCount = 0; // elements of the next level, at the front of cur
        std::vector<uint32_t> order, group, cellElems, simplified;
        for (size_t c = 0; c < cells.size(); ++c) {
            const size_t b = cells[c].first, e = cells[c].second;
            done += double(e - b);
            reportProgress(BuildPhase::Simplifying, std::min(0.99, done / work));
            order.resize(e - b);
            for (size_t i = b; i < e; ++i)
                order[i - b] = uint32_t(i);
            std::sort(order.begin(), order.end(),
                      [&](uint32_t x, uint32_t y) { return curCell[x] < curCell[y]; });
            // One patch per creation cell of the level below inside this cell.
            for (size_t i = 0; i < order.size();) {
                size_t j = i;
                group.clear();
                while (j < order.size() && curCell[order[j]] == curCell[order[i]]) {
                    for (int k = 0; k < _arity; ++k)
                        group.push_back(cur[size_t(_arity) * order[j] + size_t(k)]);
                    ++j;
                }
                const uint32_t patch = writePatch(group);
                nodes[c].links.push_back({uint32_t(level - 1), curCell[order[i]], patch});
                i = j;
            }
            cellElems.clear();
            for (uint32_t i : order)
                for (int k = 0; k < _arity; ++k)
                    cellElems.push_back(cur[size_t(_arity) * i + size_t(k)]);
            simplified.clear();
            float below = 0, belowShading = 0;
            for (const LinkRef& r : nodes[c].links)
                if (r.level > 0) {
                    below = std::max(below, levels[r.level - 1][r.cell].distance);
                    belowShading = std::max(belowShading, levels[r.level - 1][r.cell].shading);
                }
            // Compressed positions move by up to half a lattice step per axis.
            const float lattice =
                _options.compress ? 0.87f * std::ldexp(1.0f, _codec.quantExponent) : 0.0f;
            if (points) {
                float error = 0;
                thinCell(cellElems, simplified, error);
                nodes[c].distance = error + below;
                nodes[c].error = nodes[c].distance + nodes[c].shading + lattice;
            } else {
                DeviationTask task;
                simplifyCell(cellElems, simplified, task);
                task.below = below;
                task.belowShading = belowShading;
                task.lattice = lattice;
                task.node = &nodes[c];
                deviations->push(std::move(task));
            }
            nodes[c].sphere =
                boundPoints(simplified.size(), [&](size_t i) { return position(simplified[i]); });
            // Never past this cell's own place: a cell keeps at most what
            // it had.
            const size_t kept = simplified.size() / size_t(_arity);
            std::copy(simplified.begin(), simplified.end(),
                      cur.begin() + long(size_t(_arity) * nextCount));
            std::fill(curCell.begin() + long(nextCount), curCell.begin() + long(nextCount + kept),
                      uint32_t(c));
            nextCount += kept;
        }
        if (deviations)
            deviations->drain();
        if (!_report.error.empty() || !_file.ok())
            return false;
        levels.push_back(std::move(nodes));
        cur.resize(nextCount * size_t(_arity));
        curCell.resize(nextCount);
        // A level that barely shrinks (borders of many small pieces are all
        // locked) gets larger cells next time; when a single cell or the
        // largest cells do not help, the current level becomes the coarsest.
        if (nextCount * 20 > count * 17) {
            if (cellFaces >= kMaxPatch || cells.size() == 1)
                break;
            cellFaces = std::min<uint32_t>(kMaxPatch, cellFaces * 2);
        }
    }

    // The root creates the coarsest level: one patch per creation cell.
    std::vector<LinkRef> rootLinks;
    {
        const size_t count = cur.size() / size_t(_arity);
        std::vector<uint32_t> items(count);
        for (size_t i = 0; i < count; ++i)
            items[i] = uint32_t(i);
        std::sort(items.begin(), items.end(),
                  [&](uint32_t x, uint32_t y) { return curCell[x] < curCell[y]; });
        std::vector<uint32_t> group;
        for (size_t i = 0; i < count;) {
            size_t j = i;
            group.clear();
            while (j < count && curCell[items[j]] == curCell[items[i]]) {
                for (int k = 0; k < _arity; ++k)
                    group.push_back(cur[size_t(_arity) * items[j] + size_t(k)]);
                ++j;
            }
            rootLinks.push_back({uint32_t(levels.size()), curCell[items[i]], writePatch(group)});
            i = j;
        }
    }
    if (!_report.error.empty())
        return false;
    return finish(levels, rootLinks, model, points ? 0 : cur.size() / 3);
}

bool Builder::finish(std::vector<std::vector<NodeRecord>>& levels, std::vector<LinkRef>& rootLinks,
                     const Sphere& model, uint64_t rootFaces)
{
    const uint32_t top = uint32_t(levels.size());
    // Node numbers: root, then levels from the coarsest down, then the sink.
    std::vector<uint32_t> base(top + 1, 0);
    uint32_t nodeCount = 1;
    for (uint32_t l = top; l >= 1; --l) {
        base[l] = nodeCount;
        nodeCount += uint32_t(levels[l - 1].size());
    }
    const uint32_t sink = nodeCount++;
    auto target = [&](const LinkRef& r) { return r.level == 0 ? sink : base[r.level] + r.cell; };

    // Errors: never zero (the sink's bounds the near plane), and monotone: a
    // node's error covers every node it leads to.
    const float floorError = std::max(model.r * 1e-6f, std::numeric_limits<float>::min());
    float minError = std::numeric_limits<float>::infinity(), maxError = 0;
    for (uint32_t l = 1; l <= top; ++l)
        for (NodeRecord& n : levels[l - 1]) {
            float e = std::max(n.error, floorError);
            for (const LinkRef& r : n.links)
                if (r.level > 0)
                    e = std::max(e, levels[r.level - 1][r.cell].error);
            n.error = e;
            minError = std::min(minError, e);
            maxError = std::max(maxError, e);
        }
    // The root is always refined: its error dwarfs any view's threshold.
    const float rootError = std::max(maxError, model.r) * 1000.0f + 1.0f;

    std::vector<uint8_t> dag;
    uint32_t linkCount = uint32_t(rootLinks.size());
    for (const auto& lv : levels)
        for (const NodeRecord& n : lv)
            linkCount += uint32_t(n.links.size());
    put(dag, nodeCount);
    put(dag, linkCount);
    uint32_t firstLink = 0;
    auto putNode = [&](const Sphere& s, float error, uint32_t links) {
        for (float c : s.c)
            put(dag, c);
        put(dag, s.r);
        put(dag, error);
        put(dag, uint32_t(0));
        put(dag, firstLink);
        put(dag, firstLink + links);
        firstLink += links;
    };
    putNode(model, rootError, uint32_t(rootLinks.size()));
    for (uint32_t l = top; l >= 1; --l)
        for (const NodeRecord& n : levels[l - 1])
            putNode(n.sphere, n.error, uint32_t(n.links.size()));
    putNode(model, floorError, 0);
    auto putLink = [&](const LinkRef& r) {
        put(dag, target(r));
        put(dag, r.patch);
    };
    for (const LinkRef& r : rootLinks)
        putLink(r);
    for (uint32_t l = top; l >= 1; --l)
        for (const NodeRecord& n : levels[l - 1])
            for (const LinkRef& r : n.links)
                putLink(r);

    // Layout: header, patch table, DAG, then the patches coarse to fine,
    // the root's first (so that one read of the file's start holds all a
    // first frame needs), each level's in node order, whose cells are
    // neighbours in space: what one view needs lies mostly together.
    std::vector<uint32_t> order;
    order.reserve(_patches.size());
    for (const LinkRef& r : rootLinks)
        order.push_back(r.patch);
    for (uint32_t l = top; l >= 1; --l)
        for (const NodeRecord& n : levels[l - 1])
            for (const LinkRef& r : n.links)
                order.push_back(r.patch);
    const uint64_t tableOffset = 96;
    const uint64_t dagOffset = tableOffset + uint64_t(_patches.size()) * 36;
    uint64_t at = dagOffset + dag.size();
    for (uint32_t p : order) {
        at = (at + 255) / 256 * 256;
        if (at / 256 > std::numeric_limits<uint32_t>::max()) {
            _report.error = "the file is over 1 TiB";
            return false;
        }
        _patches[p].position = uint32_t(at / 256);
        at += _patches[p].size;
    }
    const uint64_t fileSize = at;
    std::vector<uint8_t> table;
    table.reserve(_patches.size() * 36);
    for (const PatchRecord& p : _patches) {
        put(table, p.position);
        put(table, p.size);
        put(table, p.rawSize);
        for (float c : p.sphere.c)
            put(table, c);
        put(table, p.sphere.r);
        put(table, uint64_t(0)); // normal cone: not used
    }
    std::vector<uint8_t> header;
    header.insert(header.end(), {'V', 'T', 'N', 1});
    for (const auto& a : _vs.attributes)
        header.insert(header.end(), {a.type, a.count});
    for (const auto& a : _fs.attributes)
        header.insert(header.end(), {a.type, a.count});
    header.insert(header.end(), {uint8_t(_options.compress ? 2 : 0), 0, 0, 0});
    put(header, uint32_t(_patches.size()));
    put(header, uint32_t(dag.size()));
    put(header, uint64_t(_vertexCount));
    put(header, uint64_t(_report.trianglesFull));
    for (float c : model.c)
        put(header, c);
    put(header, model.r);
    put(header, tableOffset);
    put(header, dagOffset);

    _file.write(header.data(), header.size());
    _file.write(table.data(), table.size());
    _file.write(dag.data(), dag.size());
    std::vector<uint8_t> bytes;
    size_t written = 0;
    for (uint32_t p : order) {
        reportProgress(BuildPhase::Writing, double(written++) / double(order.size()));
        _file.padTo(256);
        bytes.resize(_patches[p].size);
        _staging.readAt(_patches[p].staged, bytes.data(), bytes.size());
        _file.write(bytes.data(), bytes.size());
    }
    if (!_staging.ok()) {
        _report.error = "cannot stage the patches in a temporary file";
        return false;
    }
    if (!_file.close()) {
        _report.error = "cannot write the file";
        return false;
    }
    _report.nodes = nodeCount;
    _report.links = linkCount;
    _report.patches = uint32_t(_patches.size());
    _report.levels = top + 1;
    _report.fileSize = fileSize;
    _report.trianglesRoot = rootFaces;
    _report.minError = top > 0 ? minError : 0;
    _report.maxError = maxError;
    return true;
}

// Each welded vertex (id: mesh vertex -> welded one) gets the mean colour
// of the live face corners on it; one without any keeps its colour.
void bakeTextures(const CMesh& mesh, const std::vector<TexturePicture>& pictures,
                  const std::vector<uint32_t>& id, std::vector<uint8_t>& colours)
{
    const size_t nv = colours.size() / 4;
    std::vector<float> sum(nv * 4, 0.0f);
    std::vector<uint32_t> corners(nv, 0);
    for (const CFace& f : mesh.face) {
        if (f.isDeleted())
            continue;
        bool ok = true;
        for (int v : f.v)
            ok = ok && v >= 0 && size_t(v) < id.size() && id[size_t(v)] != ~0u;
        if (!ok)
            continue;
        for (int k = 0; k < 3; ++k) {
            const uint32_t w = id[size_t(f.v[size_t(k)])];
            float c[4];
            cornerColour(mesh, f, k, pictures, c);
            for (int a = 0; a < 4; ++a)
                sum[4 * size_t(w) + size_t(a)] += c[a];
            ++corners[w];
        }
    }
    for (size_t w = 0; w < nv; ++w)
        if (corners[w] > 0)
            for (int a = 0; a < 4; ++a)
                colours[4 * w + size_t(a)] = uint8_t(std::lround(
                    std::min(255.0f, std::max(0.0f, sum[4 * w + size_t(a)] / float(corners[w])))));
}

} // namespace

bool fromMesh(const CMesh& mesh, bool withNormals, bool withColours, Input& out, std::string& error)
{
    return fromMesh(mesh, withNormals, withColours, nullptr, out, error);
}

std::vector<TexturePicture> loadTexturePictures(const CMesh& mesh, MeshResolver& resolver,
                                                std::vector<std::string>& unreadable)
{
    std::vector<TexturePicture> pictures(mesh.texturePaths.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        std::vector<char> bytes;
        QImage image;
        if (resolver.read(mesh.texturePaths[i], bytes) && bytes.size() <= size_t(INT_MAX))
            image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
        if (image.isNull()) {
            unreadable.push_back(mesh.texturePaths[i]);
            continue;
        }
        // Bottom row first, as the GL is given it.
        image = image.convertToFormat(QImage::Format_RGBA8888).mirrored();
        TexturePicture& p = pictures[i];
        p.width = image.width();
        p.height = image.height();
        p.rgba.resize(size_t(p.width) * size_t(p.height) * 4);
        for (int y = 0; y < p.height; ++y)
            std::memcpy(&p.rgba[size_t(y) * size_t(p.width) * 4], image.constScanLine(y),
                        size_t(p.width) * 4);
    }
    return pictures;
}

bool fromMesh(const CMesh& mesh, bool withNormals, bool withColours,
              const std::vector<TexturePicture>* pictures, Input& out, std::string& error)
{
    out = Input();
    // Weld vertices that agree in everything the file stores.
    struct Key
    {
        uint32_t w[7];
        bool operator<(const Key& o) const { return std::memcmp(w, o.w, sizeof w) < 0; }
        bool operator==(const Key& o) const { return std::memcmp(w, o.w, sizeof w) == 0; }
    };
    std::vector<Key> keys;
    std::vector<uint32_t> live;
    for (size_t i = 0; i < mesh.vert.size(); ++i) {
        const CVertex& v = mesh.vert[i];
        if (v.isDeleted())
            continue;
        Key k{};
        std::memcpy(k.w, v.p.data(), 12);
        if (withNormals)
            std::memcpy(k.w + 3, v.n.data(), 12);
        if (withColours)
            std::memcpy(k.w + 6, v.c.data(), 4);
        keys.push_back(k);
        live.push_back(uint32_t(i));
    }
    std::vector<uint32_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = uint32_t(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
    });
    std::vector<uint32_t> id(mesh.vert.size(), ~0u);
    std::vector<uint32_t> firstOf; // welded vertex -> live index of its first copy
    for (size_t i = 0; i < order.size(); ++i) {
        if (i == 0 || !(keys[order[i]] == keys[order[i - 1]]))
            firstOf.push_back(order[i]);
        id[live[order[i]]] = uint32_t(firstOf.size() - 1);
    }
    // Keep the file's order among the welded vertices.
    std::vector<uint32_t> rank(firstOf.size());
    {
        std::vector<uint32_t> byFirst(firstOf.size());
        for (size_t i = 0; i < byFirst.size(); ++i)
            byFirst[i] = uint32_t(i);
        std::sort(byFirst.begin(), byFirst.end(),
                  [&](uint32_t a, uint32_t b) { return firstOf[a] < firstOf[b]; });
        for (size_t i = 0; i < byFirst.size(); ++i)
            rank[byFirst[i]] = uint32_t(i);
    }
    const size_t nv = firstOf.size();
    std::vector<uint32_t> source(nv);
    for (size_t w = 0; w < nv; ++w)
        source[rank[w]] = live[firstOf[w]];
    for (uint32_t& v : id)
        if (v != ~0u)
            v = rank[v];

    out.positions.resize(nv * 3);
    for (size_t i = 0; i < nv; ++i)
        std::memcpy(&out.positions[3 * i], mesh.vert[source[i]].p.data(), 12);
    for (const CFace& f : mesh.face) {
        if (f.isDeleted())
            continue;
        uint32_t t[3];
        bool ok = true;
        for (int k = 0; k < 3; ++k) {
            const int v = f.v[size_t(k)];
            ok = ok && v >= 0 && size_t(v) < id.size() && id[size_t(v)] != ~0u;
            t[k] = ok ? id[size_t(v)] : 0;
        }
        // Faces that weld to a line or a point cover nothing.
        if (!ok || t[0] == t[1] || t[1] == t[2] || t[0] == t[2])
            continue;
        out.triangles.insert(out.triangles.end(), t, t + 3);
    }
    if (nv == 0 || (mesh.fn > 0 && out.triangles.empty())) {
        error = "the mesh has no vertex or no usable face";
        return false;
    }

    std::vector<float> normals;
    if (withNormals) {
        normals.resize(nv * 3);
        for (size_t i = 0; i < nv; ++i)
            std::memcpy(&normals[3 * i], mesh.vert[source[i]].n.data(), 12);
    } else if (!out.triangles.empty()) {
        normals.assign(nv * 3, 0.0f);
        for (size_t f = 0; f < out.triangles.size(); f += 3) {
            const float* a = &out.positions[3 * size_t(out.triangles[f])];
            const float* b = &out.positions[3 * size_t(out.triangles[f + 1])];
            const float* c = &out.positions[3 * size_t(out.triangles[f + 2])];
            const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            const float w[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            const float n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                                u[0] * w[1] - u[1] * w[0]};
            for (int k = 0; k < 3; ++k)
                for (int a2 = 0; a2 < 3; ++a2)
                    normals[3 * size_t(out.triangles[f + size_t(k)]) + size_t(a2)] += n[a2];
        }
    }
    if (!normals.empty()) {
        out.normals.resize(nv * 3);
        for (size_t i = 0; i < nv; ++i) {
            const float* n = &normals[3 * i];
            const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            for (int a = 0; a < 3; ++a)
                out.normals[3 * i + size_t(a)] =
                    len > 0 && std::isfinite(len) ? int16_t(std::lround(n[a] / len * 32767.0f)) : 0;
        }
    }
    const bool textured =
        pictures && std::any_of(pictures->begin(), pictures->end(),
                                [](const TexturePicture& p) { return p.usable(); });
    if (withColours || textured) {
        out.colours.resize(nv * 4);
        for (size_t i = 0; i < nv; ++i)
            std::memcpy(&out.colours[4 * i], mesh.vert[source[i]].c.data(), 4);
    }
    if (textured)
        bakeTextures(mesh, *pictures, id, out.colours);
    return true;
}

bool buildVtn(Input& input, const Options& options, const std::string& path, Report& report)
{
    report = Report();
    const size_t nv = input.positions.size() / 3;
    if (nv == 0 || input.positions.size() % 3 != 0 || input.triangles.size() % 3 != 0) {
        report.error = "no vertices";
        return false;
    }
    if (nv >= std::numeric_limits<uint32_t>::max()) {
        report.error = "too many vertices";
        return false;
    }
    if ((!input.normals.empty() && input.normals.size() != nv * 3) ||
        (!input.colours.empty() && input.colours.size() != nv * 4)) {
        report.error = "attribute arrays do not match the vertex count";
        return false;
    }
    for (uint32_t v : input.triangles)
        if (v >= nv) {
            report.error = "a face names a vertex that does not exist";
            return false;
        }
    if (options.patchFaces == 0 || options.patchFaces > kMaxPatch) {
        report.error = "the patch size must be 1 to 65535";
        return false;
    }
    for (float x : input.positions)
        if (!std::isfinite(x)) {
            report.error = "a vertex position is not a finite number";
            return false;
        }
    FileWriter file(path);
    if (!file.ok()) {
        report.error = "cannot create " + path;
        return false;
    }
    FileWriter staging;
    if (!staging.ok()) {
        report.error = "cannot create a temporary file";
        file.close();
        std::remove(path.c_str());
        return false;
    }
    Builder builder(input, options, file, staging, report);
    const bool ok = builder.run();
    if (!ok) {
        if (report.error.empty())
            report.error = "cannot write " + path;
        file.close();
        std::remove(path.c_str());
    }
    return ok;
}

} // namespace vtnbuild
