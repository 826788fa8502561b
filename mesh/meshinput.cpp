// Mesh inputs from files or memory, and finding the files a mesh names in a
// folder.
#include "meshinput.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

bool MeshResolver::exists(const std::string& name)
{
    std::vector<char> bytes;
    // The base version learns whether the file exists by reading all of it into a scratch vector
    // and discarding it. Both resolvers here override this with a cheaper test.
    return read(name, bytes);
}

FolderResolver::FolderResolver(std::string folder) : _folder(std::move(folder))
{
    // The '/' is appended so that locate can join folder and name by plain concatenation. An empty
    // folder stays empty, leaving names as given.
    if (!_folder.empty() && _folder.back() != '/')
        _folder += '/';
}

std::string FolderResolver::folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // The trailing slash is kept, so "a/b/mesh.obj" gives "a/b/". A bare "mesh.obj" gives "".
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FolderResolver::locate(const std::string& name) const
{
    // An empty name gives an empty path, which isRegularFile rejects, so read and exists both fail
    // for it.
    if (name.empty())
        return std::string();
    // A leading '/' marks an absolute name, which is used unchanged. Any other name is joined to
    // the folder.
    return name[0] == '/' ? name : _folder + name;
}

namespace {

bool isRegularFile(const std::string& path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t openRegular(const std::string& path, FILE** file)
{
    *file = nullptr;
    // Checked before opening, since opening a FIFO would block.
    if (!isRegularFile(path))
        return 0;
    FILE* f = std::fopen(path.c_str(), "rb");
    struct stat st;
    // The type is checked again through the open descriptor, in case the path named something else
    // when stat ran. A negative size is refused before it is converted to unsigned.
    if (!f || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        if (f)
            std::fclose(f);
        return 0;
    }
    *file = f;
    // An empty file also returns 0. Callers tell it apart from a failure by *file being set.
    return uint64_t(st.st_size);
}

} // namespace

bool FolderResolver::exists(const std::string& name)
{
    return isRegularFile(locate(name));
}

bool FolderResolver::read(const std::string& name, std::vector<char>& bytes)
{
    bytes.clear();
    FILE* f = nullptr;
    const uint64_t size = openRegular(locate(name), &f);
    if (!f)
        return false;
    // A size that no vector can hold counts as a failed read. An empty file succeeds without
    // calling fread.
    bool ok = size <= bytes.max_size();
    if (ok) {
        bytes.resize(size_t(size));
        ok = size == 0 || std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    std::fclose(f);
    // A short read empties bytes, keeping the rule that a failed read leaves bytes empty.
    if (!ok)
        bytes.clear();
    return ok;
}

bool MemoryResolver::read(const std::string& name, std::vector<char>& bytes)
{
    const auto at = files.find(name);
    if (at == files.end()) {
        bytes.clear();
        return false;
    }
    // A fresh allocation of exactly the file's size, whatever the map holds.
    bytes.clear();
    bytes.shrink_to_fit();
    bytes.assign(at->second.begin(), at->second.end());
    return true;
}

MeshSource MeshSource::file(const std::string& path)
{
    MeshSource s;
    s.name = path;
    return s;
}

MeshSource MeshSource::memory(const char* data, size_t size, const std::string& name)
{
    MeshSource s;
    s.name = name;
    // A null pointer means "read the file": an empty buffer still needs one.
    static const char empty = 0;
    s.data = data ? data : &empty;
    s.size = data ? size : 0;
    return s;
}

ByteInput::ByteInput(const MeshSource& source) : _progress(source.progress)
{
    // Memory is read in place, so no file is opened.
    if (source.data) {
        _data = source.data;
        _size = source.size;
    } else {
        _size = openRegular(source.name, &_file);
        // This class does its own buffering (the callers read in big
        // chunks); a second copy through stdio's buffer would only cost time.
        if (_file)
            std::setvbuf(_file, nullptr, _IONBF, 0);
    }
    if (_progress && isOpen()) {
        // The clamps keep report from dividing by zero and keep pass below passes. For example,
        // passes 0 becomes 1, and pass 5 of 3 becomes 2.
        _passes = uint64_t(std::max(source.passes, 1));
        _pass = uint64_t(std::clamp(source.pass, 0, int(_passes) - 1));
        _progress->bytesTotal = _size;
    }
}

ByteInput::~ByteInput()
{
    if (_file)
        std::fclose(_file);
}

bool ByteInput::cancelled() const
{
    return _progress && _progress->cancel.load(std::memory_order_relaxed);
}

void ByteInput::report()
{
    if (_progress)
        _progress->bytesRead.store((_size * _pass + _pos) / _passes, std::memory_order_relaxed);
}

size_t ByteInput::read(void* out, size_t n)
{
    // Once cancelled, read returns 0, which callers take as the end of the input.
    if (!isOpen() || cancelled())
        return 0;
    // The request is clamped to the bytes left, so a memory copy never runs past the end.
    n = size_t(std::min<uint64_t>(n, left()));
    size_t got = 0;
    if (_data) {
        if (n > 0)
            std::memcpy(out, _data + _pos, n);
        got = n;
    } else {
        got = n > 0 ? std::fread(out, 1, n, _file) : 0;
    }
    // Only the bytes actually received advance the position, so a short fread keeps _pos in step
    // with the file.
    _pos += got;
    report();
    return got;
}

const char* ByteInput::take(size_t n)
{
    // File inputs get null here and must use read instead.
    if (!_data || cancelled() || n > left())
        return nullptr;
    const char* p = _data + _pos;
    _pos += n;
    report();
    return p;
}

bool ByteInput::seek(uint64_t position)
{
    if (!isOpen() || position > _size)
        return false;
    // For a file, the stream is moved too, so the next fread starts at the new position. A memory
    // input only sets _pos.
    if (_file && std::fseek(_file, long(position), SEEK_SET) != 0)
        return false;
    _pos = position;
    report();
    return true;
}
