// Importer choice by file-name ending, and the message tables of every
// importer.
#include "meshimport.h"

#include <algorithm>
#include <cctype>

namespace {

// Each byte goes through unsigned char because std::tolower needs a value an unsigned char can
// hold (or EOF). For example, "Model.PLY" becomes "model.ply".
std::string lowered(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool endsWith(const std::string& s, const char* ending)
{
    const std::string e(ending);
    // This is a plain suffix test with no dot required. The size test comes first so that s.size()
    // - e.size() cannot wrap around for an ending longer than the name.
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

const char* plyMessage(int code)
{
    static const char* const table[] = {"No errors",
                                        "Can't open file",
                                        "Header not found",
                                        "Eof in header",
                                        "Format not found",
                                        "Syntax error on header",
                                        "Property without element",
                                        "Bad type name",
                                        "Element not found",
                                        "Property not found",
                                        "Bad type on addtoread",
                                        "Incompatible type",
                                        "Bad cast",
                                        "", // 13 has no message
                                        "No vertex field found",
                                        "No face field found",
                                        "Unespected eof",
                                        "Face with more than 3 vertices",
                                        "Bad vertex index in face",
                                        "Face with no 6 texture coordinates",
                                        "Number of color differ from vertices",
                                        "Bad vertex index in edge"};
    // The count comes from the array itself, so a new entry widens the accepted range with no
    // other change. Negative codes, and codes past the last entry, give "Unknown error".
    const int n = int(sizeof(table) / sizeof(table[0]));
    return code >= 0 && code < n ? table[code] : "Unknown error";
}

const char* stlMessage(int code)
{
    // STL has only three codes. Every other value falls to the default.
    switch (code) {
    case 0:
        return "No errors";
    case 1:
        return "Can't open file";
    case 2:
        return "Premature End of file";
    default:
        return "Unknown error";
    }
}

const char* offMessage(int code)
{
    static const char* const table[] = {
        "No errors",
        "Can't open file",
        "Invalid file",
        "Invalid file: OFF file should have in the first line the OFF keyword as a first token",
        "Unsupported format",
        "Face with more than 3 vertices",
        "File with high dimensional vertexes are not supported",
        "Error Degenerate Face with less than 3 vertices"};
    const int n = int(sizeof(table) / sizeof(table[0]));
    // This works like plyMessage: the index is the code itself, bounded by the array's length.
    return code >= 0 && code < n ? table[code] : "Unknown error";
}

// OBJ codes are 2 * index for errors and 2 * index + 1 for warnings.
const char* objMessage(int code)
{
    static const char* const table[] = {
        "No errors",
        "Material library file wrong or not found, a default white material is used",
        ("Some materials definitions were not found, a default white material is used where no "
         "material was available"),
        "Texture file not found",
        "Identical index vertices found in the same face",
        "Can't open file",
        "Premature End of file",
        "File opening aborted",
        "No vertex field found",
        "No face field found",
        "Vertex statement with less than 3 coords",
        "Texture coords statement with less than 2 coords",
        "Vertex normal statement with less than 3 coords",
        "Face with less than 3 vertices",
        "Bad vertex index in face",
        "Bad texture coords index in face"};
    const int n = int(sizeof(table) / sizeof(table[0]));
    // An odd code and the even code below it share one entry. Code 3 gives index 1, the
    // material-library warning, and code 10 gives index 5, "Can't open file".
    const int index = code / 2;
    // The code >= 0 test matters because integer division truncates toward zero. Code -1 gives
    // index 0, which would otherwise read "No errors".
    return code >= 0 && index < n ? table[index] : "Unknown error";
}

const char* vmiMessage(int code)
{
    // VMI has four codes, from 0 to 3. Anything else is "Unknown error".
    switch (code) {
    case 0:
        return "No errors";
    case 1:
        return "The file has a incompatible vertex signature";
    case 2:
        return "The file has a incompatible Face signature";
    case 3:
        return "General failure of the file opening";
    default:
        return "Unknown error";
    }
}

} // namespace

namespace {

using Importer = int (*)(CMesh&, const MeshSource&, int*);
// Each entry ties a name ending to its importer and to the kind stored in the result.
// importerMessage uses that kind to pick the matching message table.
struct Candidate
{
    const char* ending;
    Importer importer;
    int kind;
};
// In the order of the test: the first ending that matches wins.
const Candidate candidates[] = {{"ply", importPly, ImporterPly},
                                {"stl", importStl, ImporterStl},
                                {"off", importOff, ImporterOff},
                                {"obj", importObj, ImporterObj},
                                {"vmi", importVmi, ImporterVmi}};

} // namespace

MeshImportResult importMesh(CMesh& mesh, const std::string& fileName)
{
    // MeshSource::file sets only the name, with no data and no resolver. The importer therefore
    // opens the file itself.
    return importMesh(mesh, MeshSource::file(fileName));
}

MeshImportResult importMesh(CMesh& mesh, const MeshSource& source)
{
    // The name is lowered once so that "MESH.OBJ" matches the ending "obj".
    const std::string name = lowered(source.name);
    MeshImportResult r;
    // Endings are tested in table order, and the first match picks the importer. The importer
    // fills r.mask through the pointer, and its return value becomes r.code.
    for (const Candidate& c : candidates) {
        if (endsWith(name, c.ending)) {
            r.kind = c.kind;
            r.code = c.importer(mesh, source, &r.mask);
            return r;
        }
    }
    // No importer ran, so the mesh is cleared here to keep the promise that it is emptied first.
    // Code 1 with kind still ImporterUnknown makes importerMessage answer "Unknown type".
    mesh.clear();
    r.code = 1;
    return r;
}

std::string meshEndings()
{
    std::string list;
    // The list is built from the same table importMesh tests, so the two cannot drift apart. The
    // separator is added only before the second and later endings.
    for (const Candidate& c : candidates)
        list += (list.empty() ? "" : ", ") + std::string(c.ending);
    return list;
}

std::string importerMessage(int kind, int code)
{
    // ImporterUnknown ignores the code, so an unmatched name always reads "Unknown type". Each
    // known kind goes to its own table.
    switch (kind) {
    case ImporterUnknown:
        return "Unknown type";
    case ImporterPly:
        return plyMessage(code);
    case ImporterStl:
        return stlMessage(code);
    case ImporterOff:
        return offMessage(code);
    case ImporterObj:
        return objMessage(code);
    case ImporterVmi:
        return vmiMessage(code);
    default:
        return "Unknown error";
    }
}

bool importSucceeded(int kind, int code)
{
    // OBJ warnings have odd codes and still leave a mesh. A negative code gives -1 from %, so it
    // counts as failure. For example, OBJ code 3 succeeds and code 10 fails.
    return code == 0 || (kind == ImporterObj && code % 2 == 1);
}
