// The PLY importer: requests the properties the mesh can hold, then walks the
// elements in file order turning records into vertices, triangles and the
// camera.
#include "import_ply.h"

#include "hugepages.h"
#include "lineblocks.h"
#include "plylib.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace ply;

namespace {

// Fixed records the reader fills; offsets of their members are the request
// destinations.
struct VertexRecord
{
    // Position, filled from the x, y and z properties at 4-byte steps (p + 4 * c). Each is read as
    // float, or as double stored as float, so a file of double coordinates gives the same record
    // as one of floats.
    float p[3];
    // Copied into the vertex only when all three of nx, ny, nz were accepted with the same file
    // type.
    float n[3];
    // Read as int and copied bit for bit into CVertex::flags; its Deleted bit feeds
    // deletedVertices.
    int flags;
    // Set to 255 before every record is parsed, so a file with "red" but no "green" or "blue"
    // still gives those channels 255, and a file with no colour gives white.
    uint8_t c[3];
    // When "intensity" is present it takes precedence over c: setVertex turns it into a grey with
    // intensityByte.
    float intensity;
};

// One record of the "face" element. The readers allocate it with make_unique rather than on the
// stack.
struct FaceRecord
{
    // The list count of the accepted vertex index alternative, whatever its file type, stored as
    // int.
    int size;
    int v[kMaxFaceIndices];
    int flags;
    // Must be 6 (u, v for each of three corners) whenever texcoord was requested, else readFaces
    // fails with E_NO_6TCOORD.
    int texcoordCount;
    float texcoord[kMaxWedgeValues];
    // Narrowed to int16_t to become the wedge texture index; 0 is used when the file has no
    // texnumber.
    int texnumber;
    // Requested only so that hasWedgeColor is known; the colour values in color are never copied
    // into the mesh.
    int colorCount;
    float color[kMaxWedgeValues];
};

struct StripRecord
{
    int size;
    // Filled because the strip request sets allocList; readStrips nulls it before each record and
    // wraps it in a unique_ptr straight after readRecord, so it is released on success and on
    // failure.
    int* v; // allocated by the reader, freed here
};

struct GridRecord
{
    int size;
    // Only v[0] is used: a cell with size 0 is empty (-1), any other cell is the vertex v[0].
    int v[255]; // a uchar count
};

struct EdgeRecord
{
    // vertex1 at offset 0 and vertex2 at sizeof(int); the values are read and dropped by
    // readDiscarded.
    int v[2];
};

struct CameraRecord
{
    float view[3];
    // Row r of axes is copied by setCamera into columns 0-2 of row r of the 4-wide rotation array.
    float axes[9]; // x, y and z axis, each (x, y, z)
    float focal;
    float scale[2];
    float center[2];
    // The offsets in requestCamera step by 4 bytes through each array, for float and int members
    // alike.
    int viewport[2];
    float k[4];
};

// The face index alternatives, in the order tried: (property, count type,
// index type).
struct FaceAlternative
{
    const char* prop;
    int countType;
    int indexType;
};
// Tried in order by importPly and the first one the reader accepts wins; every index type is
// stored as int in FaceRecord::v, and every count type as int in FaceRecord::size.
const FaceAlternative kFaceAlternatives[] = {
    {"vertex_indices", T_UCHAR, T_INT},   {"vertex_index", T_UCHAR, T_INT},
    {"vertex_index", T_CHAR, T_INT},      {"vertex_index", T_INT, T_INT},
    {"vertex_indices", T_CHAR, T_INT},    {"vertex_indices", T_INT, T_INT},
    {"vertex_indices", T_UCHAR, T_UINT},  {"vertex_indices", T_CHAR, T_UINT},
    {"vertex_indices", T_INT, T_UINT},    {"vertex_indices", T_CHAR, T_SHORT},
    {"vertex_indices", T_UCHAR, T_SHORT}, {"vertex_indices", T_INT, T_SHORT},
    {"vertex_indices", T_UCHAR, T_CHAR}};

bool request(PlyReader& r, const PropertyRequest& q)
{
    // Any nonzero result of addToRead counts as "not present", and the caller then tries its next
    // alternative.
    return r.addToRead(q) == 0;
}

bool requestCamera(PlyReader& r)
{
    struct Field
    {
        const char* name;
        int type;
        size_t offset;
    };
    // Twenty-three camera properties; IOM_CAMERA is set only when every one of them is accepted.
    const Field fields[] = {{"view_px", T_FLOAT, offsetof(CameraRecord, view) + 0},
                            {"view_py", T_FLOAT, offsetof(CameraRecord, view) + 4},
                            {"view_pz", T_FLOAT, offsetof(CameraRecord, view) + 8},
                            {"x_axisx", T_FLOAT, offsetof(CameraRecord, axes) + 0},
                            {"x_axisy", T_FLOAT, offsetof(CameraRecord, axes) + 4},
                            {"x_axisz", T_FLOAT, offsetof(CameraRecord, axes) + 8},
                            {"y_axisx", T_FLOAT, offsetof(CameraRecord, axes) + 12},
                            {"y_axisy", T_FLOAT, offsetof(CameraRecord, axes) + 16},
                            {"y_axisz", T_FLOAT, offsetof(CameraRecord, axes) + 20},
                            {"z_axisx", T_FLOAT, offsetof(CameraRecord, axes) + 24},
                            {"z_axisy", T_FLOAT, offsetof(CameraRecord, axes) + 28},
                            {"z_axisz", T_FLOAT, offsetof(CameraRecord, axes) + 32},
                            {"focal", T_FLOAT, offsetof(CameraRecord, focal)},
                            {"scalex", T_FLOAT, offsetof(CameraRecord, scale) + 0},
                            {"scaley", T_FLOAT, offsetof(CameraRecord, scale) + 4},
                            {"centerx", T_FLOAT, offsetof(CameraRecord, center) + 0},
                            {"centery", T_FLOAT, offsetof(CameraRecord, center) + 4},
                            {"viewportx", T_INT, offsetof(CameraRecord, viewport) + 0},
                            {"viewporty", T_INT, offsetof(CameraRecord, viewport) + 4},
                            {"k1", T_FLOAT, offsetof(CameraRecord, k) + 0},
                            {"k2", T_FLOAT, offsetof(CameraRecord, k) + 4},
                            {"k3", T_FLOAT, offsetof(CameraRecord, k) + 8},
                            {"k4", T_FLOAT, offsetof(CameraRecord, k) + 12}};
    // request is called before "&& all" so that a failed field does not short-circuit the requests
    // of the fields after it.
    bool all = true;
    for (const Field& f : fields)
        all = request(r, scalarRequest("camera", f.name, f.type, f.type, f.offset)) && all;
    return all;
}

// Float or double, stored as float.
bool requestFloat(PlyReader& r, const char* elem, const char* prop, size_t offset)
{
    // Float is tried first; a double property is read only when the float request fails.
    return request(r, scalarRequest(elem, prop, T_FLOAT, T_FLOAT, offset)) ||
           request(r, scalarRequest(elem, prop, T_DOUBLE, T_FLOAT, offset));
}

// 255 * intensity truncated to an integer, of which the low 8 bits are kept.
// Intensities so large (or NaN) that the integer does not exist give 0.
uint8_t intensityByte(float i)
{
    const double d = 255.0 * double(i);
    // Past about 9.2e18 a long long cannot hold the value; the test also fails for NaN and
    // infinity, which give 0.
    if (!(std::fabs(d) < 9.0e18))
        return 0;
    // Examples: 0.5 gives 127.5, truncated to 127; 2.0 gives 510, whose low byte is 254; -0.1
    // gives -25, whose low byte is 231.
    return static_cast<uint8_t>(static_cast<long long>(d) & 0xff);
}

void setCamera(TarnelCamera& cam, const CameraRecord& c)
{
    // The camera is reset first, so rotation entries outside the three 3-wide rows and any member
    // not set below keep TarnelCamera's defaults.
    cam = TarnelCamera();
    cam.viewpoint = {c.view[0], c.view[1], c.view[2]};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            cam.rotation[size_t(4 * row + col)] = c.axes[3 * row + col];
    cam.FocalMm = c.focal;
    cam.PixelSizeMm = {c.scale[0], c.scale[1]};
    cam.CenterPx = {c.center[0], c.center[1]};
    cam.ViewportPx = {c.viewport[0], c.viewport[1]};
    cam.k = {c.k[0], c.k[1], c.k[2], c.k[3]};
}

// A positive number following the keyword at the start of a comment, or 0.
long long commentNumber(const std::vector<std::string>& comments, const char* key)
{
    const size_t len = std::strlen(key);
    for (const std::string& c : comments) {
        // Only the first comment starting with key is used; a later one with the same key is never
        // looked at.
        if (c.compare(0, len, key) != 0)
            continue;
        // strtoll skips leading blanks, so "num_cols 640" gives 640; no digits gives 0, and 0 or a
        // negative value is returned as 0.
        const long long v = std::strtoll(c.c_str() + len, nullptr, 10);
        return v > 0 ? v : 0;
    }
    return 0;
}

bool equalNoCase(const std::string& s, size_t at, const char* word)
{
    // Only s is lowered, so word must be written in lower case; a word running past the end of s
    // never matches.
    const size_t n = std::strlen(word);
    if (s.size() < at + n)
        return false;
    for (size_t k = 0; k < n; ++k)
        if (std::tolower((unsigned char)s[at + k]) != word[k])
            return false;
    return true;
}

// State of one import; the element readers share it.
class PlyImport
{
public:
    PlyImport(CMesh& mesh, PlyReader& reader) : m(mesh), r(reader) {}

