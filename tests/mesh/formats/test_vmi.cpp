// VMI import: round trip of files the test writes, address conversion,
// component signatures, header and attribute failures, truncation.
#include "mesh/import_vmi.h"
#include "meshtestutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Vertex component names in the order the importer's vertex signature expects; swapping two of
// them returns code 1 although the same names are present, so order matters as well as membership.
const std::vector<std::string> kVertexNames = {"Color4b", "BitFlags", "Normal3f", "Coord3f"};
// Face component names in the order of the face signature; a mismatch here returns code 2, but
// only once the vertex list has passed, since a file with both lists wrong returns 1.
const std::vector<std::string> kFaceNames = {"WedgeTexCoord2f", "BitFlags", "Normal3f",
                                             "VertexRef"};
// The mask reported for a file whose component lists equal kVertexNames and kFaceNames. The
// failure cases tie single bits to names as they are read: dropping "Coord3f" clears 0x1, dropping
// "VertexRef" clears 0x40, an extra "Quality1f" sets 0x8 and an extra face "Color4b" sets 0x100.
constexpr int kSignatureMask = 0x4 | 0x2 | 0x10 | 0x1 | 0x1000 | 0x80 | 0x400 | 0x40;

// One named attribute as written into a block: the name, the per-element size, and raw bytes that
// carry no length of their own.
struct Attr
{
    std::string name;
    uint32_t size;
    // In every layout here its length is size times the element count of its block (vertices,
    // faces, or one for the mesh), e.g. 8 × 4 vertices = 32 bytes.
    std::string data;
};

// Everything a written file is made of, so that each test changes one part.
struct VmiLayout
{
    std::vector<std::string> faceNames = kFaceNames, vertexNames = kVertexNames;
    // Nine optional-component slots per list; "NONE" adds no mask bit, and
    // OptionalComponentsAddMaskBits replaces them with real names.
    std::vector<std::string> faceOptional = std::vector<std::string>(9, "NONE");
    std::vector<std::string> vertexOptional = std::vector<std::string>(9, "NONE");
    // Any other text here makes the import return code 3 with mask 0, as in the "no-end-header"
    // case.
    std::string end = "end_header";
    // The address the writer's vertex array is claimed to start at; face references are written
    // relative to it, and it is written to the file only when there is at least one vertex.
    uint32_t vertexBase = 0x08001000;
    uint32_t refOffset = 0; // added to every face reference (inside a record)
    std::vector<CVertex> vert;
    // Signed and 64-bit so that failure cases can write -1 or an index past the vertices and still
    // form an address.
    std::vector<std::array<int64_t, 3>> faceRefs; // vertex indices, may be wrong
    std::vector<CFace> face;                      // all but the references
    TarnelCamera camera;
    std::array<uint8_t, 4> color{10, 20, 30, 40};
    // Written after all face records in this order, each with its own label and count, although
    // the header has already stated all three counts.
    std::vector<Attr> perVertex, perFace, perMesh;
};

// Length-prefixed string: a 32-bit count from putU32, then the bytes with no terminator, so a
// label of n characters takes 4 + n bytes.
void putString(std::string& out, const std::string& s)
{
    putU32(out, uint32_t(s.size()));
    out += s;
}

