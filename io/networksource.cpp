// Range requests of the vtn models over the io loader.
#include "networksource.h"

#include <QDebug>
#include <cstring>

namespace vor {

NetworkSource::NetworkSource(int stallTimeoutMs) : _loader(stallTimeoutMs)
{
    connect(
        this, &NetworkSource::abortRequested, this, [this] { _loader.cancelAll(); },
        Qt::DirectConnection);
}

NetworkSource::~NetworkSource() = default;

uint8_t* NetworkSource::fetch(const std::string& url, uint64_t offset, uint64_t size)
{
    Q_ASSERT_X(!_loader.isLoaderThread(), "NetworkSource::fetch", "!_loader.isLoaderThread()");
    if (size == 0)
        return nullptr;
    const io::Range range{offset, size};
    io::Part part = _loader.readOne(QString::fromStdString(url), &range);
    if (part.ok())
        return reinterpret_cast<uint8_t*>(part.data.release());
    if (part.failure != io::Failure::Cancelled)
        qDebug().noquote() << QStringLiteral("Could not load data from: ") +
                                  QString::fromStdString(url) + QStringLiteral("\n\"") +
                                  part.reason + QStringLiteral("\"");
    return nullptr;
}

} // namespace vor
