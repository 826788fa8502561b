// VMI import: header with component checks, fixed-size records, named
// attributes, and the conversion of the writer's addresses into indices.
#include "import_vmi.h"

#include "linereader.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

// Return codes of readVmi and importVmi. Codes 1 and 2 still report the header's mask bits, while
// code 3 reports 0.
enum VmiCode
{
    VmiOk = 0,
    VmiBadVertexSignature = 1,
    VmiBadFaceSignature = 2,
    VmiFailure = 3
};

// Vertex record: position floats at 0, normal floats at 12, flags at 24, four colour bytes at 28.
// Face record: three vertex references at 0, normal at 12, flags at 24, then three 12-byte wedges
// from 28 (28 + 3 × 12 = 64).
constexpr uint64_t VertexRecordSize = 32;
constexpr uint64_t FaceRecordSize = 64;
// Records are read this many at a time, so the face buffer stays at most 4096 × 64 = 256 KiB
// whatever the face count.
constexpr size_t RecordsPerChunk = 4096;

// Built byte by byte, so the result is the same on hosts of either byte order.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The bits go through memcpy rather than a pointer cast, which keeps the reinterpretation within
// the language's aliasing rules.
float leFloat(const uint8_t* p)
{
    const uint32_t bits = le32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
void putLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void putLeFloat(uint8_t* p, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    putLe32(p, bits);
}

// Reads from an input of known size; every read is checked against the bytes
// left before anything is allocated for it.
class ByteReader
{
public:
    explicit ByteReader(const MeshSource& source) : _in(source) {}

    bool isOpen() const { return _in.isOpen(); }
    uint64_t left() const { return _in.left(); }

    // Both checks compare n with the bytes left first, so a request past the end fails before any
    // read or seek, and the size_t cast only sees values that fit.
    bool bytes(void* out, uint64_t n) { return n <= left() && _in.read(out, size_t(n)) == n; }
    bool skip(uint64_t n) { return n <= left() && _in.seek(_in.position() + n); }
    bool u32(uint32_t& v)
    {
        uint8_t b[4];
        if (!bytes(b, 4))
            return false;
        v = le32(b);
        return true;
    }
    // The length is checked against the bytes left before resize. A corrupt length such as
    // 0xFFFFFFFF in a small file fails without allocating.
    bool string(std::string& s)
    {
        uint32_t n = 0;
        if (!u32(n) || n > left())
            return false;
        s.resize(n);
        return bytes(s.data(), n);
    }
    bool skipString()
    {
        uint32_t n = 0;
        return u32(n) && skip(n);
    }

private:
    ByteInput _in;
};

struct Header
{
    std::vector<std::string> faceComponents, vertexComponents;
    uint32_t faceCount = 0, vertexCount = 0;
    int mask = 0;
};

// Mask bit of a component name: the first listed substring it contains.
int componentBit(const std::string& name, const std::vector<std::pair<const char*, int>>& table)
{
    for (const auto& [sub, bit] : table)
        if (name.find(sub) != std::string::npos)
            return bit;
    return 0;
}

// The label is skipped, then the count is bounded in 64 bits: a count of 1000 needs at least 4000
// bytes left, or the names are never allocated.
bool readNames(ByteReader& in, std::vector<std::string>& names)
{
    uint32_t count = 0;
    // Each name takes at least its 4-byte length.
    if (!in.skipString() || !in.u32(count) || uint64_t(count) * 4 > in.left())
        return false;
    names.resize(count);
    for (std::string& n : names)
        if (!in.string(n))
            return false;
    return true;
}

// The nine optional-component strings; those at the positions named in
// table add their bit when equal to the expected text.
bool readOptional(ByteReader& in,
                  const std::vector<std::pair<int, std::pair<const char*, int>>>& table, int& mask)
{
    // Exactly nine strings are read whatever the table holds; positions with no table entry are
    // read and dropped.
    for (int i = 0; i < 9; ++i) {
        std::string s;
        if (!in.string(s))
            return false;
        // Unlike componentBit, a string adds its bit only when it equals the expected text.
        for (const auto& [position, entry] : table)
            if (position == i && s == entry.first)
                mask |= entry.second;
    }
    return true;
}

bool readHeader(ByteReader& in, Header& h)
{
    // componentBit takes the first entry whose text appears in a name, so the order of these lists
    // decides which bit a name gets.
    static const std::vector<std::pair<const char*, int>> faceBits = {
        {"Color", 0x100},        {"BitFlags", 0x80},       {"VertexRef", 0x40},
        {"Normal", 0x400},       {"Quality", 0x200},       {"WedgeColor", 0x800},
        {"WedgeNormal", 0x4000}, {"WedgeTexCoord", 0x1000}};
    static const std::vector<std::pair<int, std::pair<const char*, int>>> faceOptional = {
        {0, {"HAS_FACE_QUALITY_OCF", 0x200}},    {1, {"HAS_FACE_COLOR_OCF", 0x100}},
        {2, {"HAS_FACE_NORMAL_OCF", 0x400}},     {4, {"HAS_FACE_WEDGETEXCOORD_OCF", 0x1000}},
        {7, {"HAS_FACE_WEDGECOLOR_OCF", 0x800}}, {8, {"HAS_FACE_WEDGENORMAL_OCF", 0x4000}}};
    // For example, "Coord3f" contains "Coord" and gets 0x1; "Color4b" matches the first entry and
    // gets 0x4.
    static const std::vector<std::pair<const char*, int>> vertexBits = {
        {"Color", 0x4},   {"Coord", 0x1},     {"BitFlags", 0x2},  {"Quality", 0x8},
        {"Normal", 0x10}, {"TexCoord", 0x20}, {"Radius", 0x10000}};
    static const std::vector<std::pair<int, std::pair<const char*, int>>> vertexOptional = {
        {0, {"HAS_VERTEX_QUALITY_OCF", 0x8}},
        {1, {"HAS_VERTEX_COLOR_OCF", 0x4}},
        {2, {"HAS_VERTEX_NORMAL_OCF", 0x10}},
        {4, {"HAS_VERTEX_TEXCOORD_OCF", 0x20}},
        {8, {"HAS_VERTEX_RADIUS_OCF", 0x10000}}};

    // The reads follow the header layout exactly; any short or oversized field ends the header
    // with false.
    if (!readNames(in, h.faceComponents))
        return false;
    for (const std::string& n : h.faceComponents)
        h.mask |= componentBit(n, faceBits);
    if (!readOptional(in, faceOptional, h.mask))
        return false;
    if (!in.skipString() || !in.u32(h.faceCount))
        return false;
    if (!readNames(in, h.vertexComponents))
        return false;
    for (const std::string& n : h.vertexComponents)
        h.mask |= componentBit(n, vertexBits);
    if (!readOptional(in, vertexOptional, h.mask))
        return false;
    // The four attribute counts are read only to move past them, since each attribute block
    // carries its own count.
    uint32_t attributeCounts[4];
    if (!in.skipString() || !in.u32(h.vertexCount) || !in.skipString())
        return false;
    for (uint32_t& c : attributeCounts)
        if (!in.u32(c))
            return false;
    std::string end;
    // A substring match, so text around "end_header" in the same string is accepted.
    return in.string(end) && end.find("end_header") != std::string::npos;
}

// readVmi has already checked that all records fit in the bytes left, so this resize is bounded by
// the file size. A count of 0 gives an empty chunk and no loop pass.
bool readVertices(ByteReader& in, CMesh& mesh, uint32_t count)
{
    mesh.vert.resize(count);
    std::vector<uint8_t> chunk(std::min<size_t>(RecordsPerChunk, count) * VertexRecordSize);
    for (size_t done = 0; done < count;) {
        const size_t n = std::min<size_t>(RecordsPerChunk, count - done);
        if (!in.bytes(chunk.data(), n * VertexRecordSize))
            return false;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* r = chunk.data() + i * VertexRecordSize;
            CVertex& v = mesh.vert[done + i];
            for (int k = 0; k < 3; ++k) {
                v.p[k] = leFloat(r + 4 * k);
                v.n[k] = leFloat(r + 12 + 4 * k);
            }
            v.flags = le32(r + 24);
            // The four colour bytes are copied in stored order, with no conversion.
            std::memcpy(v.c.data(), r + 28, 4);
        }
        done += n;
    }
    return true;
}