// Produces the whole file from a layout: the labelled header ending in s.end, then the array
// addresses, camera image, counts, mark counter, six floats and mesh colour, then the fixed-size
// vertex and face records and finally the three attribute blocks. HugeCountsAreNotTrusted patches
// fixed offsets of this output, so the order of writes here is relied on.
std::string writeVmi(const VmiLayout& s)
{
    std::string o;
    putString(o, "FACE_TYPE");
    putU32(o, uint32_t(s.faceNames.size()));
    for (const std::string& n : s.faceNames)
        putString(o, n);
    // No count is written for these slots; every layout here holds exactly nine.
    for (const std::string& n : s.faceOptional)
        putString(o, n);
    putString(o, "SIZE_VECTOR_FACES");
    putU32(o, uint32_t(s.face.size()));
    putString(o, "VERTEX_TYPE");
    putU32(o, uint32_t(s.vertexNames.size()));
    for (const std::string& n : s.vertexNames)
        putString(o, n);
    for (const std::string& n : s.vertexOptional)
        putString(o, n);
    putString(o, "SIZE_VECTOR_VERTS");
    putU32(o, uint32_t(s.vert.size()));
    putString(o, "N_PER_VERTEX_ATTRIBUTES");
    // The total comes first, then the count of each block; the blocks at the end repeat their own
    // counts after their labels.
    putU32(o, uint32_t(s.perVertex.size() + s.perFace.size() + s.perMesh.size()));
    putU32(o, uint32_t(s.perVertex.size()));
    putU32(o, uint32_t(s.perFace.size()));
    putU32(o, uint32_t(s.perMesh.size()));
    putString(o, s.end);

    // An empty list leaves its address out, so EmptyMesh's file has neither; the face array
    // address is a constant.
    if (!s.vert.empty())
        putU32(o, s.vertexBase);
    if (!s.face.empty())
        putU32(o, 0x09002000);
    // The camera is stored as the fixed VmiCameraSize-byte image from encodeVmiCamera, the
    // encoding CameraImageLayout inspects.
    uint8_t cam[VmiCameraSize];
    encodeVmiCamera(s.camera, cam);
    o.append(reinterpret_cast<const char*>(cam), sizeof cam);
    // This counts deleted records too, four in the sample, while the imported mesh reports the
    // three live ones.
    putU32(o, uint32_t(s.vert.size())); // vn as a writer would store it
    putU32(o, uint32_t(s.face.size()));
    putU32(o, 77); // mark counter
    for (int i = 0; i < 6; ++i)
        putFloat(o, float(i));
    o.append(reinterpret_cast<const char*>(s.color.data()), 4);
    // Each vertex record is 3 position floats, 3 normal floats, 32-bit flags and 4 colour bytes:
    // 12 + 12 + 4 + 4 = 32 bytes, the stride used for face references below.
    for (const CVertex& v : s.vert) {
        for (float x : v.p)
            putFloat(o, x);
        for (float x : v.n)
            putFloat(o, x);
        putU32(o, v.flags);
        o.append(reinterpret_cast<const char*>(v.c.data()), 4);
    }
    for (size_t i = 0; i < s.face.size(); ++i) {
        const CFace& f = s.face[i];
        for (int64_t r : s.faceRefs[i])
            putU32(o, uint32_t(int64_t(s.vertexBase) + 32 * r + s.refOffset));
        // After the three references come the face normal, its flags and three wedges.
        for (float x : f.n)
            putFloat(o, x);
        putU32(o, f.flags);
        // Each wedge is two floats, a 16-bit texture index and 16 bits of padding, 12 bytes; a
        // negative index such as -1 is written as its 16-bit two's-complement pattern.
        for (const CWedgeTex& w : f.wt) {
            putFloat(o, w.u);
            putFloat(o, w.v);
            putU16(o, uint16_t(w.n));
            putU16(o, 0xbeef); // padding
        }
    }
    // Writes one attribute block: its label, the attribute count, then per attribute the
    // PER_ATTR_NAME tag and name, the PER_ATTR_SIZE tag and size, and the data bytes verbatim.
    const auto block = [&](const char* label, const std::vector<Attr>& attrs) {
        putString(o, label);
        putU32(o, uint32_t(attrs.size()));
        for (const Attr& a : attrs) {
            putString(o, "PER_ATTR_NAME");
            putString(o, a.name);
            putString(o, "PER_ATTR_SIZE");
            putU32(o, a.size);
            o += a.data;
        }
    };
    block("N_PER_VERTEX_ATTRIBUTES", s.perVertex);
    block("N_PER_FACE_ATTRIBUTES", s.perFace);
    block("N_PER_MESH_ATTRIBUTES", s.perMesh);
    return o;
}

// A camera with values set in every group of fields, so that a field dropped or moved by encoding
// or decoding changes a compared value.
TarnelCamera sampleCamera()
{
    TarnelCamera c;
    c.FocalMm = 35;
    c.ViewportPx = {640, 480};
    c.PixelSizeMm = {0.01f, 0.0125f};
    c.CenterPx = {320.5f, 240};
    c.distortionCenterPx = {1, 2};
    c.k = {0.1f, -0.2f, 0, 0.5f};
    c.cameraType = 0;
    // Rotation entries i/7, most of them not exact binary fractions, are later compared with exact
    // equality after the round trip.
    for (int i = 0; i < 16; ++i)
        c.rotation[i] = float(i) / 7;
    // The z value 1e6 is the one whose bytes CameraImageLayout checks at offset 128.
    c.viewpoint = {-1, 2.5f, 1e6f};
    return c;
}

