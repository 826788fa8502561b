// Where an importer's bytes come from: a file named by a full path or a buffer
// in memory, the way to the files a mesh names (material libraries, textures)
// beside it, wherever it lives, and a shared progress and cancel record. No
// importer depends on the process's working directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Finds the files a mesh names. Names are given as the mesh writes them:
// relative to the mesh's own folder (or URL), or absolute. Implementations
// may be called from the importing thread only; they need not be thread-safe.
class MeshResolver
{
public:
    virtual ~MeshResolver() = default;
    // The full path or URL of name; empty when it cannot be placed.
    virtual std::string locate(const std::string& name) const = 0;
    // Reads the whole file into bytes. False, with bytes empty, when it
    // cannot be read (missing, not a regular file, a failed transfer).
    virtual bool read(const std::string& name, std::vector<char>& bytes) = 0;
    // Whether the file is there to read. The default reads it.
    virtual bool exists(const std::string& name);
};

// Names looked up in a folder of the file system. Only regular files count,
// so that a name such as /dev/zero or a pipe cannot make an import read
// forever or block.
class FolderResolver : public MeshResolver
{
public:
    // folder without or with a trailing '/'; empty: names are taken as given.
    explicit FolderResolver(std::string folder);
    // The folder of a file path ("" when it has none).
    static std::string folderOf(const std::string& path);

    std::string locate(const std::string& name) const override;
    bool read(const std::string& name, std::vector<char>& bytes) override;
    bool exists(const std::string& name) override;

private:
    std::string _folder; // empty or ending in '/'
};

// Files held in memory by name (exact match, after the importer joined
// folders): for meshes that arrive with their companions in one buffer
// (fuzzing, tests).
class MemoryResolver : public MeshResolver
{
public:
    std::map<std::string, std::vector<char>> files;

    std::string locate(const std::string& name) const override { return name; }
    bool read(const std::string& name, std::vector<char>& bytes) override;
    bool exists(const std::string& name) override { return files.count(name) != 0; }
};

// Progress of one import, written by the importing thread and read by any
// other (all members atomic). Setting cancel makes every later read of the
// import find no more bytes, so the importer stops soon with an error code
// that the caller, having cancelled, ignores.
struct ImportProgress
{
    std::atomic<uint64_t> bytesRead{0};  // of the mesh file, by the importer
    std::atomic<uint64_t> bytesTotal{0}; // its size, 0 while unknown
    std::atomic<bool> cancel{false};
};

// One mesh to import.
struct MeshSource
{
    // Full path or URL of the mesh. Its ending selects the importer; its last
    // component is the "<this>" of PLY texture names. Without data, the file
    // of this name is read.
    std::string name;
    // The mesh's bytes when not null; not copied, so they must outlive the
    // import.
    const char* data = nullptr;
    size_t size = 0;
    // Files the mesh names; null: a FolderResolver for the folder of name.
    MeshResolver* resolver = nullptr;
    // Optional: filled while reading, and polled for cancel.
    ImportProgress* progress = nullptr;
    // An importer that reads the input several times says so, so that the
    // progress runs once from 0 to the input's size: this read is pass
    // `pass` (from 0) of `passes`, and reports (pass * size + position) /
    // passes bytes read.
    int pass = 0;
    int passes = 1;
    // Threads a text importer (ASCII PLY, OBJ) may parse on: 2, or 1 for a
    // caller that keeps the second core for other work. The mesh, the code
    // and the progress are the same either way.
    int threads = 2;

    static MeshSource file(const std::string& path);
    static MeshSource memory(const char* data, size_t size, const std::string& name);
};

// Sequential reading of a MeshSource, for the importers. A file must be a
// regular file (its size bounds every count read from it); memory is read in
// place.
class ByteInput
{
public:
    explicit ByteInput(const MeshSource& source);
    ~ByteInput();
    ByteInput(const ByteInput&) = delete;
    ByteInput& operator=(const ByteInput&) = delete;

    bool isOpen() const { return _file || _data; }
    // Size of the whole input in bytes.
    uint64_t size() const { return _size; }
    // Bytes consumed so far.
    uint64_t position() const { return _pos; }
    uint64_t left() const { return _size - _pos; }
    // Copies up to n bytes to out and returns how many: fewer only at the
    // end, on a read error or once cancelled (then 0).
    size_t read(void* out, size_t n);
    // Moves to an absolute position within the input; false beyond its end
    // or on failure.
    bool seek(uint64_t position);
    // Memory inputs only (null otherwise): the next `n` bytes in place,
    // consumed; null when fewer are left or once cancelled.
    const char* take(size_t n);
    // Memory inputs only (null otherwise): the unread bytes in place, left()
    // of them; nothing is consumed.
    const char* peek() const { return _data ? _data + _pos : nullptr; }
    bool inMemory() const { return _data != nullptr; }
    bool cancelled() const;

private:
    void report();

    FILE* _file = nullptr;
    const char* _data = nullptr;
    uint64_t _size = 0;
    uint64_t _pos = 0;
    ImportProgress* _progress = nullptr;
    uint64_t _passes = 1, _pass = 0;
};
