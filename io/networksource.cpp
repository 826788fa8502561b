// Range requests of the vtn models over the io loader.
#include "networksource.h"

#include <QDebug>
#include <cstring>

namespace vor {

NetworkSource::NetworkSource(int stallTimeoutMs) : _loader(stallTimeoutMs)
{
    // The direct connection runs cancelAll() on the emitting thread, so an abort reaches the
    // loader even while this object's own thread is blocked in fetch().
    connect(
        this, &NetworkSource::abortRequested, this, [this] { _loader.cancelAll(); },
        Qt::DirectConnection);
}

NetworkSource::~NetworkSource() = default;

uint8_t* NetworkSource::fetch(const std::string& url, uint64_t offset, uint64_t size)
{
    // On the loader thread, read() answers every range Cancelled at once instead of waiting for
    // its own reply.
    Q_ASSERT_X(!_loader.isLoaderThread(), "NetworkSource::fetch", "!_loader.isLoaderThread()");
    // Size 0 returns null before any request, since validRange() would refuse an empty range and
    // log a failure.
    if (size == 0)
        return nullptr;
    const io::Range range{offset, size};
    io::Part part = _loader.readOne(QString::fromStdString(url), &range);
    return take(url, std::move(part));
}

uint8_t* NetworkSource::fetchPrefix(const std::string& url, uint64_t size, uint32_t* got)
{
    Q_ASSERT_X(!_loader.isLoaderThread(), "NetworkSource::fetchPrefix",
               "!_loader.isLoaderThread()");
    *got = 0;
    if (size == 0)
        return nullptr;
    io::Request request;
    request.location = QString::fromStdString(url);
    request.ranges = {io::Range{0, size}};
    // A shorter resource then succeeds with fewer bytes.
    request.mayEndEarly = true;
    io::Part part = std::move(_loader.read(std::move(request)).front());
    // Read before take(), which moves the part away; e.g. a 300-byte file asked for 1024 gives n =
    // 300.
    const uint64_t n = part.ok() ? part.range.size : 0;
    uint8_t* mem = take(url, std::move(part));
    if (mem)
        *got = uint32_t(n);
    return mem;
}

uint8_t* NetworkSource::take(const std::string& url, io::Part part)
{
    // The caller now owns the new[] buffer.
    if (part.ok())
        return reinterpret_cast<uint8_t*>(part.data.release());
    // Cancellation comes from abortRequested or loader shutdown, so it is not logged.
    if (part.failure != io::Failure::Cancelled)
        qDebug().noquote() << QStringLiteral("Could not load data from: ") +
                                  QString::fromStdString(url) + QStringLiteral("\n\"") +
                                  part.reason + QStringLiteral("\"");
    return nullptr;
}

} // namespace vor
