// A multiresolution model in a vtn file: the index (header, patch table and
// DAG) held in memory, and access to single patches and their cache tokens.
// The index is read once, checked completely, and trusted afterwards; a patch
// is checked each time it is read.
#pragma once

#include "cache/token.h"
#include "io/datasource.h"
#include "signature.h"

#include <QThread>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vor {

class NetworkSource;
class Vortan;

// The 96-byte file header, with the fields this program reads.
struct Header
{
    static constexpr uint32_t kSize = 96;

    Signature vertexSignature;
    Signature faceSignature;
    uint8_t compression = 0; // 2: every patch is compressed; anything else: raw
    uint32_t patchCount = 0;
    uint32_t dagSize = 0;
    float sphere[4] = {0, 0, 0, -1}; // centre, radius
    uint64_t patchTableOffset = 0;
    uint64_t dagOffset = 0;

    bool compressed() const { return compression == 2; }
};

// One entry of the patch table (36 bytes in the file).
struct PatchEntry
{
    static constexpr uint32_t kSize = 36;

    uint32_t position = 0; // in units of 256 bytes
    uint32_t size = 0;     // stored bytes
    float sphere[4] = {0, 0, 0, 0};

    uint64_t offset() const { return uint64_t(position) * 256; }
};

// A DAG node (32 bytes in the file); its outgoing links are
// [firstLink, lastLink) of the link array.
struct Node
{
    static constexpr uint32_t kSize = 32;

    float sphere[4] = {0, 0, 0, 0};
    float error = 0;
    uint32_t firstLink = 0;
    uint32_t lastLink = 0;
};

// A DAG link (8 bytes in the file): the target node and the patch drawn when
// the source node is expanded and the target is not.
struct Link
{
    static constexpr uint32_t kSize = 8;

    uint32_t node = 0;
    uint32_t patch = 0;
};

// Node 0 is the root, the last node the sink.
struct Dag
{
    std::vector<Node> nodes;
    std::vector<Link> links;
};

// Cache priority of a patch: later frames first, then larger errors. Tokens
// hold it in a std::atomic that the traversal writes while cache workers read
// it; aligned to its size, the pair is one lock-free 8-byte word on every
// compiler (at alignment 4, clang calls libatomic's __atomic_store instead).
struct alignas(8) VorPriority
{
    float error = 0;
    int32_t frame = 0;

    bool operator<(const VorPriority& o) const
    {
        return frame != o.frame ? frame < o.frame : error < o.error;
    }
};
static_assert(std::atomic<VorPriority>::is_always_lock_free,
              "a patch priority must fit one lock-free atomic word");

// The cache token of one patch.
class VorToken : public Token<VorPriority>
{
public:
    VorToken(Vortan* vortan, uint32_t patch) : vortan(vortan), patch(patch) {}

    Vortan* const vortan;
    const uint32_t patch;
    uint8_t* mem = nullptr; // the patch in the raw layout, none when not in RAM
    uint32_t size = 0;      // RAM bytes of the raw layout
    uint32_t vbo = 0;       // GL buffer names, 0 = none
    uint32_t ibo = 0;
    uint16_t nvert = 0;
    uint16_t nface = 0;
    // The patch cannot be had (it fails its checks, or the server refuses it
    // for good): it is never read again, and the view keeps its coarser
    // parent, as for a patch not loaded yet. Set by the RAM level.
    std::atomic<bool> bad{false};
};

// One patch read from the file: a view into its bytes in the raw layout. The
// attribute pointers are byte pointers because the layout does not align
// them (a face attribute may follow an odd vertex size): read them with
// memcpy or hand them to GL as they are.
struct Patch
{
    uint32_t index = 0;
    uint8_t* mem = nullptr; // none when the read failed
    uint32_t size = 0;      // RAM bytes of the raw layout
    uint16_t nvert = 0;
    uint16_t nface = 0;
    const uint8_t* positions = nullptr; // nvert x 3 floats
    const uint8_t* normals = nullptr;   // nvert x 3 int16, if present
    const uint8_t* colours = nullptr;   // nvert x 4 bytes RGBA, if present
    const uint8_t* triangles = nullptr; // nface x 3 uint16, if present
    std::string error;                  // why the read failed
    bool bad = false; // failed for good (corrupt, or refused): asking again gives the same

    bool ok() const { return mem != nullptr; }
};

// Reads the index of a Vortan on a thread of its own.
class VortanLoader : public QThread
{
public:
    explicit VortanLoader(Vortan* vortan) : vortan(vortan) {}
    Vortan* const vortan;

protected:
    void run() override;
};

