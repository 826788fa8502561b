// Byte-range sources of a vtn file: a local file or an HTTP server. The
// model's loader thread and the RAM cache's worker read the index and single
// patches through them, one range at a time; the reading itself is done by
// the io loader (request.h).
#pragma once

#include "request.h"

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

namespace vor {

class NetworkSource;

// Buffers: get() returns a new block allocated with new[]; the caller owns it
// and gives it back with drop() or frees it with delete[].
// Names are UTF-8: a local path or URL outside ASCII is given as its UTF-8
// bytes (QString::toUtf8()) and decoded with QString::fromUtf8() where it is
// opened or sent.
class DataSource
{
public:
    explicit DataSource(std::string name) : name(std::move(name)) {}
    virtual ~DataSource() = default;
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;

    // Prepares the source. Returns false, after writing the reason to the
    // standard error stream, when it cannot be used. Default: true.
    virtual bool open(bool readOnly);
    virtual void close() {}
    // Reads `size` bytes at `offset`. Returns a new buffer of exactly `size`
    // bytes, or null on any failure (range outside the data, I/O or network
    // error, abort, size 0). Never allocates before the range is known to be
    // readable (local files) or before the bytes have arrived (HTTP).
    virtual uint8_t* get(uint64_t offset, uint32_t size) = 0;
    // Gives back a buffer from get() (null is accepted). With write_back the
    // bytes are first written to the range they came from; only a local file
    // opened for writing supports that, and write_back on anything else is a
    // programming error. The engine always passes false.
    virtual void drop(uint8_t* mem, uint64_t offset, uint32_t size, bool write_back) = 0;
    // Total size in bytes when the source knows it without a transfer
    // (local files), -1 otherwise.
    virtual int64_t size() const { return -1; }
    // Reads the first `size` bytes, or all of them when the data is
    // shorter: one transfer where the data's length is not known. Returns a
    // new buffer (as get()) and its length in *got, or null on failure.
    virtual uint8_t* getPrefix(uint32_t size, uint32_t* got);
    // Reads several ranges at once; each arrives on its own through onPart
    // (on a loader thread, see io::PartHandler; part.data is new[] memory),
    // ranges close together joined into one transfer as io::Request's
    // joinGap and joinSpan say; `priority` orders the transfers among those
    // waiting. Returns the ticket that cancels them. Default: get() of each
    // range in turn, on the calling thread, before returning (an invalid
    // ticket).
    virtual io::Ticket getRanges(std::vector<io::Range> ranges, uint64_t joinGap, uint64_t joinSpan,
                                 int priority, io::PartHandler onPart);

    const std::string name;
};

// A local file (path in UTF-8). Ranges are read through an io loader
// (`loader`, not owned, or the shared one); only write-back keeps a file
// handle here. Thread-safe.
class FileSource : public DataSource
{
public:
    explicit FileSource(std::string path, io::Loader* loader = nullptr)
        : DataSource(std::move(path)), _loader(loader)
    {
    }
    ~FileSource() override;

    // Checks that the file opens read-only (or read-write, keeping it open
    // for write-back); never creates it. On failure writes the file's error
    // string and a line end to stderr and returns false.
    bool open(bool readOnly) override;
    void close() override;
    // Null when the source is not open, the range does not lie wholly inside
    // the file, or the read comes up short.
    uint8_t* get(uint64_t offset, uint32_t size) override;
    void drop(uint8_t* mem, uint64_t offset, uint32_t size, bool write_back) override;
    // The file's size now, -1 when not open.
    int64_t size() const override;
    io::Ticket getRanges(std::vector<io::Range> ranges, uint64_t joinGap, uint64_t joinSpan,
                         int priority, io::PartHandler onPart) override;

private:
    QString path() const { return QString::fromUtf8(name.c_str()); }
    io::Loader& loader() const { return _loader ? *_loader : io::Loader::shared(); }

    io::Loader* const _loader;
    mutable QMutex _lock;
    bool _open = false;
    QFile _writable; // open only for write-back
};

// An HTTP or HTTPS URL (UTF-8); every get() is one range request carried by
// `network` (not owned, must outlive this source).
class HttpSource : public DataSource
{
public:
    HttpSource(std::string url, NetworkSource* network)
        : DataSource(std::move(url)), network(network)
    {
    }
    // Blocks until the range has arrived or failed. Must not be called on
    // the network thread.
    uint8_t* get(uint64_t offset, uint32_t size) override;
    void drop(uint8_t* mem, uint64_t offset, uint32_t size, bool write_back) override;
    uint8_t* getPrefix(uint32_t size, uint32_t* got) override;
    io::Ticket getRanges(std::vector<io::Range> ranges, uint64_t joinGap, uint64_t joinSpan,
                         int priority, io::PartHandler onPart) override;

    NetworkSource* const network;
};

// Bytes already in memory (tests, fuzzing, tools): get() copies ranges of
// `bytes`. Thread-safe: the bytes never change.
class MemorySource : public DataSource
{
public:
    MemorySource(std::string name, QByteArray bytes)
        : DataSource(std::move(name)), _bytes(std::move(bytes))
    {
    }
    uint8_t* get(uint64_t offset, uint32_t size) override;
    void drop(uint8_t* mem, uint64_t offset, uint32_t size, bool write_back) override;
    int64_t size() const override { return _bytes.size(); }

private:
    const QByteArray _bytes;
};

} // namespace vor
