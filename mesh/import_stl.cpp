// STL import: binary facets of 50 bytes, or the ASCII "facet ... endfacet"
// form, told apart by the header bytes and the file size.
#include "import_stl.h"

#include "hugepages.h"
#include "linereader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>

namespace {

enum StlCode
{
    StlOk = 0,
    StlCantOpen = 1,
    StlEarlyEnd = 2
};

constexpr uint64_t HeaderSize = 84; // 80 bytes of text, 32-bit facet count
constexpr uint64_t FacetSize = 50;  // normal, three corners, 16-bit attribute
constexpr size_t FacetsPerChunk = 8192;
// Below this many facets a second thread costs more than it saves.
constexpr uint64_t ParallelFacets = 1 << 16;

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

float leFloat(const unsigned char* p)
{
    const uint32_t bits = le32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Appends one face with three vertices of its own.
void addFacet(CMesh& mesh, const float corners[9])
{
    const int base = int(mesh.vert.size());
    for (int c = 0; c < 3; ++c) {
        CVertex v;
        v.p = {corners[3 * c], corners[3 * c + 1], corners[3 * c + 2]};
        mesh.vert.push_back(v);
    }
    CFace f;
    f.v = {base, base + 1, base + 2};
    mesh.face.push_back(f);
}

// The faces of `count` facets with three vertices each, in order.
void addFacetFaces(std::vector<CFace>& faces, size_t count)
{
    faces.reserve(count);
    preferHugePages(faces);
    for (size_t i = 0; i < count; ++i) {
        CFace& f = faces.emplace_back();
        const int first = 3 * int(i);
        f.v = {first, first + 1, first + 2};
    }
}

int readBinary(CMesh& mesh, ByteInput& in, uint32_t count)
{
    // Never trust the count beyond what the file holds: reserve and read
    // only the complete facets that are there.
    const uint64_t fileSize = in.size();
    const uint64_t present = fileSize >= HeaderSize ? (fileSize - HeaderSize) / FacetSize : 0;
    const uint64_t usable = std::min<uint64_t>({count, present, uint64_t(INT_MAX / 3)});
    if (!in.seek(HeaderSize))
        return StlEarlyEnd;
    // The faces do not depend on the file's bytes: they are made on another
    // core while this one reads the vertices, and cut back to the facets
    // read if the file ends early.
    std::vector<CFace> faces;
    std::thread faceMaker;
    const bool parallel = usable >= ParallelFacets;
    if (parallel)
        faceMaker = std::thread(addFacetFaces, std::ref(faces), size_t(usable));
    mesh.vert.reserve(size_t(usable) * 3);
    preferHugePages(mesh.vert);

    std::vector<unsigned char> chunk(
        size_t(std::min<uint64_t>(FacetsPerChunk, std::max<uint64_t>(usable, 1))) * FacetSize);
    uint64_t done = 0;
    while (done < usable) {
        const size_t want = std::min(chunk.size() / FacetSize, size_t(usable - done));
        const size_t got = in.read(chunk.data(), FacetSize * want) / FacetSize;
        for (size_t i = 0; i < got; ++i) {
            const unsigned char* facet = chunk.data() + i * FacetSize + 12; // skip the normal
            for (int c = 0; c < 3; ++c) {
                CVertex& v = mesh.vert.emplace_back();
                v.p = {leFloat(facet + 12 * c), leFloat(facet + 12 * c + 4),
                       leFloat(facet + 12 * c + 8)};
            }
        }
        done += got;
        if (got < want)
            break;
    }
    if (parallel) {
        faceMaker.join();
        faces.resize(size_t(done));
    } else {
        addFacetFaces(faces, size_t(done));
    }
    mesh.face = std::move(faces);
    return done == count ? StlOk : StlEarlyEnd;
}

// The ASCII form read as a stream of blank-separated words and numbers, the
// way a scanf("%s %s %f %f %f") loop sees it: a number may end inside a word,
// the rest of that word is then the next item.
class StlText
{
public:
    explicit StlText(LineReader& lines) : _lines(lines) {}

    // Skips blanks across lines; false at the end of the file.
    bool skipBlanks()
    {
        for (;;) {
            while (_pos < _line.size() && textscan::isBlank(_line[_pos]))
                ++_pos;
            if (_pos < _line.size())
                return true;
            if (!_lines.next(_line))
                return false;
            _pos = 0;
            ++_lineNumber;
        }
    }
    bool word()
    {
        if (!skipBlanks())
            return false;
        while (_pos < _line.size() && !textscan::isBlank(_line[_pos]))
            ++_pos;
        return true;
    }
    bool number(float& value)
    {
        if (!skipBlanks())
            return false;
        size_t end = _pos;
        while (end < _line.size() && !textscan::isBlank(_line[end]))
            ++end;
        double v = 0;
        const size_t used = textscan::parseFloatPrefix(_line.substr(_pos, end - _pos), v);
        if (used == 0)
            return false;
        _pos += used;
        value = float(v);
        return true;
    }
    size_t lineNumber() const { return _lineNumber; }
    // Drops what is left of the current line.
    void skipLine() { _pos = _line.size(); }
    // Goes back to the start of the current line.
    void restartLine() { _pos = 0; }
    bool numbers(float* values, int n)
    {
        for (int i = 0; i < n; ++i)
            if (!number(values[i]))
                return false;
        return true;
    }

private:
    LineReader& _lines;
    std::string_view _line;
    size_t _pos = 0;
    size_t _lineNumber = 0;
};

int readAscii(CMesh& mesh, LineReader& lines)
{
    std::string_view first;
    lines.next(first); // "solid <name>"
    StlText text(lines);
    float normal[3];
    float corners[9];
    for (;;) {
        if (!text.skipBlanks())
            break;
        const size_t startLine = text.lineNumber();
        if (!text.word() || !text.word())
            break;
        if (!text.numbers(normal, 3)) {
            // Not a facet start ("endsolid a", "solid b" between the solids of
            // one file, or other text): look again from the next line, so
            // that a line of any number of words cannot put the reading out
            // of step with the facets that follow. When the attempt already
            // ran into a later line, that line is tried from its start.
            if (text.lineNumber() == startLine)
                text.skipLine();
            else
                text.restartLine();
            continue;
        }
        text.word(); // "outer"
        text.word(); // "loop"
        for (int c = 0; c < 3; ++c) {
            if (!text.word() || !text.numbers(corners + 3 * c, 3))
                return StlEarlyEnd;
        }
        text.word(); // "endloop"
        text.word(); // "endfacet"
        // A facet is only kept when more text follows it: a file that stops
        // right after "endfacet" loses that facet.
        if (!text.skipBlanks())
            break;
        if (mesh.vert.size() > size_t(INT_MAX - 3))
            return StlEarlyEnd;
        addFacet(mesh, corners);
    }
    return StlOk;
}

int importStlFile(CMesh& mesh, const MeshSource& source)
{
    uint32_t count = 0;
    {
        ByteInput in(source);
        if (!in.isOpen())
            return StlCantOpen;
        // The facet count at offset 80 and the 128 bytes after it decide the
        // form: any byte with its high bit set, or a size that matches the
        // count exactly, means binary (a binary header may well be plain text).
        unsigned char probe[4 + 128];
        size_t probed = 0;
        if (in.seek(80))
            probed = in.read(probe, sizeof probe);
        bool binary = false;
        if (probed >= 4) {
            count = le32(probe);
            binary = in.size() == HeaderSize + FacetSize * uint64_t(count);
            for (size_t i = 4; i < probed && !binary; ++i)
                binary = probe[i] & 0x80;
        }
        if (binary)
            return readBinary(mesh, in, count);
    }
    LineReader lines(source);
    if (!lines.isOpen())
        return StlCantOpen;
    return readAscii(mesh, lines);
}

} // namespace

int importStl(CMesh& mesh, const std::string& fileName, int* mask)
{
    return importStl(mesh, MeshSource::file(fileName), mask);
}

int importStl(CMesh& mesh, const MeshSource& source, int* mask)
{
    mesh.clear();
    if (mask)
        *mask = Mask::IOM_VERTEXCOORD | Mask::IOM_FACEINDEX;
    const int code = importStlFile(mesh, source);
    mesh.updateCounts();
    return code;
}
