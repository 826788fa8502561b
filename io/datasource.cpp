// Local, HTTP and in-memory byte-range sources.
#include "datasource.h"

#include "networksource.h"

#include <QMutexLocker>
#include <cstdio>
#include <cstring>

namespace vor {

bool DataSource::open(bool)
{
    return true;
}

FileSource::~FileSource()
{
    close();
}

bool FileSource::open(bool readOnly)
{
    QMutexLocker lock(&_lock);
    file.setFileName(QString::fromLatin1(name.c_str()));
    // ExistingOnly: opening for write-back must not create an empty file.
    if (file.open((readOnly ? QIODevice::ReadOnly : QIODevice::ReadWrite) |
                  QIODevice::ExistingOnly))
        return true;
    std::fprintf(stderr, "%s\n", file.errorString().toLatin1().constData());
    return false;
}

void FileSource::close()
{
    QMutexLocker lock(&_lock);
    file.close();
}

int64_t FileSource::size() const
{
    QMutexLocker lock(&_lock);
    return file.isOpen() ? int64_t(file.size()) : -1;
}

uint8_t* FileSource::get(uint64_t offset, uint32_t size)
{
    QMutexLocker lock(&_lock);
    if (!file.isOpen() || size == 0)
        return nullptr;
    // A range past the end is a damaged or truncated file: refuse it before
    // allocating, so a wild size in an index costs nothing.
    const uint64_t fileSize = uint64_t(file.size());
    if (offset > fileSize || size > fileSize - offset)
        return nullptr;
    if (!file.seek(qint64(offset)))
        return nullptr;
    std::unique_ptr<uint8_t[]> mem(new uint8_t[size]);
    if (file.read(reinterpret_cast<char*>(mem.get()), qint64(size)) != qint64(size))
        return nullptr;
    return mem.release();
}

void FileSource::drop(uint8_t* mem, uint64_t offset, uint32_t size, bool write_back)
{
    if (write_back && mem) {
        QMutexLocker lock(&_lock);
        Q_ASSERT_X(file.isWritable(), "FileSource::drop", "file.isWritable()");
        if (file.isWritable() && file.seek(qint64(offset))) {
            const qint64 s = file.write(reinterpret_cast<const char*>(mem), qint64(size));
            Q_ASSERT_X(s == qint64(size), "FileSource::drop", "s == size");
            (void)s;
        }
    }
    delete[] mem;
}

uint8_t* HttpSource::get(uint64_t offset, uint32_t size)
{
    Q_ASSERT_X(network, "HttpSource::get", "network");
    if (!network)
        return nullptr;
    return network->fetch(name, offset, size);
}

void HttpSource::drop(uint8_t* mem, uint64_t, uint32_t, bool write_back)
{
    Q_ASSERT_X(!write_back, "HttpSource::drop", "!write_back");
    (void)write_back;
    delete[] mem;
}

uint8_t* MemorySource::get(uint64_t offset, uint32_t size)
{
    const uint64_t total = uint64_t(_bytes.size());
    if (size == 0 || offset > total || size > total - offset)
        return nullptr;
    uint8_t* mem = new uint8_t[size];
    std::memcpy(mem, _bytes.constData() + offset, size);
    return mem;
}

void MemorySource::drop(uint8_t* mem, uint64_t, uint32_t, bool write_back)
{
    Q_ASSERT_X(!write_back, "MemorySource::drop", "!write_back");
    (void)write_back;
    delete[] mem;
}

} // namespace vor
