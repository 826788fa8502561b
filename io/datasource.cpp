// Local, HTTP and in-memory byte-range sources over the io loader.
#include "datasource.h"

#include "localfile.h"
#include "networksource.h"

#include <QFileInfo>
#include <QMutexLocker>
#include <cstdio>
#include <cstring>

namespace vor {

// The base ignores the mode and always reports success.
bool DataSource::open(bool)
{
    return true;
}

// n is the smaller of want and a known size; an unknown size (negative) keeps want. With a size of
// 100 and want 4096, n is 100; with size -1 it is 4096; with size 0 nothing is read and *got stays
// 0.
uint8_t* DataSource::getPrefix(uint32_t want, uint32_t* got)
{
    const int64_t total = size();
    const uint32_t n = total >= 0 && uint64_t(total) < want ? uint32_t(total) : want;
    *got = 0;
    uint8_t* mem = n > 0 ? get(0, n) : nullptr;
    if (mem)
        *got = n;
    return mem;
}

// The fallback reads each range synchronously through get() and reports it by index, in order,
// before returning an empty ticket. The join and priority arguments have no effect here.
io::Ticket DataSource::getRanges(std::vector<io::Range> ranges, uint64_t, uint64_t, int,
                                 io::PartHandler onPart)
{
    for (size_t i = 0; i < ranges.size(); ++i) {
        io::Part part;
        part.range = ranges[i];
        // get() takes a 32-bit size, so a range above UINT32_MAX bytes fails permanently without a
        // read.
        uint8_t* mem = ranges[i].size <= UINT32_MAX
                           ? get(ranges[i].offset, uint32_t(ranges[i].size))
                           : nullptr;
        if (mem) {
            part.data.reset(reinterpret_cast<char*>(mem));
        } else {
            part.failure = io::Failure::Permanent;
            part.reason = QStringLiteral("the range could not be read");
        }
        onPart(int(i), std::move(part));
    }
    return {};
}

namespace {

io::Request rangeRequest(const QString& location, std::vector<io::Range> ranges, uint64_t joinGap,
                         uint64_t joinSpan, int priority)
{
    io::Request request;
    request.location = location;
    request.ranges = std::move(ranges);
    request.joinGap = joinGap;
    request.joinSpan = joinSpan;
    request.priority = priority;
    return request;
}

} // namespace

FileSource::~FileSource()
{
    close();
}

// A read-only open only checks that the file can be opened. A write open keeps _writable open for
// drop()'s write-back, and ExistingOnly makes a missing file fail.
bool FileSource::open(bool readOnly)
{
    QMutexLocker lock(&_lock);
    QString failure;
    if (readOnly) {
        failure = io::localOpenError(path());
    } else {
        _writable.setFileName(path());
        // ExistingOnly: opening for write-back must not create an empty file.
        if (!_writable.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
            failure = _writable.errorString();
    }
    // Only a null failure string counts as success.
    _open = failure.isNull();
    if (!_open)
        std::fprintf(stderr, "%s\n", failure.toLocal8Bit().constData());
    return _open;
}

void FileSource::close()
{
    QMutexLocker lock(&_lock);
    _writable.close();
    _open = false;
}

int64_t FileSource::size() const
{
    QMutexLocker lock(&_lock);
    // The size is asked of the file system on each call, so bytes written back show up. It is -1
    // while closed.
    return _open ? int64_t(QFileInfo(path()).size()) : -1;
}

uint8_t* FileSource::get(uint64_t offset, uint32_t size)
{
    {
        // The lock only covers the open check and is released before the read, so a slow read does
        // not block other callers of this source.
        QMutexLocker lock(&_lock);
        if (!_open || size == 0)
            return nullptr;
    }
    const io::Range range{offset, size};
    io::Part part = loader().readOne(path(), &range);
    // The caller takes ownership of the buffer and returns it through drop().
    return reinterpret_cast<uint8_t*>(part.data.release());
}

io::Ticket FileSource::getRanges(std::vector<io::Range> ranges, uint64_t joinGap, uint64_t joinSpan,
                                 int priority, io::PartHandler onPart)
{
    return loader().submit(rangeRequest(path(), std::move(ranges), joinGap, joinSpan, priority),
                           std::move(onPart));
}

void FileSource::drop(uint8_t* mem, uint64_t offset, uint32_t size, bool write_back)
{
    if (write_back && mem) {
        QMutexLocker lock(&_lock);
        Q_ASSERT_X(_writable.isWritable(), "FileSource::drop", "file.isWritable()");
        // If the file is not writable or the seek fails, nothing is written, but the buffer is
        // still freed below.
        if (_writable.isWritable() && _writable.seek(qint64(offset))) {
            const qint64 s = _writable.write(reinterpret_cast<const char*>(mem), qint64(size));
            Q_ASSERT_X(s == qint64(size), "FileSource::drop", "s == size");
            (void)s;
            // Later reads open the file afresh: they must see these bytes.
            _writable.flush();
        }
    }
    // Every buffer is freed here, with or without write-back; a null one is a no-op.
    delete[] mem;
}

uint8_t* HttpSource::get(uint64_t offset, uint32_t size)
{
    Q_ASSERT_X(network, "HttpSource::get", "network");
    // With no network, a build without asserts returns null and callers see a failed read.
    if (!network)
        return nullptr;
    return network->fetch(name, offset, size);
}

uint8_t* HttpSource::getPrefix(uint32_t size, uint32_t* got)
{
    Q_ASSERT_X(network, "HttpSource::getPrefix", "network");
    *got = 0;
    return network ? network->fetchPrefix(name, size, got) : nullptr;
}

io::Ticket HttpSource::getRanges(std::vector<io::Range> ranges, uint64_t joinGap, uint64_t joinSpan,
                                 int priority, io::PartHandler onPart)
{
    const QString url = QString::fromUtf8(name.c_str());
    // With no network the base fallback calls get() for each range. That returns null, so every
    // part fails permanently.
    if (!network) {
        return DataSource::getRanges(std::move(ranges), joinGap, joinSpan, priority,
                                     std::move(onPart));
    }
    return network->loader().submit(
        rangeRequest(url, std::move(ranges), joinGap, joinSpan, priority), std::move(onPart));
}

void HttpSource::drop(uint8_t* mem, uint64_t, uint32_t, bool write_back)
{
    // There is nothing to write back to; the buffer is only freed.
    Q_ASSERT_X(!write_back, "HttpSource::drop", "!write_back");
    (void)write_back;
    delete[] mem;
}

uint8_t* MemorySource::get(uint64_t offset, uint32_t size)
{
    const uint64_t total = uint64_t(_bytes.size());
    // Comparing size with total - offset avoids the overflow offset + size could cause. With 10
    // bytes, offset 8 and size 4 fail (4 > 2), and offset 10 with size 1 fails (1 > 0).
    if (size == 0 || offset > total || size > total - offset)
        return nullptr;
    // The caller gets its own copy, freed by drop(), independent of _bytes.
    uint8_t* mem = new uint8_t[size];
    std::memcpy(mem, _bytes.constData() + offset, size);
    return mem;
}

void MemorySource::drop(uint8_t* mem, uint64_t, uint32_t, bool write_back)
{
    // Memory bytes are never written back; the copy is only freed.
    Q_ASSERT_X(!write_back, "MemorySource::drop", "!write_back");
    (void)write_back;
    delete[] mem;
}

} // namespace vor