// Face references stay the writer's addresses here; see resolveReferences.
bool readFaces(ByteReader& in, CMesh& mesh, uint32_t count, std::vector<uint32_t>& refs)
{
    // refs holds three entries per face, at 3 × face + corner, until readVmi turns them into
    // indices.
    mesh.face.resize(count);
    refs.resize(size_t(count) * 3);
    std::vector<uint8_t> chunk(std::min<size_t>(RecordsPerChunk, count) * FaceRecordSize);
    for (size_t done = 0; done < count;) {
        const size_t n = std::min<size_t>(RecordsPerChunk, count - done);
        if (!in.bytes(chunk.data(), n * FaceRecordSize))
            return false;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* r = chunk.data() + i * FaceRecordSize;
            CFace& f = mesh.face[done + i];
            for (int k = 0; k < 3; ++k) {
                refs[3 * (done + i) + size_t(k)] = le32(r + 4 * k);
                f.n[k] = leFloat(r + 12 + 4 * k);
            }
            f.flags = le32(r + 24);
            for (int k = 0; k < 3; ++k) {
                const uint8_t* w = r + 28 + 12 * k;
                f.wt[k].u = leFloat(w);
                f.wt[k].v = leFloat(w + 4);
                // The normal index is a 16-bit little-endian value taken as signed. Bytes 10 and
                // 11 of each wedge are not read.
                f.wt[k].n = int16_t(uint16_t(w[8] | w[9] << 8));
            }
        }
        done += n;
    }
    return true;
}

