// The PLY importer: fills a CMesh from a PLY file through the reading layer
// of plylib.h. The entry point, importPly(mesh, fileName, mask), is declared
// with the other importers in meshimport.h.
#pragma once

#include "meshimport.h"

#include <string>

namespace ply {

// Capacity of the fixed record a face is read into. A face record with more
// indices, or with more "texcoord" or "color" values, fails with code 18, as
// does one with fewer than 3 indices.
constexpr int kMaxFaceIndices = 512;
constexpr int kMaxWedgeValues = 32;

// The texture name a "TextureFile" comment gives for a PLY file: the text
// after the keyword and one more character, keeping only the characters
// 33-124 (no blanks, no line end), with each "<this>" (any case) replaced by
// the file's name without directories and without a final ".ply" (any case).
std::string textureNameFromComment(const std::string& comment, const std::string& plyFileName);

} // namespace ply

// importPly(mesh, fileName, mask) returns 0, or a PLY code (importerMessage
// kind 1):
//   1-7        the file cannot be opened or its header cannot be read
//   14         no float or double "x", "y", "z" in "vertex"
//   15         a "range_grid" without positive "num_cols"/"num_rows" comments,
//              with fewer cells than vertices, or with a record count other
//              than num_cols x num_rows
//   16         the data ends early, holds a value that is not a number, or
//              the header claims more records than the file can hold
//   17         a polygon in a file with per-corner colours or texture
//              coordinates
//   18         a face index outside the vertices read so far, a face record
//              with fewer than 3 or more than 512 indices or more than 32
//              "texcoord"/"color" values, a bad strip or grid index
//   19         a triangle whose "texcoord" list does not hold 6 values
// On an error the mesh keeps the complete records read before it: every face
// it holds refers to an existing vertex. *mask tells what the file provided.
