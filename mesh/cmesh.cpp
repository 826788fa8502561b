// Mesh record helpers.
#include "cmesh.h"

void CMesh::clear()
{
    vert.clear();
    face.clear();
    vn = fn = 0;
    textures.clear();
    texturePaths.clear();
    camera = TarnelCamera();
    color = {128, 128, 128, 255};
}

void CMesh::updateCounts()
{
    // Only elements without the Deleted flag are counted, so vn and fn can be less than
    // vert.size() and face.size().
    vn = 0;
    for (const CVertex& v : vert)
        vn += v.isDeleted() ? 0 : 1;
    fn = 0;
    for (const CFace& f : face)
        fn += f.isDeleted() ? 0 : 1;
}
