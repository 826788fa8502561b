// Reading and checking the index of a vtn file, and reading single patches.
#include "vortan.h"

#include "core/tsanannotate.h"
#include "io/networksource.h"
#include "io/weburl.h"
#include "patchcodec.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vor {

namespace {

// Little-endian readers: the bytes 0x34, 0x12 give 0x1234 whatever the host order.
uint16_t u16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t u32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t u64(const uint8_t* p)
{
    return uint64_t(u32(p)) | (uint64_t(u32(p + 4)) << 32);
}
float f32(const uint8_t* p)
{
    // Reinterprets the 32 bits as a float through memcpy rather than a pointer cast.
    const uint32_t bits = u32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Messages longer than 255 characters are truncated by vsnprintf.
std::string format(const char* fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Reads 8 attributes of 2 bytes each (a type byte, then a count byte), 16 bytes in all. A type
// code above 8 is rejected with a message naming the attribute.
std::string readSignature(const uint8_t* p, const char* what, Signature& s)
{
    for (int i = 0; i < 8; ++i) {
        s.attributes[i].type = p[2 * i];
        s.attributes[i].count = p[2 * i + 1];
        if (s.attributes[i].type > 8)
            return format("%s attribute %d has the unknown type code %d", what, i,
                          s.attributes[i].type);
    }
    return {};
}

// The fixed types the program reads an attribute with: `size` bytes per
// element, present or (when `optional`) absent.
std::string checkAttribute(const Signature& s, int i, const char* what, const char* name,
                           uint32_t size, bool optional)
{
    const uint32_t have = s.elementSize(i);
    if (have == size || (optional && have == 0))
        return {};
    return format("%s attribute %d (%s) has %u bytes per element instead of %u", what, i, name,
                  have, size);
}

std::string parseHeader(const uint8_t* p, Header& h)
{
    // The vertex signature sits at bytes 4–19 and the face signature at bytes 20–35. Each check
    // runs only while no earlier one has failed, so the first error is the one returned.
    std::string e = readSignature(p + 4, "vertex", h.vertexSignature);
    if (e.empty())
        e = readSignature(p + 20, "face", h.faceSignature);
    if (e.empty())
        e = checkAttribute(h.vertexSignature, 0, "vertex", "position", 12, false);
    if (e.empty())
        e = checkAttribute(h.vertexSignature, 1, "vertex", "normal", 6, true);
    if (e.empty())
        e = checkAttribute(h.vertexSignature, 2, "vertex", "colour", 4, true);
    if (e.empty())
        e = checkAttribute(h.faceSignature, 0, "face", "triangle", 6, true);
    if (!e.empty())
        return e;
    h.compression = p[36];
    h.patchCount = u32(p + 40);
    h.dagSize = u32(p + 44);
    for (int i = 0; i < 4; ++i)
        h.sphere[i] = f32(p + 64 + 4 * i);
    h.patchTableOffset = u64(p + 80);
    h.dagOffset = u64(p + 88);
    // Every range is read in one piece of at most 2^32 - 1 bytes.
    if (uint64_t(h.patchCount) * PatchEntry::kSize > UINT32_MAX)
        return format("patchCount %u is too large", h.patchCount);
    // At least 8 bytes are needed, so that parseDag can read its node and link counts.
    if (h.dagSize < 8)
        return format("dagSize %u is smaller than the 8 bytes of the DAG counts", h.dagSize);
    return {};
}

// Each entry's position is read from byte 0, its size from byte 4, and its sphere from byte 12;
// bytes 8 to 11 are not read here.
void parsePatchTable(const uint8_t* p, uint32_t count, std::vector<PatchEntry>& out)
{
    out.resize(count);
    for (uint32_t i = 0; i < count; ++i, p += PatchEntry::kSize) {
        out[i].position = u32(p);
        out[i].size = u32(p + 4);
        for (int k = 0; k < 4; ++k)
            out[i].sphere[k] = f32(p + 12 + 4 * k);
    }
}

// True when the links followed by traversals (those of every node but the
// sink) form no cycle: Kahn's algorithm over those links.
bool acyclic(const Dag& dag)
{
    // The sink is the last node, index n - 1. Its links are skipped both when counting incoming
    // links and when following them. For example, nodes 0 → 1 → 0 with a sink 2 leave only node 2
    // ready, so done is 1 of 3 and a cycle is reported.
    const size_t n = dag.nodes.size();
    std::vector<uint32_t> incoming(n, 0);
    for (size_t v = 0; v + 1 < n; ++v)
        for (uint32_t l = dag.nodes[v].firstLink; l < dag.nodes[v].lastLink; ++l)
            ++incoming[dag.links[l].node];
    std::vector<uint32_t> ready;
    for (size_t v = 0; v < n; ++v)
        if (incoming[v] == 0)
            ready.push_back(uint32_t(v));
    size_t done = 0;
    while (!ready.empty()) {
        const uint32_t v = ready.back();
        ready.pop_back();
        ++done;
        if (v + 1 == n)
            continue;
        for (uint32_t l = dag.nodes[v].firstLink; l < dag.nodes[v].lastLink; ++l)
            if (--incoming[dag.links[l].node] == 0)
                ready.push_back(dag.links[l].node);
    }
    return done == n;
}

std::string parseDag(const uint8_t* p, uint32_t size, uint32_t patchCount, Dag& dag)
{
    const uint32_t n = u32(p);
    const uint32_t l = u32(p + 4);
    // Computed in 64 bits so that huge counts cannot wrap past the size check.
    const uint64_t need = 8 + uint64_t(n) * Node::kSize + uint64_t(l) * Link::kSize;
    // The counts in the block say what it holds; dagSize only says how much
    // to read, so bytes after the links (padding, or data of a later writer)
    // are ignored. Fewer bytes than the counts need is an error.
    if (need > size)
        return format("the DAG counts (%u nodes, %u links) need %llu bytes but dagSize is %u", n, l,
                      (unsigned long long)need, size);
    if (n == 0)
        return "the DAG has no nodes";
    dag.nodes.resize(n);
    dag.links.resize(l);
    const uint8_t* q = p + 8;
    for (uint32_t i = 0; i < n; ++i, q += Node::kSize) {
        Node& node = dag.nodes[i];
        for (int k = 0; k < 4; ++k)
            node.sphere[k] = f32(q + 4 * k);
        node.error = f32(q + 16);
        // Bytes 20 to 23 of each node are skipped. The link range checks below keep the loops in
        // acyclic inside links.
        node.firstLink = u32(q + 24);
        node.lastLink = u32(q + 28);
        if (node.firstLink > node.lastLink)
            return format("node %u has the reversed link range [%u, %u)", i, node.firstLink,
                          node.lastLink);
        if (node.lastLink > l)
            return format("node %u has the link range [%u, %u) beyond the %u links", i,
                          node.firstLink, node.lastLink, l);
    }
    for (uint32_t i = 0; i < l; ++i, q += Link::kSize) {
        Link& link = dag.links[i];
        link.node = u32(q);
        link.patch = u32(q + 4);
        // Each link must name an existing node and a patch present in the patch table.
        if (link.node >= n)
            return format("link %u leads to node %u of %u", i, link.node, n);
        if (link.patch >= patchCount)
            return format("link %u carries patch %u of %u", i, link.patch, patchCount);
    }
    if (!acyclic(dag))
        return "the DAG has a cycle";
    return {};
}

// Fills the pointers of a patch whose bytes `mem` (`stored` of them) hold
// the raw layout, after checking that they do.
std::string viewRaw(const Header& h, uint8_t* mem, uint32_t stored, Patch& patch)
{
    // Fewer than 4 bytes cannot hold the two counts.
    if (stored < 4)
        return format("patch %u stores %u bytes, fewer than its 4 bytes of counts", patch.index,
                      stored);
    const uint16_t nvert = u16(mem);
    const uint16_t nface = u16(mem + 2);
    const uint32_t need = rawPatchSize(h.vertexSignature, h.faceSignature, nvert, nface);
    if (need > stored)
        return format("patch %u has %u vertices and %u faces in %u bytes but stores %u",
                      patch.index, nvert, nface, need, stored);
    const Signature& v = h.vertexSignature;
    // Triangles start after the vertex block. Each triangle is three 16-bit indices (6 bytes, as
    // checked in parseHeader). An index equal to nvert or above is rejected: with 10 vertices,
    // index 10 fails.
    const uint8_t* triangles = mem + 4 + uint32_t(nvert) * v.size();
    if (h.faceSignature.has(0)) {
        for (uint32_t f = 0; f < nface; ++f)
            for (int k = 0; k < 3; ++k) {
                const uint16_t index = u16(triangles + 6 * f + 2 * k);
                if (index >= nvert)
                    return format("patch %u: triangle %u names vertex %u of %u", patch.index, f,
                                  index, nvert);
            }
    }
    patch.mem = mem;
    // The patch size is what the counts need, not what was stored, so trailing stored bytes are
    // ignored.
    patch.size = need;
    patch.nvert = nvert;
    patch.nface = nface;
    patch.positions = mem + 4;
    // Attributes are stored one array after another. With 100 vertices, positions occupy 1200
    // bytes from mem + 4, normals start at mem + 1204, and with normals present, colours start at
    // mem + 1804.
    patch.normals = v.has(1) ? mem + 4 + nvert * v.elementSize(0) : nullptr;
    patch.colours = v.has(2) ? mem + 4 + nvert * (v.elementSize(0) + v.elementSize(1)) : nullptr;
    patch.triangles = h.faceSignature.has(0) ? triangles : nullptr;
    return {};
}

} // namespace

void VortanLoader::run()
{
    // Runs on the loader thread. The release annotation pairs with the acquire that follows
    // loader->wait() in waitForIndex and in the destructor.
    vortan->loadIndex();
    tsanRelease(vortan);
}

Vortan::Vortan(NetworkSource* network) : _network(network) {}

// Waits for the loader first, so the index is not being written while tokens are freed. Bytes
// still held by tokens go back through dropPatch. The source is reset before the owned network,
// which it was given.
Vortan::~Vortan()
{
    if (loader) {
        loader->wait();
        tsanAcquire(this);
        loader.reset();
    }
    for (std::unique_ptr<VorToken>& token : tokens)
        if (token && token->mem)
            dropPatch(token.get());
    tokens.clear();
    source.reset();
    _ownNetwork.reset();
}

bool Vortan::open(const std::string& name, bool readOnly)
{
    if (source)
        return false;
    filename = name;
    if (isHttpUrl(QString::fromUtf8(name.c_str()))) {
        if (!_network) {
            _ownNetwork = std::make_unique<NetworkSource>();
            _network = _ownNetwork.get();
        }
        source = std::make_unique<HttpSource>(name, _network);
    } else {
        // Local reads go through the model's loader when there is one, so
        // that cancelling the chain's reads cancels them too.
        io::Loader* reader = _network ? &_network->loader() : nullptr;
        source = std::make_unique<FileSource>(name.rfind("file://", 0) == 0 ? name.substr(7) : name,
                                              reader);
    }
    if (!source->open(readOnly))
        return false;
    return start(readOnly);
}

bool Vortan::open(std::unique_ptr<DataSource> s, bool readOnly)
{
    if (source || !s)
        return false;
    filename = s->name;
    source = std::move(s);
    if (!source->open(readOnly))
        return false;
    return start(readOnly);
}

// A read-only open loads the index on a background thread, and open returns before the index is
// ready. Otherwise the index loads here. The result is true either way; an index error shows up
// through failed().
bool Vortan::start(bool readOnly)
{
    if (readOnly) {
        loader = std::make_unique<VortanLoader>(this);
        loader->start(QThread::InheritPriority);
    } else {
        loadIndex();
    }
    return true;
}

bool Vortan::waitForIndex()
{
    if (loader) {
        loader->wait();
        tsanAcquire(this);
    }
    return isLoaded();
}

void Vortan::fail(std::string reason)
{
    // Clears every index structure, so a failed model holds no partial index.
    header = Header();
    dag = Dag();
    patches.clear();
    fileOrder.clear();
    fileRank.clear();
    _error = std::move(reason);
    _failed.store(true, std::memory_order_release);
}

void Vortan::loadIndex()
{
    if (!source || isLoaded() || failed())
        return;
    uint32_t have = 0;
    std::unique_ptr<uint8_t[]> prefix(source->getPrefix(kPrefixBytes, &have));
    // The prefix is the first read of the file, up to kPrefixBytes; it must at least hold the
    // header.
    if (!prefix || have < Header::kSize)
        return fail("the 96-byte header could not be read");
    Header h;
    std::string e = parseHeader(prefix.get(), h);
    if (!e.empty())
        return fail(e);
    // A block of the index: from the first bytes when they hold it, else
    // read on its own.
    auto block = [&](uint64_t offset, uint32_t size, std::unique_ptr<uint8_t[]>& read) {
        // Written as size <= have - offset, with offset <= have checked first, so the test cannot
        // overflow. For example, with have 4096 and offset 1000, a size of 500 comes from the
        // prefix and a size of 4000 is read separately.
        if (offset <= have && size <= have - offset)
            return static_cast<const uint8_t*>(prefix.get() + offset);
        read.reset(source->get(offset, size));
        return static_cast<const uint8_t*>(read.get());
    };
    std::vector<PatchEntry> table;
    if (h.patchCount > 0) {
        const uint32_t bytes = h.patchCount * PatchEntry::kSize;
        std::unique_ptr<uint8_t[]> read;
        const uint8_t* p = block(h.patchTableOffset, bytes, read);
        if (!p)
            return fail(format("the patch table (%u bytes at %llu) could not be read", bytes,
                               (unsigned long long)h.patchTableOffset));
        parsePatchTable(p, h.patchCount, table);
    }
    Dag d;
    {
        std::unique_ptr<uint8_t[]> read;
        const uint8_t* p = block(h.dagOffset, h.dagSize, read);
        if (!p)
            return fail(format("the DAG (%u bytes at %llu) could not be read", h.dagSize,
                               (unsigned long long)h.dagOffset));
        e = parseDag(p, h.dagSize, h.patchCount, d);
        if (!e.empty())
            return fail(e);
    }
    // Sorts patch indices by file position (ties by index), and rank is the inverse. Positions
    // [300, 100, 200] give order [1, 2, 0] and rank [2, 0, 1].
    std::vector<uint32_t> order(table.size()), rank(table.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return table[a].position != table[b].position ? table[a].position < table[b].position
                                                      : a < b;
    });
    for (uint32_t k = 0; k < order.size(); ++k)
        rank[order[k]] = k;
    // The fields are published only after every check passes. loaded is then stored with release
    // ordering, so a reader that sees it true also sees them.
    header = h;
    patches = std::move(table);
    fileOrder = std::move(order);
    fileRank = std::move(rank);
    dag = std::move(d);
    _prefix = std::move(prefix);
    _prefixSize = have;
    loaded.store(true, std::memory_order_release);
}

// Tokens are created on first request and the vector grows to i + 1. Returns null before the index
// is loaded or for an index outside the table.
VorToken* Vortan::getToken(uint32_t i)
{
    if (!isLoaded() || i >= patches.size())
        return nullptr;
    if (tokens.size() <= i)
        tokens.resize(size_t(i) + 1);
    if (!tokens[i])
        tokens[i] = std::make_unique<VorToken>(this, i);
    return tokens[i].get();
}

Patch Vortan::loadPatch(uint32_t i)
{
    Patch patch;
    patch.index = i;
    Q_ASSERT_X(source, "Vortan::loadPatch", "source");
    if (!source || !isLoaded() || i >= patches.size()) {
        patch.error = format("patch %u is not in the index", i);
        return patch;
    }
    const PatchEntry& e = patches[i];
    // Bytes inside the first read are copied from the prefix instead of being read again. A size
    // of 0 leaves stored null and gives the read error below.
    uint8_t* stored = storedFromPrefix(i);
    const bool fromFirstRead = stored != nullptr;
    if (!stored && e.size > 0)
        stored = source->get(e.offset(), e.size);
    if (!stored) {
        patch.error = format("patch %u (%u bytes at %llu) could not be read", i, e.size,
                             (unsigned long long)e.offset());
        return patch;
    }
    patch = decodeStored(i, stored);
    // When prefix bytes fail to decode, the patch is marked as distrusted, so the next load reads
    // it from the source.
    if (!patch.ok() && fromFirstRead)
        distrustFirstRead(i);
    return patch;
}

bool Vortan::inFirstRead(uint32_t i) const
{
    if (!isLoaded() || i >= patches.size())
        return false;
    const PatchEntry& e = patches[i];
    // The range test is written so that it cannot overflow. Indices beyond the end of _distrusted
    // count as trusted.
    if (e.size == 0 || e.offset() > _prefixSize || e.size > _prefixSize - e.offset())
        return false;
    std::lock_guard<std::mutex> g(_distrustLock);
    return i >= _distrusted.size() || !_distrusted[i];
}

void Vortan::distrustFirstRead(uint32_t i)
{
    std::lock_guard<std::mutex> g(_distrustLock);
    if (_distrusted.size() <= i)
        _distrusted.resize(size_t(i) + 1, false);
    _distrusted[i] = true;
}

// Returns a new copy that the caller owns, or null when the patch is not wholly in a trusted
// prefix.
uint8_t* Vortan::storedFromPrefix(uint32_t i) const
{
    if (!inFirstRead(i))
        return nullptr;
    const PatchEntry& e = patches[i];
    uint8_t* mem = new uint8_t[e.size];
    std::memcpy(mem, _prefix.get() + e.offset(), e.size);
    return mem;
}

// Takes ownership of stored. It is deleted on the error and compressed paths, and on the raw path
// it becomes the patch memory.
Patch Vortan::decodeStored(uint32_t i, uint8_t* stored)
{
    Patch patch;
    patch.index = i;
    if (!stored || !isLoaded() || i >= patches.size()) {
        delete[] stored;
        patch.error = format("patch %u is not in the index", i);
        return patch;
    }
    const PatchEntry& e = patches[i];
    uint8_t* mem = stored;
    uint32_t size = e.size;
    if (header.compressed()) {
        std::unique_ptr<uint8_t[]> raw;
        size_t rawSize = 0;
        const bool decoded =
            decodePatch(stored, e.size, header.vertexSignature, header.faceSignature, raw, rawSize);
        delete[] stored;
        // A decoded size over UINT32_MAX is rejected because patch sizes are 32-bit.
        if (!decoded || !raw || rawSize > UINT32_MAX) {
            patch.error = format("patch %u: the compressed stream is malformed", i);
            return patch;
        }
        mem = raw.release();
        size = uint32_t(rawSize);
    }
    patch.error = viewRaw(header, mem, size, patch);
    if (!patch.error.empty()) {
        // The bytes are freed and the patch keeps only its index and the error.
        release(i, mem);
        patch = Patch{i, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, patch.error};
    }
    return patch;
}

void Vortan::release(uint32_t patch, uint8_t* mem)
{
    // Compressed patches own decoded memory, which is deleted with delete[]. Raw patch memory is
    // handed back to the source with its file range.
    if (header.compressed())
        delete[] mem;
    else
        source->drop(mem, patches[patch].offset(), patches[patch].size, false);
}

// The size returned is what the RAM level counts as freed.
uint32_t Vortan::dropPatch(VorToken* token)
{
    Q_ASSERT_X(token->mem, "Vortan::dropPatch", "token->mem");
    if (token->mem)
        release(token->patch, token->mem);
    token->mem = nullptr;
    return token->size;
}

void Vortan::freePatch(Patch& patch)
{
    if (patch.mem)
        release(patch.index, patch.mem);
    // Resets the patch to empty, keeping only its index.
    patch = Patch{patch.index, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, {}};
}

} // namespace vor