// Sizes not in this list make an attribute opaque; the data is still kept.
bool recognisedSize(uint32_t size)
{
    static const uint32_t sizes[] = {1, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 1048576};
    return std::find(std::begin(sizes), std::end(sizes), size) != std::end(sizes);
}

// One attribute block; names must be unique within it.
bool readAttributeBlock(ByteReader& in, uint64_t elements, std::vector<VmiAttribute>* out)
{
    // 16 bytes is the least one attribute can take: three 4-byte string lengths plus its 4-byte
    // size. This bounds count before the loop runs.
    uint32_t count = 0;
    // An attribute takes at least three string lengths and its size.
    if (!in.skipString() || !in.u32(count) || uint64_t(count) * 16 > in.left())
        return false;
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        VmiAttribute a;
        uint32_t size = 0;
        if (!in.skipString() || !in.string(a.name) || !in.skipString() || !in.u32(size))
            return false;
        // A repeated name fails the whole import, not just this block.
        if (!names.insert(a.name).second)
            return false;
        // The product is at most (2^32 − 1)², which is below 2^64.
        const uint64_t bytes = uint64_t(size) * elements; // no overflow: 32 x 32 bits
        if (bytes > in.left())
            return false;
        // With no output the data is passed over by seeking, so its bytes are never held in
        // memory, though the sizes are still checked.
        if (out) {
            a.elementSize = size;
            a.opaque = !recognisedSize(size);
            a.data.resize(size_t(bytes));
            if (!in.bytes(a.data.data(), bytes))
                return false;
            out->push_back(std::move(a));
        } else if (!in.skip(bytes)) {
            return false;
        }
    }
    return true;
}

int readVmi(ByteReader& in, CMesh& mesh, int& mask, VmiAttributes* attributes)
{
    Header h;
    if (!readHeader(in, h))
        return VmiFailure;
    // Set before the signature checks, so codes 1 and 2 still hand the header's bits back to
    // importVmi.
    mask = h.mask;
    static const std::vector<std::string> vertexSignature = {"Color4b", "BitFlags", "Normal3f",
                                                             "Coord3f"};
    static const std::vector<std::string> faceSignature = {"WedgeTexCoord2f", "BitFlags",
                                                           "Normal3f", "VertexRef"};
    // Whole-vector comparison: the names must match in count, order and spelling.
    if (h.vertexComponents != vertexSignature)
        return VmiBadVertexSignature;
    if (h.faceComponents != faceSignature)
        return VmiBadFaceSignature;
    // Indices are ints; and the records must fit in what is left of the file
    // before anything is allocated for them.
    if (h.vertexCount > uint32_t(INT_MAX) || h.faceCount > uint32_t(INT_MAX) ||
        h.vertexCount * VertexRecordSize + h.faceCount * FaceRecordSize > in.left())
        return VmiFailure;

    uint32_t vertexBase = 0, faceBase = 0;
    // An array address is stored only when that array has records, so a mesh with no faces has no
    // face address.
    if (h.vertexCount != 0 && !in.u32(vertexBase))
        return VmiFailure;
    if (h.faceCount != 0 && !in.u32(faceBase))
        return VmiFailure;
    uint8_t camera[VmiCameraSize];
    uint8_t counts[12]; // vn, fn, mark: recomputed or unused
    uint8_t bbox[24];
    // Camera, counts, bounding box and mesh colour are read in file order. The counts and box are
    // dropped; updateCounts recomputes vn and fn later.
    if (!in.bytes(camera, sizeof camera) || !in.bytes(counts, sizeof counts) ||
        !in.bytes(bbox, sizeof bbox) || !in.bytes(mesh.color.data(), 4))
        return VmiFailure;
    mesh.camera = decodeVmiCamera(camera);

    std::vector<uint32_t> refs;
    if (!readVertices(in, mesh, h.vertexCount) || !readFaces(in, mesh, h.faceCount, refs))
        return VmiFailure;

    // All three blocks are always read, in the order vertex, face, mesh, even when attributes is
    // null. Their sizes are then validated but nothing is kept.
    if (!readAttributeBlock(in, h.vertexCount, attributes ? &attributes->perVertex : nullptr) ||
        !readAttributeBlock(in, h.faceCount, attributes ? &attributes->perFace : nullptr) ||
        !readAttributeBlock(in, 1, attributes ? &attributes->perMesh : nullptr))
        return VmiFailure;

    // A reference is the address of a vertex record in the writer's array:
    // (address - array address) mod 2^32, rounded down to whole records.
    for (size_t i = 0; i < refs.size(); ++i) {
        // With vertexBase 0x1000, reference 0x1040 gives 0x40 / 32 = 2, and 0x1050 also gives 2. A
        // reference below the base wraps to a large value and fails the next check.
        const uint32_t index = uint32_t(refs[i] - vertexBase) / uint32_t(VertexRecordSize);
        if (index >= h.vertexCount)
            return VmiFailure;
        // Entry i belongs to face i / 3, corner i % 3. The index fits an int because vertexCount
        // was limited to INT_MAX.
        mesh.face[i / 3].v[i % 3] = int(index);
    }
    // The camera bit is added only on success, after the camera has been decoded and checked.
    mask = h.mask;
    if (mesh.camera.isValid())
        mask |= Mask::IOM_CAMERA;
    return VmiOk;
}

} // namespace

