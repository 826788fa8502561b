// Streaming test fixtures.
#include "vtnfixtures.h"

#include "mesh/meshimport.h"
#include "mesh/texturesample.h"
#include "multires/builder/vtnbuilder.h"

#include <QFile>

#include <cmath>
#include <random>

namespace vtnfixture {

// Vertices are stored row by row, k + 1 to a row, so vertex (i, j) has index j * (k + 1) + i; the
// same seed always gives the same colours. k must be positive, since x and y divide by it.
CMesh grid(int k, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    CMesh m;
    for (int j = 0; j <= k; ++j) {
        for (int i = 0; i <= k; ++i) {
            // For k = 2, i = 0, 1, 2 gives x = -1, 0, 1.
            const float x = -1 + 2.0f * i / k, y = -1 + 2.0f * j / k;
            CVertex v;
            v.p = {x, y, 0.3f * std::sin(3 * x) * std::cos(2 * y)};
            v.c = {uint8_t(byte(rng)), uint8_t(byte(rng)), uint8_t(byte(rng)), 255};
            m.vert.push_back(v);
        }
    }
    for (int j = 0; j < k; ++j) {
        for (int i = 0; i < k; ++i) {
            // a and b are the cell's lower corners and c and d the corners one row above; for k =
            // 2, cell (0, 0) gives a = 0, b = 1, c = 3, d = 4.
            const int a = j * (k + 1) + i, b = a + 1, c = a + k + 1, d = c + 1;
            CFace f;
            // Both triangles share the diagonal a–d and wind the same way, so the sheet faces +z.
            f.v = {a, b, d};
            m.face.push_back(f);
            f.v = {a, d, c};
            m.face.push_back(f);
        }
    }
    m.updateCounts();
    return m;
}

bool build(const CMesh& mesh, const std::string& path, unsigned patchFaces, bool compress,
           std::string& error)
{
    vtnbuild::Input input;
    if (!vtnbuild::fromMesh(mesh, false, true, input, error))
        return false;
    vtnbuild::Options options;
    options.patchFaces = patchFaces;
    options.compress = compress;
    vtnbuild::Report report;
    // The build's failure text comes back through report.error and is copied into error.
    if (!vtnbuild::buildVtn(input, options, path, report)) {
        error = report.error;
        return false;
    }
    return true;
}

bool buildFile(const std::string& meshPath, const std::string& path, unsigned patchFaces,
               bool bakeTextures, std::string& error)
{
    CMesh mesh;
    const MeshImportResult r = importMesh(mesh, meshPath);
    // An import failure stops before any building, with the message made from the result's kind
    // and code.
    if (!importSucceeded(r.kind, r.code)) {
        error = importerMessage(r.kind, r.code);
        return false;
    }
    std::vector<TexturePicture> pictures;
    if (bakeTextures) {
        FolderResolver beside(FolderResolver::folderOf(meshPath));
        std::vector<std::string> unreadable;
        pictures = vtnbuild::loadTexturePictures(mesh, beside, unreadable);
        // Any unreadable texture fails the whole build, and only the first one is named.
        if (!unreadable.empty()) {
            error = "texture not found: " + unreadable.front();
            return false;
        }
    }
    vtnbuild::Input input;
    // Colours are kept only when the import mask shows the file had vertex colours; pictures stays
    // empty when textures are not baked.
    if (!vtnbuild::fromMesh(mesh, false, r.mask & Mask::IOM_VERTEXCOLOR, &pictures, input, error))
        return false;
    vtnbuild::Options options;
    options.patchFaces = patchFaces;
    vtnbuild::Report report;
    if (!vtnbuild::buildVtn(input, options, path, report)) {
        error = report.error;
        return false;
    }
    return true;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads as an empty array, the same as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // True only if the file opened and every byte was written.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace vtnfixture