// Four vertices and three faces with vertex 2 and face 1 flagged Deleted, so the importer's live
// counts are 3 and 2, plus two vertex attributes and one face and one mesh attribute.
VmiLayout sampleLayout()
{
    VmiLayout s;
    for (int i = 0; i < 4; ++i) {
        CVertex v;
        v.p = {float(i), float(-i), 0.5f * float(i)};
        v.n = {0, 0, float(i)};
        // Flags 0, 0x100, Deleted and 0x300, so vertex flags other than Deleted must be carried
        // through unchanged.
        v.flags = i == 2 ? MeshFlags::Deleted : uint32_t(0x100 * i);
        v.c = {uint8_t(i), uint8_t(10 * i), uint8_t(20 * i), 255};
        s.vert.push_back(v);
    }
    for (int i = 0; i < 3; ++i) {
        CFace f;
        f.n = {1, float(i), 0};
        // Face 1 combines Deleted with FauxEdge0 and the others carry FauxEdge2; RoundTrip expects
        // each value back exactly.
        f.flags = i == 1 ? MeshFlags::Deleted | MeshFlags::FauxEdge0 : MeshFlags::FauxEdge2;
        for (int k = 0; k < 3; ++k)
            f.wt[k] = {0.25f * float(k), 1 - 0.25f * float(k), int16_t(k - 1)};
        s.face.push_back(f);
        // References {0,1,3}, {1,2,3} and {2,3,3}: two faces point at the deleted vertex 2, and
        // the last repeats vertex 3.
        s.faceRefs.push_back({i, (i + 1) % 4, 3});
    }
    s.camera = sampleCamera();
    // Data lengths follow size × element count: 8 × 4 = 32 and 3 × 4 = 12 for the vertices, 8 × 3
    // = 24 for the faces, 16 × 1 for the mesh.
    s.perVertex = {{"quality", 8, std::string(32, 'q')}, {"odd", 3, std::string(12, 'o')}};
    s.perFace = {{"quality", 8, std::string(24, 'f')}};
    s.perMesh = {{"note", 16, "sixteen bytes!!!"}};
    return s;
}

TEST(VmiImport, RoundTrip)
{
    const VmiLayout s = sampleLayout();
    TempDir dir;
    CMesh mesh;
    VmiAttributes attrs;
    int mask = 0;
    ASSERT_EQ(0, importVmi(mesh, dir.write("m.vmi", writeVmi(s)), &mask, &attrs));
    // The camera bit is added because sampleCamera differs from a default camera; EmptyMesh, whose
    // camera is left as constructed, gets the signature bits alone.
    EXPECT_EQ(kSignatureMask | Mask::IOM_CAMERA, mask);
    expectMeshSane(mesh);
    ASSERT_EQ(s.vert.size(), mesh.vert.size());
    for (size_t i = 0; i < s.vert.size(); ++i) {
        EXPECT_EQ(s.vert[i].p, mesh.vert[i].p);
        EXPECT_EQ(s.vert[i].n, mesh.vert[i].n);
        EXPECT_EQ(s.vert[i].flags, mesh.vert[i].flags);
        EXPECT_EQ(s.vert[i].c, mesh.vert[i].c);
    }
    ASSERT_EQ(s.face.size(), mesh.face.size());
    for (size_t i = 0; i < s.face.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            // Addresses written by writeVmi come back as plain vertex indices.
            EXPECT_EQ(s.faceRefs[i][k], mesh.face[i].v[k]);
            EXPECT_EQ(s.face[i].wt[k].u, mesh.face[i].wt[k].u);
            EXPECT_EQ(s.face[i].wt[k].v, mesh.face[i].wt[k].v);
            EXPECT_EQ(s.face[i].wt[k].n, mesh.face[i].wt[k].n);
        }
        EXPECT_EQ(s.face[i].n, mesh.face[i].n);
        EXPECT_EQ(s.face[i].flags, mesh.face[i].flags);
    }
    EXPECT_EQ(3, mesh.vn); // deleted records are not counted
    EXPECT_EQ(2, mesh.fn);
    EXPECT_EQ(s.color, mesh.color);
    const TarnelCamera& c = mesh.camera;
    EXPECT_EQ(s.camera.FocalMm, c.FocalMm);
    EXPECT_EQ(s.camera.ViewportPx, c.ViewportPx);
    EXPECT_EQ(s.camera.PixelSizeMm, c.PixelSizeMm);
    EXPECT_EQ(s.camera.CenterPx, c.CenterPx);
    EXPECT_EQ(s.camera.distortionCenterPx, c.distortionCenterPx);
    EXPECT_EQ(s.camera.k, c.k);
    EXPECT_EQ(s.camera.cameraType, c.cameraType);
    EXPECT_EQ(s.camera.rotation, c.rotation);
    EXPECT_EQ(s.camera.viewpoint, c.viewpoint);

    ASSERT_EQ(2u, attrs.perVertex.size());
    EXPECT_EQ("quality", attrs.perVertex[0].name);
    EXPECT_EQ(8u, attrs.perVertex[0].elementSize);
    // The importer marks "quality" of size 8 as not opaque and "odd" of size 3 as opaque; the
    // bytes are kept either way, 12 of them for "odd".
    EXPECT_FALSE(attrs.perVertex[0].opaque);
    EXPECT_EQ(std::vector<uint8_t>(32, 'q'), attrs.perVertex[0].data);
    EXPECT_TRUE(attrs.perVertex[1].opaque);
    EXPECT_EQ(12u, attrs.perVertex[1].data.size());
    ASSERT_EQ(1u, attrs.perFace.size());
    EXPECT_EQ(24u, attrs.perFace[0].data.size());
    ASSERT_EQ(1u, attrs.perMesh.size());
    EXPECT_EQ("note", attrs.perMesh[0].name);
    EXPECT_EQ(std::string("sixteen bytes!!!"),
              std::string(attrs.perMesh[0].data.begin(), attrs.perMesh[0].data.end()));

    // The plain entry point gives the same mesh, skipping the attributes.
    CMesh plain;
    // Without the attribute pointer the blocks are still in the file, and the mesh must come out
    // the same.
    ASSERT_EQ(0, importVmi(plain, dir.path("m.vmi"), &mask));
    EXPECT_EQ(mesh.vn, plain.vn);
    EXPECT_EQ(mesh.face[2].v, plain.face[2].v);
}

