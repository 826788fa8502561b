// OBJ import with MTL material libraries. The entry point importObj is
// declared in meshimport.h.
#pragma once

#include "meshimport.h"

// importObj(mesh, fileName, mask) reads the file in two passes: the first
// counts statements for the load mask, the second fills the mesh. Even codes
// stop the import, odd codes are warnings after which the mesh is complete
// (the first warning met is the one returned):
//   0 no errors; 3 a material library could not be read (missing, or a
//   Ka/Kd/Ks line with fewer than three values); 5 "usemtl" names an unknown
//   material; 7 a texture named by a library is not a file next to it (the resolver
//   does not find it); 9 a
//   triangle uses one vertex twice (it is kept); 10 cannot open; 16 no vertex
//   statement; 20 "v" with fewer than 3 coordinates; 22 "vt" with fewer than
//   2; 24 "vn" with other than 3; 26 "f" with fewer than 3 corners or "q"
//   with other than 4; 28 a vertex index 0 or outside the vertices read so far
//   (negative indices count back from the last one read); 30 a texture index
//   0 or outside the file's "vt" statements (negative ones count back from the
//   last "vt" of the file).
// On an error the mesh holds the vertices read before it and no faces.
//
// Mask: IOM_VERTEXCOORD always; IOM_FACEINDEX when the file has "f" or "q"
// statements; IOM_VERTEXCOLOR when a "v" line is 7 or more characters long;
// IOM_WEDGETEXCOORD with "vt" statements; IOM_VERTEXNORMAL when there are as
// many "vn" as "v" statements; IOM_POLYGONAL when a face of more than three
// corners was split.
//
// Reading rules beyond the statements themselves:
//  - Tokens are separated by spaces, tabs and CR (so CRLF files read the same);
//    a token starting with '#' ends the line.
//  - Material libraries and their textures are looked up relative to the
//    folder of the file that names them, through the source's resolver (by
//    default the model's folder on disk; a URL for a model fetched over the
//    network). "mtllib" takes the rest of its line as one name; when no such
//    file exists and the rest holds several words, each word is read as a
//    library.
//  - Polygons of up to four corners become fans (0, k, k+1); larger ones are
//    triangulated by the GLU tesselator, or by a fan when a corner position is
//    not finite or the tesselator reports an error. Triangle edges that are
//    not polygon edges are flagged internal (MeshFlags::FauxEdge0 << edge).
//  - Each corner's texture index is that of the material in use (-1 when the
//    material has no texture); corners without a "vt" index get (0, 0).
//  - A corner's normal index that does not name a "vn" statement is ignored.
