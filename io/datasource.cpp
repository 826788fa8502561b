// Local, HTTP and in-memory byte-range sources over the io loader.
#include "datasource.h"

#include "localfile.h"
#include "networksource.h"

#include <QFileInfo>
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
    QString failure;
    if (readOnly) {
        failure = io::localOpenError(path());
    } else {
        _writable.setFileName(path());
        // ExistingOnly: opening for write-back must not create an empty file.
        if (!_writable.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
            failure = _writable.errorString();
    }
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
    return _open ? int64_t(QFileInfo(path()).size()) : -1;
}

uint8_t* FileSource::get(uint64_t offset, uint32_t size)
{
    {
        QMutexLocker lock(&_lock);
        if (!_open || size == 0)
            return nullptr;
    }
    const io::Range range{offset, size};
    io::Part part = io::Loader::shared().readOne(path(), &range);
    return reinterpret_cast<uint8_t*>(part.data.release());
}

void FileSource::drop(uint8_t* mem, uint64_t offset, uint32_t size, bool write_back)
{
    if (write_back && mem) {
        QMutexLocker lock(&_lock);
        Q_ASSERT_X(_writable.isWritable(), "FileSource::drop", "file.isWritable()");
        if (_writable.isWritable() && _writable.seek(qint64(offset))) {
            const qint64 s = _writable.write(reinterpret_cast<const char*>(mem), qint64(size));
            Q_ASSERT_X(s == qint64(size), "FileSource::drop", "s == size");
            (void)s;
            // Later reads open the file afresh: they must see these bytes.
            _writable.flush();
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