    int readVertices(int count);
    int readFaces(int count);
    // ASCII records of one line each, parsed on two threads block by block
    // straight into the mesh (see lineblocks.h). They return how many
    // records were read; they stop at the first block that is not one whole
    // record per line or holds a fault, leaving it unread and the mesh as
    // before it, so that the one-record-at-a-time path reads on from there
    // and reports what it finds exactly as it would have alone.
    int readVerticesInBlocks(int count);
    int readTrianglesInBlocks(int count);
    int readBinaryTriangles(int count, bool unsignedIndices, int* code);
    // Whether the face element is the common binary layout: nothing but a
    // list of 32-bit indices with an 8-bit count. Set before readFaces.
    bool binaryTriangles = false;
    // Decides whether readBinaryTriangles takes the 4 index bytes as uint32 or as int32.
    bool binaryUnsigned = false; // its indices are "uint"
    int readStrips(int count);
    int readGrid(int count);
    int readCameras(int count);
    int readDiscarded(int count, void* record);

    // Set by importPly from its property requests before any element is read; the element readers
    // only read them.
    bool hasFlags = false, hasNormals = false, hasColor = false, colorFromIntensity = false;
    bool hasFaceFlags = false, hasWedgeTex = false, hasWedgeMulti = false, hasWedgeColor = false;
    bool polygonal = false;
    // Set only for ASCII files and a source asking for more than one thread.
    bool inBlocks = false; // long ASCII elements on two threads
    lineblocks::PairRunner runner;
    // Deleted elements, counted as they are made so that vn and fn need no
    // second pass over the arrays.
    int deletedVertices = 0, deletedFaces = 0;

private:
    // Face indices are record numbers of the "vertex" element, and only the
    // records read so far exist.
    bool validIndex(long long i) const { return i >= 0 && i < vertexCount; }
    // Appends one triangle and adds the Deleted bit of its flags to deletedFaces.
    void addFace(int a, int b, int c, uint32_t flags);
    // The vertex of a record; counts a deleted one in *deleted.
    void setVertex(const VertexRecord& rec, CVertex& v, int* deleted) const;
    // The triangle of a record of exactly three indices, all of vertices
    // read; false, with f untouched, for any other record.
    bool setTriangle(const FaceRecord& rec, CFace& f, int* deleted) const;
    // What a failed readRecord means for this element.
    int readError(bool faceElement) const
    {
        // A bad cast inside a face element is reported as a bad vertex index; every other read
        // failure, face or not, becomes E_SHORTFILE.
        return faceElement && r.error() == E_BADCAST ? E_BAD_VERT_INDEX : E_SHORTFILE;
    }