TEST(VmiImport, CameraImageLayout)
{
    uint8_t image[VmiCameraSize];
    encodeVmiCamera(sampleCamera(), image);
    // FocalMm 35.0f at 0, ViewportPx 640 at 4, viewpoint z 1e6f at 128.
    EXPECT_EQ(0x00, image[0]);
    EXPECT_EQ(0x00, image[1]);
    EXPECT_EQ(0x0c, image[2]);
    EXPECT_EQ(0x42, image[3]);
    // 640 is 0x0280 and appears as 0x80 then 0x02, so the image stores integers least significant
    // byte first.
    EXPECT_EQ(0x80, image[4]);
    EXPECT_EQ(0x02, image[5]);
    EXPECT_EQ(0x24, image[128 + 1]);
    EXPECT_EQ(0x74, image[128 + 2]);
    EXPECT_EQ(0x49, image[128 + 3]);
    // Decoding must give back rotation and distortion exactly, not merely close values.
    const TarnelCamera back = decodeVmiCamera(image);
    EXPECT_EQ(sampleCamera().rotation, back.rotation);
    EXPECT_EQ(sampleCamera().k, back.k);
}

TEST(VmiImport, ReferencesAreAddressesIntoTheWritersArray)
{
    TempDir dir;
    VmiLayout s = sampleLayout();
    // The array ends past 2^32: differences are taken modulo 2^32; a
    // reference inside a record rounds down to that record.
    s.vertexBase = 0xffffffc0u;
    s.refOffset = 31;
    CMesh mesh;
    int mask = 0;
    ASSERT_EQ(0, importVmi(mesh, dir.write("a.vmi", writeVmi(s)), &mask));
    for (size_t i = 0; i < s.face.size(); ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(s.faceRefs[i][k], mesh.face[i].v[k]);
}

TEST(VmiImport, EmptyMesh)
{
    TempDir dir;
    // A default layout has no records and no attributes but keeps the default component names, so
    // the signature still matches.
    VmiLayout s;
    s.vertexBase = 0;
    CMesh mesh;
    int mask = 0;
    ASSERT_EQ(0, importVmi(mesh, dir.write("e.vmi", writeVmi(s)), &mask));
    EXPECT_EQ(kSignatureMask, mask); // a zero camera is not a camera
    EXPECT_TRUE(mesh.vert.empty());
    EXPECT_TRUE(mesh.face.empty());
    // The mesh colour is read even when there are no vertex or face records.
    EXPECT_EQ((std::array<uint8_t, 4>{10, 20, 30, 40}), mesh.color);
}

TEST(VmiImport, OptionalComponentsAddMaskBits)
{
    TempDir dir;
    VmiLayout s = sampleLayout();
    // The camera is reset so the expected mask below carries no camera bit.
    s.camera = TarnelCamera();
    // A name adds a bit only in its own slot: "x" in slot 5 adds nothing either.
    s.faceOptional = {"HAS_FACE_QUALITY_OCF",       "HAS_FACE_COLOR_OCF",
                      "HAS_FACE_NORMAL_OCF",        "HAS_FACE_MARK_OCF",
                      "HAS_FACE_WEDGETEXCOORD_OCF", "x",
                      "HAS_FACE_COLOR_OCF", // wrong position: no bit
                      "HAS_FACE_WEDGECOLOR_OCF",    "HAS_FACE_WEDGENORMAL_OCF"};
    // Empty strings fill the unused vertex slots and, like "NONE", add no bits.
    s.vertexOptional = {"HAS_VERTEX_QUALITY_OCF",
                        "HAS_VERTEX_COLOR_OCF",
                        "HAS_VERTEX_NORMAL_OCF",
                        "",
                        "HAS_VERTEX_TEXCOORD_OCF",
                        "",
                        "",
                        "",
                        "HAS_VERTEX_RADIUS_OCF"};
    CMesh mesh;
    int mask = 0;
    ASSERT_EQ(0, importVmi(mesh, dir.write("o.vmi", writeVmi(s)), &mask));
    EXPECT_EQ(kSignatureMask | 0x200 | 0x100 | 0x400 | 0x1000 | 0x800 | 0x4000 | 0x8 | 0x4 | 0x10 |
                  0x20 | 0x10000,
              mask);
}

TEST(VmiImport, Failures)
{
    struct FailCase
    {
        const char* name;
        VmiLayout layout;
        int code;
        int mask;
    };
    // Returns a copy of sampleLayout with one change applied, so each case differs from a valid
    // file in one respect.
    const auto with = [](auto change) {
        VmiLayout s = sampleLayout();
        change(s);
        return s;
    };
    // Code 1 means the vertex signature did not match and 2 the face signature; both leave the
    // mask with the bits of the names actually read. Every other failure returns 3 with a mask of
    // 0.
    std::vector<FailCase> cases = {
        {"vertex-order", with([](VmiLayout& s) { std::swap(s.vertexNames[0], s.vertexNames[1]); }),
         1, kSignatureMask},
        {"vertex-extra-name", with([](VmiLayout& s) { s.vertexNames.push_back("Quality1f"); }), 1,
         kSignatureMask | 0x8},
        {"vertex-missing-name", with([](VmiLayout& s) { s.vertexNames.pop_back(); }), 1,
         kSignatureMask & ~0x1},
        {"both-wrong-vertex-first", with([](VmiLayout& s) {
             s.vertexNames.pop_back();
             s.faceNames.pop_back();
         }),
         1, kSignatureMask & ~0x1 & ~0x40},
        {"face-order", with([](VmiLayout& s) { std::swap(s.faceNames[2], s.faceNames[3]); }), 2,
         kSignatureMask},
        {"face-extra-name", with([](VmiLayout& s) { s.faceNames.push_back("Color4b"); }), 2,
         kSignatureMask | 0x100},
        {"no-end-header", with([](VmiLayout& s) { s.end = "end_heder"; }), 3, 0},
        {"same-vertex-attribute-twice", with([](VmiLayout& s) {
             s.perVertex.push_back({"quality", 1, std::string(4, 'x')});
         }),
         3, 0},
        {"same-mesh-attribute-twice", with([](VmiLayout& s) {
             s.perMesh.push_back({"note", 1, "x"});
         }),
         3, 0},
        {"reference-past-the-vertices", with([](VmiLayout& s) { s.faceRefs[1][2] = 4; }), 3, 0},
        {"reference-before-the-vertices", with([](VmiLayout& s) { s.faceRefs[0][0] = -1; }), 3, 0},
        {"faces-without-vertices", with([](VmiLayout& s) {
             s.vert.clear();
             s.perVertex.clear();
         }),
         3, 0},
        {"attribute-longer-than-file", with([](VmiLayout& s) { s.perMesh[0].size = 0xffffffffu; }),
         3, 0},
    };
    TempDir dir;
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMesh mesh;
        VmiAttributes attrs;
        // Starting from -1 shows that the importer writes the mask on every failure, including 0
        // for code 3.
        int mask = -1;
        EXPECT_EQ(c.code, importVmi(mesh, dir.write("f.vmi", writeVmi(c.layout)), &mask, &attrs));
        EXPECT_EQ(c.mask, mask);
        // No partial records are handed on.
        EXPECT_TRUE(mesh.vert.empty());
        EXPECT_TRUE(mesh.face.empty());
        EXPECT_EQ(0, mesh.vn);
        // Attributes are dropped on failure too, even where the blocks themselves were well
        // formed.
        EXPECT_TRUE(attrs.perVertex.empty() && attrs.perFace.empty() && attrs.perMesh.empty());
    }
    // The same name in different blocks is fine.
    VmiLayout s = sampleLayout();
    // "quality" already names a vertex and a face attribute; adding it to the mesh block must
    // still succeed.
    s.perMesh.push_back({"quality", 1, "x"});
    CMesh mesh;
    int mask = 0;
    EXPECT_EQ(0, importVmi(mesh, dir.write("ok.vmi", writeVmi(s)), &mask));
    // A missing file returns 3, the same code as a malformed one.
    EXPECT_EQ(3, importVmi(mesh, dir.path("absent.vmi"), &mask));
}

