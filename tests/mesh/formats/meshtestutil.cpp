// Helpers shared by the mesh format tests.
#include "meshtestutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

TempDir::TempDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vistrel-meshio-XXXXXX";
    // mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the pattern rather than the std::string's own buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    // On success buf holds the name mkdtemp chose and created, so _dir names an existing, empty
    // folder.
    _dir = buf.data();
}

TempDir::~TempDir()
{
    // The error_code overload keeps remove_all from throwing out of the destructor; a failed
    // cleanup is silently ignored.
    std::error_code ec;
    std::filesystem::remove_all(_dir, ec);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const
{
    const std::string p = path(name);
    // trunc lets one name be rewritten with shorter contents, as forEachPrefix does for each
    // prefix it writes.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.close();
    // Checked only after close, so a failure while flushing the bytes is reported too, not just a
    // failed open.
    if (!out)
        throw std::runtime_error("cannot write " + p);
    return p;
}

void expectMeshSane(const CMesh& mesh)
{
    // Counts vertices not marked deleted, which must match the mesh's own vn.
    int live = 0;
    for (const CVertex& v : mesh.vert)
        live += v.isDeleted() ? 0 : 1;
    EXPECT_EQ(live, mesh.vn);
    live = 0;
    // Face corners are checked against the whole vertex array, deleted vertices included.
    const int n = int(mesh.vert.size());
    for (size_t i = 0; i < mesh.face.size(); ++i) {
        const CFace& f = mesh.face[i];
        live += f.isDeleted() ? 0 : 1;
        // The ASSERT returns from this function only, so faces after the first bad corner go
        // unchecked; callers notice through HasFatalFailure.
        for (int c = 0; c < 3; ++c)
            ASSERT_TRUE(f.v[c] >= 0 && f.v[c] < n) << "face " << i << " corner " << c;
    }
    EXPECT_EQ(live, mesh.fn);
}

void forEachPrefix(const TempDir& dir, const std::string& name, const std::string& bytes,
                   Importer importer, const std::function<void(size_t, int, const CMesh&)>& check)
{
    // len runs from 0 to the full size inclusive, so size + 1 imports are made, the empty file and
    // the whole input among them.
    for (size_t len = 0; len <= bytes.size(); ++len) {
        SCOPED_TRACE("prefix of " + std::to_string(len) + " bytes");
        const std::string file = dir.write(name, bytes.substr(0, len));
        CMesh mesh;
        int mask = 0;
        const int code = importer(mesh, file, &mask);
        expectMeshSane(mesh);
        check(len, code, mesh);
        // A fatal failure in expectMeshSane or in check ends the loop, so one fault is not
        // reported again for every longer prefix.
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

void putU32(std::string& out, uint32_t v)
{
    // Lowest byte first: 0x01020304 is appended as the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

void putU16(std::string& out, uint16_t v)
{
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
}

void putFloat(std::string& out, float v)
{
    uint32_t bits;
    // memcpy reinterprets the float's bits without breaking aliasing rules; the pattern is then
    // written like any 32-bit word.
    std::memcpy(&bits, &v, sizeof bits);
    putU32(out, bits);
}
