// VMI import: a binary image of a mesh record (header of component names,
// vertex and face records, camera, named attribute blocks). The plain entry
// point importVmi(mesh, fileName, mask) is declared in meshimport.h.
//
// Layout (all integers little-endian; a string is a 32-bit length and that
// many bytes; a count is a 32-bit unsigned integer):
//   header: label, face component count, the names; nine face optional-
//   component strings; label, face count; label, vertex component count, the
//   names; nine vertex optional-component strings; label, vertex count;
//   label, four attribute counts; a string containing "end_header".
//   body: the writer's vertex-array address (only with vertices), its
//   face-array address (only with faces), the camera (132 bytes, below),
//   vn, fn, a mark counter, the bounding box (6 floats), the mesh colour
//   (R, G, B, A), vertex records of 32 bytes, face records of 64 bytes.
//   attributes: three blocks (per vertex, per face, per mesh), each a label
//   and a count, then per attribute a label, the name, a label, the element
//   size and element size x (vertex count | face count | 1) bytes.
//
// The camera image, 132 bytes: the fields of TarnelCamera in declared order,
// each little-endian, 32 bits wide:
//   offset   0  FocalMm                float
//   offset   4  ViewportPx[2]          int32
//   offset  12  PixelSizeMm[2]         float
//   offset  20  CenterPx[2]            float
//   offset  28  distortionCenterPx[2]  float
//   offset  36  k[4]                   float
//   offset  52  cameraType             int32
//   offset  56  rotation[16]           float, row-major
//   offset 120  viewpoint[3]           float
// The load mask gets IOM_CAMERA when that camera is valid
// (TarnelCamera::isValid()); a writer without a camera stores zeros.
//
// vn and fn are recounted from the deleted flags of the records rather than
// taken from the body, so that they always match the arrays.
#pragma once

#include "meshimport.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int VmiCameraSize = 132;

// The camera image described above; decode reads exactly VmiCameraSize bytes.
void encodeVmiCamera(const TarnelCamera& camera, uint8_t out[VmiCameraSize]);
TarnelCamera decodeVmiCamera(const uint8_t in[VmiCameraSize]);

struct VmiAttribute
{
    std::string name;
    uint32_t elementSize = 0;
    // Sizes other than 1, 8, 16, 32, 64, 128, 256, 512, 1024, 2048 and
    // 1048576 bytes have no element type: the data is an opaque block.
    bool opaque = false;
    std::vector<uint8_t> data; // elementSize x element count bytes
};

struct VmiAttributes
{
    std::vector<VmiAttribute> perVertex, perFace, perMesh;
};

// As importVmi(mesh, fileName, mask), and when attributes is not null it
// receives the named attributes (otherwise their data is skipped, not read
// into memory). Returns 0; 1 when the vertex component names are not exactly
// "Color4b", "BitFlags", "Normal3f", "Coord3f"; 2 when the face component
// names are not exactly "WedgeTexCoord2f", "BitFlags", "Normal3f",
// "VertexRef"; 3 when the file cannot be opened, ends early, holds a count or
// string longer than the bytes left, lacks "end_header", names an attribute
// twice in one block, or has a face reference that does not lead to one of
// its vertices. On any failure the mesh and *attributes are left empty; *mask
// holds the header's bits for codes 1 and 2, 0 for code 3.
int importVmi(CMesh& mesh, const std::string& fileName, int* mask, VmiAttributes* attributes);
int importVmi(CMesh& mesh, const MeshSource& source, int* mask, VmiAttributes* attributes);