    CMesh& m;
    PlyReader& r;
    int vertexCount = 0;
};

void PlyImport::addFace(int a, int b, int c, uint32_t flags)
{
    // The triangle is default-constructed in place, so its wedge texture coordinates keep CFace's
    // defaults unless set afterwards.
    CFace& f = m.face.emplace_back();
    f.v = {a, b, c};
    f.flags = flags;
    deletedFaces += flags & MeshFlags::Deleted;
}

void PlyImport::setVertex(const VertexRecord& rec, CVertex& v, int* deleted) const
{
    // Members whose property is absent are not touched, so the fresh CVertex from emplace_back or
    // resize keeps its defaults.
    v.p = {rec.p[0], rec.p[1], rec.p[2]};
    if (hasFlags) {
        v.flags = uint32_t(rec.flags);
        *deleted += v.flags & MeshFlags::Deleted;
    }
    if (hasNormals)
        v.n = {rec.n[0], rec.n[1], rec.n[2]};
    if (colorFromIntensity) {
        const uint8_t i = intensityByte(rec.intensity);
        v.c = {i, i, i, 255};
    } else if (hasColor) {
        v.c = {rec.c[0], rec.c[1], rec.c[2], 255};
    }
}

// The two-thread path goes first and returns how many records it stored; the batches read the rest
// from the record after them. Only the first "vertex" element reaches here.
int PlyImport::readVertices(int count)
{
    // Only the first "vertex" element is read, into an empty array.
    m.vert.reserve(size_t(count));
    preferHugePages(m.vert);
    int k = inBlocks ? readVerticesInBlocks(count) : 0;
    // Records are read in batches small enough to stay in the cache.
    constexpr int batchSize = 1024;
    // Sized for at most one batch; when the block path read everything, the vector is empty and
    // the loop does not run.
    std::vector<VertexRecord> batch(size_t(std::min(count - k, batchSize)));
    while (k < count) {
        const int want = std::min(batchSize, count - k);
        for (int j = 0; j < want; ++j)
            batch[size_t(j)].c[0] = batch[size_t(j)].c[1] = batch[size_t(j)].c[2] = 255;
        // Returns how many records were filled, so a file ending mid-batch still stores the whole
        // records before the end.
        const int got = r.readRecords(batch.data(), sizeof(VertexRecord), want);
        for (int j = 0; j < got; ++j)
            setVertex(batch[size_t(j)], m.vert.emplace_back(), &deletedVertices);
        k += got;
        if (got < want) {
            // vertexCount is set to the records actually stored, so validIndex agrees with the
            // partial array.
            vertexCount = k;
            return readError(false);
        }
    }
    vertexCount = count;
    return 0;
}

int PlyImport::readVerticesInBlocks(int count)
{
    int k = 0;
    // Fewer than kMinRecords records left go to the batch path.
    while (size_t(count - k) >= lineblocks::kMinRecords) {
        size_t available = 0;
        const char* data = r.peekBytes(lineblocks::kBlockBytes, &available);
        lineblocks::Block b;
        // A block that split rejects is left for the batch path to read.
        if (!lineblocks::split(data, available, size_t(count - k), b))
            break;
        // The array grows first so that each half writes only its own range: [base, base +
        // firstLines) and [base + firstLines, base + lines).
        const size_t base = m.vert.size();
        m.vert.resize(base + b.lines());
        bool ok[2] = {false, false};
        int deleted[2] = {0, 0};
        auto half = [&](int which, const char* p, const char* end, size_t at) {
            // Zeroed once per half; fields the file lacks are not copied by setVertex, so what the
            // previous line left in them does no harm.
            VertexRecord rec{};
            for (; p < end; ++at) {
                // Colours not in the file stay white, as on the other path.
                rec.c[0] = rec.c[1] = rec.c[2] = 255;
                p = r.parseLine(p, end, reinterpret_cast<char*>(&rec));
                if (!p)
                    return;
                setVertex(rec, m.vert[at], &deleted[which]);
            }
            ok[which] = true;
        };
        runner.run([&] { half(0, b.begin, b.cut, base); },
                   [&] { half(1, b.cut, b.end, base + b.firstLines); });
        // Either half failing removes the whole block and leaves its bytes unconsumed, so the
        // batch path rereads it from its first line.
        if (!ok[0] || !ok[1]) {
            m.vert.resize(base);
            break;
        }
        // The per-thread counts are added only for a kept block, so a block that is rolled back
        // leaves deletedVertices unchanged.
        deletedVertices += deleted[0] + deleted[1];
        r.consume(b.bytes());
        k += int(b.lines());
    }
    return k;
}

// Triangles of the common binary layout, read in place until a record is
// not a triangle or crosses the end of the buffered bytes; returns how many
// records were read. Checks as readFaces does, in the same order; *code is
// set when one fails.
int PlyImport::readBinaryTriangles(int count, bool unsignedIndices, int* code)
{
    // One count byte followed by three 4-byte indices.
    constexpr size_t kRecord = 13;
    const bool swap = r.format() == F_BINBIG;
    int k = 0;
    while (k < count) {
        size_t available = 0;
        const char* p = r.peekBytes(64 * 1024, &available);
        const size_t records = std::min(available / kRecord, size_t(count - k));
        size_t j = 0;
        for (; j < records; ++j, p += kRecord) {
            if (p[0] != 3)
                break;
            uint32_t v[3];
            std::memcpy(v, p + 1, sizeof v);
            // Reverses the byte order of each index, for example 0x01020304 to 0x04030201.
            if (swap)
                for (uint32_t& x : v)
                    x = (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24);
            for (uint32_t x : v) {
                // A signed index such as 0xFFFFFFFF becomes -1 and fails validIndex; as uint it
                // stays 4294967295 and fails for being past vertexCount.
                const long long i = unsignedIndices ? (long long)x : (long long)int32_t(x);
                if (!validIndex(i)) {
                    // The triangles before the bad record stay consumed and stored; readFaces
                    // returns the code at once.
                    r.consume(j * kRecord);
                    *code = E_BAD_VERT_INDEX;
                    return k + int(j);
                }
            }
            addFace(int(v[0]), int(v[1]), int(v[2]), 0);
        }
        r.consume(j * kRecord);
        k += int(j);
        // Example: with 65536 bytes available, 5041 records fit in 65533 bytes and 3 are left, so
        // the call returns; readFaces reads the record across the buffer's end with readRecord and
        // then calls back in.
        if (j < records || records == 0 || available - j * kRecord < kRecord)
            return k; // another kind of record, or one across the buffer's end
    }
    return k;
}

bool PlyImport::setTriangle(const FaceRecord& rec, CFace& f, int* deleted) const
{
    // Mirrors the triangle case of readFaces but rejects instead of reporting, so that polygons
    // and faults go to the one-record path with its error codes.
    if (rec.size != 3 || (hasWedgeTex && rec.texcoordCount != 6))
        return false;
    for (int j = 0; j < 3; ++j)
        if (!validIndex(rec.v[j]))
            return false;
    f.v = {rec.v[0], rec.v[1], rec.v[2]};
    // Like addFace, counts the Deleted bit, but into the caller's per-thread counter.
    f.flags = hasFaceFlags ? uint32_t(rec.flags) : 0;
    *deleted += f.flags & MeshFlags::Deleted;
    if (hasWedgeTex) {
        const int16_t tex = hasWedgeMulti ? int16_t(rec.texnumber) : int16_t(0);
        for (int c = 0; c < 3; ++c)
            f.wt[size_t(c)] = {rec.texcoord[2 * c], rec.texcoord[2 * c + 1], tex};
    }
    return true;
}

int PlyImport::readTrianglesInBlocks(int count)
{
    int k = 0;
    while (size_t(count - k) >= lineblocks::kMinRecords) {
        size_t available = 0;
        const char* data = r.peekBytes(lineblocks::kBlockBytes, &available);
        lineblocks::Block b;
        if (!lineblocks::split(data, available, size_t(count - k), b))
            break;
        const size_t base = m.face.size();
        m.face.resize(base + b.lines());
        bool ok[2] = {false, false};
        int deleted[2] = {0, 0};
        auto half = [&](int which, const char* p, const char* end, size_t at) {
            const auto rec = std::make_unique<FaceRecord>();
            for (; p < end; ++at) {
                p = r.parseLine(p, end, reinterpret_cast<char*>(rec.get()));
                // Any line that is not a valid triangle fails its half, which sends the whole
                // block back to readFaces.
                if (!p || !setTriangle(*rec, m.face[at], &deleted[which]))
                    return;
            }
            ok[which] = true;
        };
        runner.run([&] { half(0, b.begin, b.cut, base); },
                   [&] { half(1, b.cut, b.end, base + b.firstLines); });
        // As for vertices: the block is removed and not consumed, so readFaces starts again at its
        // first line.
        if (!ok[0] || !ok[1]) {
            m.face.resize(base);
            break;
        }
        deletedFaces += deleted[0] + deleted[1];
        r.consume(b.bytes());
        k += int(b.lines());
    }
    return k;
}

int PlyImport::readFaces(int count)
{
    // The reservation and huge-page request are made only for an empty face array.
    if (m.face.empty()) {
        m.face.reserve(size_t(count));
        preferHugePages(m.face);
    }
    auto rec = std::make_unique<FaceRecord>();
    // first records are already in the mesh; the loop carries on from record first.
    const int first = inBlocks ? readTrianglesInBlocks(count) : 0;
    for (int k = first; k < count; ++k) {
        if (binaryTriangles) {
            int code = 0;
            // Adds the triangles read in place to k; the record at k afterwards, if any, is not a
            // triangle or crosses the buffer's end and goes through readRecord below.
            k += readBinaryTriangles(count - k, binaryUnsigned, &code);
            if (code != 0)
                return code;
            if (k == count)
                break;
        }
        // Every check comes before the record's first face, so a failing
        // record leaves no part of itself behind.
        if (!r.readRecord(rec.get()))
            return readError(true);
        // Checked in a fixed order: fewer than three indices, wedge data on a non-triangle, wrong
        // texture coordinate count, then each index.
        const int n = rec->size;
        if (n < 3)
            return E_BAD_VERT_INDEX;
        // Wedge texture or colour is only kept on triangles, so a polygon with them fails the
        // import rather than being split.
        if (n != 3 && (hasWedgeTex || hasWedgeColor))
            return E_NO_3VERTINFACE;
        if (hasWedgeTex && rec->texcoordCount != 6)
            return E_NO_6TCOORD;
        for (int j = 0; j < n; ++j)
            if (!validIndex(rec->v[j]))
                return E_BAD_VERT_INDEX;
        const uint32_t flags = hasFaceFlags ? uint32_t(rec->flags) : 0;
        if (n == 3) {
            addFace(rec->v[0], rec->v[1], rec->v[2], flags);
            CFace& f = m.face.back();
            if (hasWedgeTex) {
                const int16_t tex = hasWedgeMulti ? int16_t(rec->texnumber) : int16_t(0);
                for (int c = 0; c < 3; ++c)
                    f.wt[size_t(c)] = {rec->texcoord[2 * c], rec->texcoord[2 * c + 1], tex};
            }
            continue;
        }
        // A fan over the polygon; the edges between its triangles are marked
        // as internal so that wireframes can hide them.
        polygonal = true;
        // Fan (0, j + 1, j + 2). For 5 corners: (0,1,2) with edge 2 internal, (0,2,3) with edges 0
        // and 2 internal, (0,3,4) with edge 0 internal; the outer edges stay visible.
        addFace(rec->v[0], rec->v[1], rec->v[2], flags | MeshFlags::FauxEdge2);
        for (int j = 1; j <= n - 3; ++j) {
            uint32_t f = flags | MeshFlags::FauxEdge0;
            if (j < n - 3)
                f |= MeshFlags::FauxEdge2;
            addFace(rec->v[0], rec->v[j + 1], rec->v[j + 2], f);
        }
    }
    return 0;
}

int PlyImport::readStrips(int count)
{
    StripRecord rec{};
    for (int k = 0; k < count; ++k) {
        rec.v = nullptr;
        rec.size = 0;
        const bool ok = r.readRecord(&rec);
        // Owning rec.v before testing ok releases the list also when readRecord fails after
        // allocating it.
        const std::unique_ptr<int[]> owned(rec.v);
        if (!ok)
            return readError(false);
        const int* s = rec.v;
        // A strip of fewer than three indices makes no triangles.
        const long long len = rec.size;
        const size_t start = m.face.size();
        int parity = 0;
        // Each position p starts a triangle (p, p+1, p+2); odd positions swap the first two
        // corners so every triangle keeps the strip's winding. For 0 1 2 3: (0,1,2), then (2,1,3).
        for (long long p = 0; p < len - 2;) {
            if (!validIndex(s[p])) {
                m.face.resize(start); // strip faces are never deleted
                return E_BAD_VERT_INDEX;
            }
            // A -1 at p+2 ends the strip: s[p], s[p+1] and the -1 are skipped. A -1 at p itself
            // fails validIndex.
            if (s[p + 2] == -1) {
                // Makes the position after the restart count as even. Example: 0 1 2 -1 4 5 6
                // gives (0,1,2), restarts at p = 1 with parity 0 and p = 4, then (4,5,6)
                // unswapped.
                parity = p % 2 == 0 ? 1 : 0;
                p += 3;
                continue;
            }
            if (!validIndex(s[p + 1]) || !validIndex(s[p + 2])) {
                m.face.resize(start);
                return E_BAD_VERT_INDEX;
            }
            if ((p + parity) % 2 == 1)
                addFace(s[p + 1], s[p], s[p + 2], 0);
            else
                addFace(s[p], s[p + 1], s[p + 2], 0);
            ++p;
        }
    }
    return 0;
}

int PlyImport::readGrid(int count)
{
    // The grid size comes from "num_cols" and "num_rows" comments, not from the element.
    const long long w = commentNumber(r.comments(), "num_cols");
    const long long h = commentNumber(r.comments(), "num_rows");
    // w and h are positive, so a product that fits the record count is safe.
    if (w == 0 || h == 0 || w > count || h > count || w * h != count || w * h < vertexCount)
        return E_NO_FACE;
    // Cells are stored row by row, cell k at row k / w, column k % w; -1 marks an empty cell.
    std::vector<int> grid(size_t(count), -1);
    GridRecord rec{};
    for (int k = 0; k < count; ++k) {
        if (!r.readRecord(&rec))
            return readError(false);
        // Every index is checked before any triangle is made, so a bad grid adds no faces.
        const int v = rec.size > 0 ? rec.v[0] : -1;
        if (v != -1 && !validIndex(v))
            return E_BAD_VERT_INDEX;
        grid[size_t(k)] = v;
    }
    m.face.reserve(m.face.size() + size_t(2 * (w - 1) * (h - 1)));
    for (long long i = 0; i + 1 < h; ++i) {
        for (long long j = 0; j + 1 < w; ++j) {
            // For each square of cells: v0 and v1 are one row, v2 and v3 the next row below them.
            const int v0 = grid[size_t(i * w + j)], v1 = grid[size_t(i * w + j + 1)];
            const int v2 = grid[size_t((i + 1) * w + j)], v3 = grid[size_t((i + 1) * w + j + 1)];
            const bool e0 = v0 >= 0, e1 = v1 >= 0, e2 = v2 >= 0, e3 = v3 >= 0;
            // Only a square with all four cells has an internal diagonal: edge 2 of (v3,v2,v0) and
            // of (v0,v1,v3) is the shared v0-v3 edge.
            const uint32_t flags = e0 && e1 && e2 && e3 ? MeshFlags::FauxEdge2 : 0;
            bool made = false;
            if (e0 && e2 && e3) {
                addFace(v3, v2, v0, flags);
                made = true;
            }
            if (e0 && e1 && e3) {
                addFace(v0, v1, v3, flags);
                made = true;
            }
            // Three cells whose missing one is v0 or v3 cannot use the v0-v3 diagonal, so the
            // v1-v2 one is used. Example: v0 empty gives only (v1,v3,v2). Two or fewer cells give
            // nothing.
            if (!made) {
                if (e2 && e0 && e1)
                    addFace(v2, v0, v1, flags);
                if (e1 && e3 && e2)
                    addFace(v1, v3, v2, flags);
            }
        }
    }
    return 0;
}

int PlyImport::readCameras(int count)
{
    CameraRecord rec{};
    for (int k = 0; k < count; ++k) {
        if (!r.readRecord(&rec))
            return readError(false);
        // Each record overwrites the mesh camera, so the last one in the file is kept.
        setCamera(m.camera, rec);
    }
    return 0;
}

int PlyImport::readDiscarded(int count, void* record)
{
    // Records are parsed into the caller's record only to move past them.
    for (int k = 0; k < count; ++k)
        if (!r.readRecord(record))
            return readError(false);
    return 0;
}

} // namespace