// Counts and lengths the file cannot hold fail before anything is allocated
// for them (the sanitizer build would report a huge allocation).
TEST(VmiImport, HugeCountsAreNotTrusted)
{
    TempDir dir;
    const std::string good = writeVmi(sampleLayout());
    struct Patch
    {
        const char* name;
        size_t offset;
    };
    // Offsets in the header written by writeVmi: the face component count
    // follows the 4 + 9 byte label; the first name's length follows it.
    const std::vector<Patch> patches = {{"face-component-count", 13}, {"first-name-length", 17}};
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.name);
        std::string bytes = good;
        // Each patch sets a 32-bit length or count to 0xffffffff, far more than the file holds.
        for (int i = 0; i < 4; ++i)
            bytes[p.offset + size_t(i)] = char(0xff);
        CMesh mesh;
        int mask = 0;
        EXPECT_EQ(3, importVmi(mesh, dir.write("h.vmi", bytes), &mask));
    }
    // Record counts: patch the vertex count in the header.
    const std::string label = "SIZE_VECTOR_VERTS";
    // The count follows the label's bytes directly because putString adds no terminator.
    const size_t at = good.find(label) + label.size();
    // Besides counts near 2^31 and 2^32, 5 claims just one vertex more than the four written, and
    // it too must return 3.
    for (uint32_t count : {0x7fffffffu, 0x80000000u, 0xffffffffu, 5u}) {
        SCOPED_TRACE(count);
        std::string bytes = good;
        for (int i = 0; i < 4; ++i)
            bytes[at + size_t(i)] = char((count >> (8 * i)) & 0xff);
        CMesh mesh;
        int mask = 0;
        EXPECT_EQ(3, importVmi(mesh, dir.write("h.vmi", bytes), &mask));
    }
}

TEST(VmiImport, EveryPrefixFailsAndTrailingBytesDoNot)
{
    TempDir dir;
    const std::string bytes = writeVmi(sampleLayout());
    // forEachPrefix imports each truncated copy of the file through the first lambda and hands
    // length, code and mesh to the second.
    forEachPrefix(
        dir, "p.vmi", bytes,
        [](CMesh& m, const std::string& f, int* mask) { return importVmi(m, f, mask); },
        [&](size_t len, int code, const CMesh& mesh) {
            // Every shorter prefix returns 3 and leaves no live vertices; only the whole file
            // gives the 3 live vertices of sampleLayout.
            EXPECT_EQ(len == bytes.size() ? 0 : 3, code);
            EXPECT_EQ(len == bytes.size() ? 3 : 0, mesh.vn);
        });
    CMesh mesh;
    int mask = 0;
    // Bytes after the last attribute block are ignored.
    EXPECT_EQ(0, importVmi(mesh, dir.write("t.vmi", bytes + "trailing bytes"), &mask));
    EXPECT_EQ(3, mesh.vn);
}

} // namespace