class Vortan
{
public:
    // `network` carries the HTTP requests of this model (not owned; it must
    // outlive this object). Without one, a model opened from a URL creates
    // and owns its own network thread.
    explicit Vortan(NetworkSource* network = nullptr);
    // Waits for the loader, releases every patch still held by a token,
    // deletes the tokens, then the source.
    ~Vortan();
    Vortan(const Vortan&) = delete;
    Vortan& operator=(const Vortan&) = delete;

    // Chooses the source by the name's prefix (name in UTF-8): "http://" and
    // "https://" (any letter case) read the URL over HTTP, "file://" the
    // local path that follows, anything else the local path as given. Opens it; returns false when
    // that fails (the source writes why). Then with readOnly the index loads on a loader thread and
    // open returns at once; without, it loads before returning (and open still returns true: see
    // failed()). Main thread; once only.
    bool open(const std::string& name, bool readOnly);
    // As open(), with a source made by the caller (in-memory data).
    bool open(std::unique_ptr<DataSource> source, bool readOnly);

    // The first read of a file: the header, the patch table, the DAG and
    // (as the builder lays files out) the root patches in one go. Files
    // whose index lies elsewhere take more reads.
    static constexpr uint32_t kPrefixBytes = 384 * 1024;

    // Reads and checks header, patch table and DAG, from the file's first
    // kPrefixBytes and whatever the index needs beyond them. On success sets
    // `loaded` and keeps those first bytes, from which the patches inside
    // them are served without a read; on any fault sets failed() with the
    // reason in error(), and the index stays empty. Loader thread (or
    // open's thread).
    void loadIndex();
    // Waits for a loader started by open(readOnly = true); returns `loaded`.
    bool waitForIndex();
    bool isLoaded() const { return loaded.load(std::memory_order_acquire); }
    // True once the index load ended without an index; error() says why.
    bool failed() const { return _failed.load(std::memory_order_acquire); }
    std::string error() const { return failed() ? _error : std::string(); }

    // The token of patch i, created on first use (the array grows to i + 1).
    // Null when the index is not loaded or i is not a patch. Main thread.
    VorToken* getToken(uint32_t i);
    // Reads patch i (decoding it when the file is compressed) and checks it:
    // its range must be inside the file, its stored size must hold its raw
    // layout, its triangles must name its own vertices. On success the Patch
    // owns `mem`: store it in the token (which dropPatch releases) or free it
    // with freePatch. On failure `mem` is none and `error` says why. Any one
    // thread at a time per source (the RAM cache's worker).
    Patch loadPatch(uint32_t i);
    // The stored bytes of patch i when the first read of the file holds
    // them: a new[] copy; null otherwise (or before the index is in). Any
    // thread.
    uint8_t* storedFromPrefix(uint32_t i) const;
    // True when the file's first read holds patch i's stored bytes (and
    // they were not found bad).
    bool inFirstRead(uint32_t i) const;
    // Patch i's bytes from the first read did not decode: later reads of it
    // go to the source, which may hold it mended by then. Any thread.
    void distrustFirstRead(uint32_t i);
    // The second half of loadPatch: decodes (when the file is compressed)
    // and checks the stored bytes of patch i, `stored` (new[], exactly the
    // patch table's size), which it takes over. Any thread; several at once.
    Patch decodeStored(uint32_t i, uint8_t* stored);
    // Releases the patch bytes held by `token` and returns its `size`. The
    // token must hold them (assertion "token->mem").
    uint32_t dropPatch(VorToken* token);
    // Releases the bytes of a Patch that was not handed to a token.
    void freePatch(Patch& patch);

    // Read access after isLoaded(); written only by loadIndex.
    Header header;
    Dag dag;
    std::vector<PatchEntry> patches;
    // The patches by their offset in the file (ties by number), and each
    // patch's place in that order: what one transfer can carry together.
    std::vector<uint32_t> fileOrder;
    std::vector<uint32_t> fileRank;
    std::vector<std::unique_ptr<VorToken>> tokens;
    std::atomic<bool> loaded{false};
    std::string filename;
    std::unique_ptr<DataSource> source;
    std::unique_ptr<VortanLoader> loader;

private:
    bool start(bool readOnly);
    void fail(std::string reason);
    void release(uint32_t patch, uint8_t* mem);

    NetworkSource* _network;
    std::unique_ptr<NetworkSource> _ownNetwork;
    std::unique_ptr<uint8_t[]> _prefix; // the file's first bytes, after loadIndex
    uint32_t _prefixSize = 0;
    mutable std::mutex _distrustLock;
    std::vector<bool> _distrusted; // by patch, guarded by _distrustLock
    std::atomic<bool> _failed{false};
    std::string _error;
};

} // namespace vor