std::string ply::textureNameFromComment(const std::string& comment, const std::string& fileName)
{
    // The base name runs from the last '/' or '\' onward; a trailing ".ply" in any case is
    // removed.
    const size_t slash = fileName.find_last_of("/\\");
    std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    if (base.size() >= 4 && equalNoCase(base, base.size() - 4, ".ply"))
        base.resize(base.size() - 4);

    // Skips "TextureFile" and the one character after it.
    const size_t skip = std::strlen("TextureFile") + 1;
    std::string kept;
    for (size_t k = skip; k < comment.size(); ++k) {
        const unsigned char ch = static_cast<unsigned char>(comment[k]);
        // Keeps only the characters 33 to 124, so blanks, control characters and bytes past '|'
        // are dropped: "TextureFile my tex.png" gives "mytex.png".
        if (ch >= 33 && ch <= 124)
            kept += char(ch);
    }
    std::string out;
    for (size_t k = 0; k < kept.size();) {
        // Example: "TextureFile <this>_tex.png" for "dir/Model.PLY" gives "Model_tex.png";
        // "<THIS>" matches as well.
        if (equalNoCase(kept, k, "<this>")) {
            out += base;
            k += 6;
        } else {
            out += kept[k++];
        }
    }
    return out;
}

int importPly(CMesh& mesh, const std::string& fileName, int* maskOut)
{
    return importPly(mesh, MeshSource::file(fileName), maskOut);
}

