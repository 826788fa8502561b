// Whole files and byte ranges of local files.
#include "localfile.h"

#include "failure.h"

#include <QFile>

namespace io {

namespace {

Part failed(Fault fault, const QString& reason)
{
    Part p;
    p.failure = classify(fault);
    p.reason = reason;
    return p;
}

// Reads exactly size bytes at the file's position into a new block (one byte
// at least); null when fewer arrive.
std::unique_ptr<char[]> readExactly(QFile& file, uint64_t size)
{
    std::unique_ptr<char[]> buffer(new char[size > 0 ? size : 1]);
    uint64_t got = 0;
    while (got < size) {
        const qint64 n = file.read(buffer.get() + got, qint64(size - got));
        if (n <= 0)
            return nullptr;
        got += uint64_t(n);
    }
    return buffer;
}

Part readWhole(QFile& file)
{
    const qint64 stated = file.size();
    std::unique_ptr<char[]> data = stated >= 0 ? readExactly(file, uint64_t(stated)) : nullptr;
    // More bytes than stated means the file changed under us (or states a
    // size it does not hold): either way not the file's content.
    char extra;
    if (!data || file.read(&extra, 1) > 0)
        return failed(Fault::LocalShortRead,
                      QStringLiteral("%1 does not hold the %2 bytes it states")
                          .arg(file.fileName())
                          .arg(stated));
    Part p;
    p.range = {0, uint64_t(stated)};
    p.data = std::move(data);
    return p;
}

Part readRange(QFile& file, Range r, bool mayEndEarly)
{
    const uint64_t size = uint64_t(file.size());
    if (mayEndEarly && r.offset < size && r.size > size - r.offset)
        r.size = size - r.offset;
    if (r.offset > size || r.size > size - r.offset)
        return failed(Fault::LocalOutOfRange,
                      QStringLiteral("bytes %1-%2 are outside %3 (%4 bytes)")
                          .arg(r.offset)
                          .arg(r.offset + r.size - 1)
                          .arg(file.fileName())
                          .arg(size));
    std::unique_ptr<char[]> data =
        file.seek(qint64(r.offset)) ? readExactly(file, r.size) : nullptr;
    if (!data)
        return failed(Fault::LocalShortRead, QStringLiteral("bytes %1-%2 of %3 cannot be read")
                                                 .arg(r.offset)
                                                 .arg(r.offset + r.size - 1)
                                                 .arg(file.fileName()));
    Part p;
    p.range = r;
    p.data = std::move(data);
    return p;
}

} // namespace

Part readLocal(const QString& path, const Range* range, bool mayEndEarly)
{
    QFile file(path);
    Part p = !file.open(QIODevice::ReadOnly)
                 ? failed(Fault::LocalOpen, path + QStringLiteral(": ") + file.errorString())
             : range ? readRange(file, *range, mayEndEarly)
                     : readWhole(file);
    if (range && !p.ok())
        p.range = *range;
    return p;
}

QString localOpenError(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString() : file.errorString();
}

} // namespace io