// Writes the same offsets decodeVmiCamera reads. Int fields are stored as their 32-bit unsigned
// pattern.
void encodeVmiCamera(const TarnelCamera& c, uint8_t out[VmiCameraSize])
{
    putLeFloat(out, c.FocalMm);
    putLe32(out + 4, uint32_t(c.ViewportPx[0]));
    putLe32(out + 8, uint32_t(c.ViewportPx[1]));
    for (int i = 0; i < 2; ++i) {
        putLeFloat(out + 12 + 4 * i, c.PixelSizeMm[i]);
        putLeFloat(out + 20 + 4 * i, c.CenterPx[i]);
        putLeFloat(out + 28 + 4 * i, c.distortionCenterPx[i]);
    }
    for (int i = 0; i < 4; ++i)
        putLeFloat(out + 36 + 4 * i, c.k[i]);
    putLe32(out + 52, uint32_t(c.cameraType));
    for (int i = 0; i < 16; ++i)
        putLeFloat(out + 56 + 4 * i, c.rotation[i]);
    for (int i = 0; i < 3; ++i)
        putLeFloat(out + 120 + 4 * i, c.viewpoint[i]);
}

// Reads the 132-byte image field by field at fixed offsets, with no validity check; readVmi tests
// isValid afterwards.
TarnelCamera decodeVmiCamera(const uint8_t in[VmiCameraSize])
{
    TarnelCamera c;
    c.FocalMm = leFloat(in);
    c.ViewportPx = {int(le32(in + 4)), int(le32(in + 8))};
    for (int i = 0; i < 2; ++i) {
        c.PixelSizeMm[i] = leFloat(in + 12 + 4 * i);
        c.CenterPx[i] = leFloat(in + 20 + 4 * i);
        c.distortionCenterPx[i] = leFloat(in + 28 + 4 * i);
    }
    for (int i = 0; i < 4; ++i)
        c.k[i] = leFloat(in + 36 + 4 * i);
    c.cameraType = int(le32(in + 52));
    for (int i = 0; i < 16; ++i)
        c.rotation[i] = leFloat(in + 56 + 4 * i);
    for (int i = 0; i < 3; ++i)
        c.viewpoint[i] = leFloat(in + 120 + 4 * i);
    return c;
}

// Opens the file as a MeshSource and shares every rule of the source overload.
int importVmi(CMesh& mesh, const std::string& fileName, int* mask, VmiAttributes* attributes)
{
    return importVmi(mesh, MeshSource::file(fileName), mask, attributes);
}

int importVmi(CMesh& mesh, const MeshSource& source, int* mask, VmiAttributes* attributes)
{
    // Both outputs are emptied first, so nothing from an earlier load survives, whatever the
    // outcome.
    mesh.clear();
    if (attributes)
        *attributes = VmiAttributes();
    int m = 0;
    // Starts as a failure, so a source that cannot be opened returns 3 with a mask of 0.
    int code = VmiFailure;
    ByteReader in(source);
    if (in.isOpen())
        code = readVmi(in, mesh, m, attributes);
    // Records read before a later failure are discarded, keeping the mesh empty on every nonzero
    // code.
    if (code != VmiOk) {
        // Never hand on partial records.
        mesh.clear();
        if (attributes)
            *attributes = VmiAttributes();
        if (code == VmiFailure)
            m = 0;
    }
    if (mask)
        *mask = m;
    // Runs on every path, so vn and fn always match the arrays, including after a failure has
    // cleared them.
    mesh.updateCounts();
    return code;
}

// Passes no attribute output, so attribute data is skipped, not read into memory.
int importVmi(CMesh& mesh, const std::string& fileName, int* mask)
{
    return importVmi(mesh, fileName, mask, nullptr);
}

// Same as above for an already opened source.
int importVmi(CMesh& mesh, const MeshSource& source, int* mask)
{
    return importVmi(mesh, source, mask, nullptr);
}