int importPly(CMesh& mesh, const MeshSource& source, int* maskOut)
{
    const std::string& fileName = source.name;
    int localMask = 0;
    // The mask is written through whether or not the caller passed one, so the code below need not
    // test for null.
    int& mask = maskOut ? *maskOut : localMask;
    mask = 0;
    mesh.clear();

    PlyReader r;
    if (r.open(source) != 0)
        return r.error();

    PlyImport imp(mesh, r);
    imp.inBlocks = r.format() == F_ASCII && source.threads > 1;
    // Every request is made before any element is read; the reader then fills only requested
    // properties.
    const bool camera = requestCamera(r);
    if (camera)
        mask |= Mask::IOM_CAMERA;

    const char* coords[] = {"x", "y", "z"};
    // All three coordinates are required; a missing one ends the import with E_NO_VERTEX before
    // any record is read.
    for (int c = 0; c < 3; ++c)
        if (!requestFloat(r, "vertex", coords[c], offsetof(VertexRecord, p) + 4 * size_t(c)))
            return E_NO_VERTEX;
    mask |= Mask::IOM_VERTEXCOORD;

    enum
    {
        NoFaces,
        Faces,
        Strips,
        Grid
    } faceKind = NoFaces;
    for (const FaceAlternative& a : kFaceAlternatives) {
        if (request(r, listRequest("face", a.prop, a.countType, T_INT, offsetof(FaceRecord, size),
                                   a.indexType, T_INT, offsetof(FaceRecord, v), kMaxFaceIndices))) {
            faceKind = Faces;
            break;
        }
    }
    // Tristrips are tried only without a face list, and a range grid only without both.
    if (faceKind == NoFaces) {
        PropertyRequest strips =
            listRequest("tristrips", "vertex_indices", T_INT, T_INT, offsetof(StripRecord, size),
                        T_INT, T_INT, offsetof(StripRecord, v), 0);
        // Strip lists have no fixed maximum (0 in the request), so the reader allocates each list.
        strips.allocList = true;
        if (request(r, strips))
            faceKind = Strips;
        else if (request(r, listRequest("range_grid", "vertex_indices", T_UCHAR, T_INT,
                                        offsetof(GridRecord, size), T_INT, T_INT,
                                        offsetof(GridRecord, v), 255)))
            faceKind = Grid;
    }
    if (faceKind != NoFaces)
        mask |= Mask::IOM_FACEINDEX;

    // Edges are read (so that their bytes are passed) and dropped: the mesh
    // has no edges.
    const bool edge1 = request(r, scalarRequest("edge", "vertex1", T_INT, T_INT, 0));
    const bool edge2 = request(r, scalarRequest("edge", "vertex2", T_INT, T_INT, sizeof(int)));
    // IOM_EDGEINDEX needs both properties, but one of them is enough for the edge element to be
    // read and dropped below.
    if (edge1 && edge2)
        mask |= Mask::IOM_EDGEINDEX;

    if (request(r, scalarRequest("vertex", "flags", T_INT, T_INT, offsetof(VertexRecord, flags)))) {
        imp.hasFlags = true;
        mask |= Mask::IOM_VERTEXFLAGS;
    }

    const char* normals[] = {"nx", "ny", "nz"};
    // Float first, then double; the first type for which all three are accepted sets hasNormals.
    for (int type : {T_FLOAT, T_DOUBLE}) {
        bool all = true;
        for (int c = 0; c < 3 && all; ++c)
            all = request(r, scalarRequest("vertex", normals[c], type, T_FLOAT,
                                           offsetof(VertexRecord, n) + 4 * size_t(c)));
        if (all) {
            imp.hasNormals = true;
            mask |= Mask::IOM_VERTEXNORMAL;
            break;
        }
    }

    const char* colorSets[2][3] = {{"red", "green", "blue"},
                                   {"diffuse_red", "diffuse_green", "diffuse_blue"}};
    // Both colour name sets may be requested; each set needs its red property, and its green and
    // blue are requested without checking the result.
    for (const auto& set : colorSets) {
        if (!request(r,
                     scalarRequest("vertex", set[0], T_UCHAR, T_UCHAR, offsetof(VertexRecord, c))))
            continue;
        for (int c = 1; c < 3; ++c)
            request(r, scalarRequest("vertex", set[c], T_UCHAR, T_UCHAR,
                                     offsetof(VertexRecord, c) + size_t(c)));
        imp.hasColor = true;
    }
    if (request(r, scalarRequest("vertex", "intensity", T_FLOAT, T_FLOAT,
                                 offsetof(VertexRecord, intensity)))) {
        imp.hasColor = true;
        imp.colorFromIntensity = true;
    }
    if (imp.hasColor)
        mask |= Mask::IOM_VERTEXCOLOR;

    if (request(r, scalarRequest("face", "flags", T_INT, T_INT, offsetof(FaceRecord, flags)))) {
        imp.hasFaceFlags = true;
        mask |= Mask::IOM_FACEFLAGS;
    }
    if (request(r,
                listRequest("face", "texcoord", T_UCHAR, T_INT, offsetof(FaceRecord, texcoordCount),
                            T_FLOAT, T_FLOAT, offsetof(FaceRecord, texcoord), kMaxWedgeValues))) {
        imp.hasWedgeTex = true;
        mask |= Mask::IOM_WEDGETEXCOORD;
        // texnumber is requested only when texcoord was accepted.
        if (request(r, scalarRequest("face", "texnumber", T_INT, T_INT,
                                     offsetof(FaceRecord, texnumber)))) {
            imp.hasWedgeMulti = true;
            mask |= Mask::IOM_WEDGETEXMULTI;
        }
    }
    if (request(r, listRequest("face", "color", T_UCHAR, T_INT, offsetof(FaceRecord, colorCount),
                               T_FLOAT, T_FLOAT, offsetof(FaceRecord, color), kMaxWedgeValues))) {
        imp.hasWedgeColor = true;
        mask |= Mask::IOM_WEDGECOLOR;
    }

    // Requests name an element, and so apply to the first element of that
    // name; a second one is read and dropped like any unknown element.
    const int vertexElement = r.findElement("vertex");
    const int faceElement = r.findElement(faceKind == Faces    ? "face"
                                          : faceKind == Strips ? "tristrips"
                                                               : "range_grid");
    // Only binary files are checked; ASCII faces go through the line paths.
    if (faceKind == Faces && faceElement >= 0 && r.format() != F_ASCII) {
        const std::vector<PlyProperty>& props = r.elements()[size_t(faceElement)].props;
        // One list property with a 1-byte count and a 32-bit index type, as readBinaryTriangles
        // expects.
        const bool indexList = props.size() == 1 && props[0].isList &&
                               typeWidth(props[0].countType) == 1 &&
                               (props[0].storedType == T_INT || props[0].storedType == T_UINT);
        imp.binaryTriangles = indexList;
        imp.binaryUnsigned = indexList && props[0].storedType == T_UINT;
    }
    const int cameraElement = camera ? r.findElement("camera") : -1;
    const int edgeElement = edge1 || edge2 ? r.findElement("edge") : -1;

    // Emptied again right before the elements are read, so every reader starts from empty arrays.
    mesh.clear();
    int code = 0;
    // Elements are visited in file order, and the loop stops at the first element that returns a
    // nonzero code.
    for (int i = 0; i < r.elementCount() && code == 0; ++i) {
        const int count = r.recordCount(i);
        if (!r.selectElement(i)) {
            code = r.error();
            break;
        }
        if (i == vertexElement) {
            code = imp.readVertices(count);
        } else if (i == faceElement && faceKind == Faces && count > 0) {
            // A face element with no records is passed to skipRecords with a count of 0.
            code = imp.readFaces(count);
        } else if (i == faceElement && faceKind == Strips) {
            code = imp.readStrips(count);
        } else if (i == faceElement && faceKind == Grid) {
            code = imp.readGrid(count);
        } else if (i == cameraElement) {
            code = imp.readCameras(count);
        } else if (i == edgeElement) {
            EdgeRecord rec{};
            code = imp.readDiscarded(count, &rec);
        } else if (!r.skipRecords(count)) {
            // A bad cast while skipping is reported as a short file.
            code = r.error() == E_BADCAST ? E_SHORTFILE : r.error();
        }
    }
    // Set also when the import stopped with an error after splitting a polygon.
    if (imp.polygonal)
        mask |= Mask::IOM_POLYGONAL;

    // Texture names are taken from the comments only after a successful import.
    if (code == 0)
        for (const std::string& c : r.comments())
            if (c.compare(0, 11, "TextureFile") == 0)
                mesh.textures.push_back(textureNameFromComment(c, fileName));
    mesh.texturePaths = mesh.textures; // beside the PLY file
    // vn and fn exclude deleted elements and are set also after an error, counting what was read
    // before it.
    mesh.vn = int(mesh.vert.size()) - imp.deletedVertices;
    mesh.fn = int(mesh.face.size()) - imp.deletedFaces;
    return code;
}
