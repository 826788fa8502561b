// Dataset sources: whole reads of local files and http resources, over the
// io loader.
#include "mdatasource.h"

#include "core/tsanannotate.h"

#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <climits>
#include <memory>

namespace {

// A whole read as the dataset sources hand it out: a new[] buffer the
// receiver owns and its length, or null with 0.
char* handOut(io::Part& part, int* size)
{
    *size = 0;
    if (!part.ok() || part.range.size > uint64_t(INT_MAX))
        return nullptr;
    *size = int(part.range.size);
    return part.data.release();
}

} // namespace

QString MFileSource::basePath()
{
    const QFileInfo info(_source);
    if (!info.exists())
        return QString();
    return info.canonicalPath();
}

bool MFileSource::exists()
{
    return QFileInfo(_source).isFile();
}

void MFileSource::load()
{
    io::Part part = io::Loader::shared().readOne(_source);
    int size = 0;
    char* buffer = handOut(part, &size);
    emit loaded(buffer, size);
}

char* MFileSource::loadBlocking(int* size)
{
    io::Part part = io::Loader::shared().readOne(_source);
    return handOut(part, size);
}

int trustCertificatesFromEnvironment()
{
    const QString list = qEnvironmentVariable("VISTREL_CA_CERTIFICATES");
    QList<QSslCertificate> certs;
    for (const QString& path : list.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QList<QSslCertificate> found = QSslCertificate::fromPath(path);
        if (found.isEmpty())
            qWarning("VISTREL_CA_CERTIFICATES: no certificate read from %s", qPrintable(path));
        certs += found;
    }
    if (certs.isEmpty())
        return 0;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(certs);
    QSslConfiguration::setDefaultConfiguration(conf);
    return int(certs.size());
}

MHttpSource::MHttpSource(const QString& url) : MDataSource(url) {}

MHttpSource::~MHttpSource()
{
    // A source dropped while its asynchronous read is in flight (the user
    // opened another dataset): the transfer is cancelled, and once detach()
    // returns no handler can post to this half-destroyed object. A part
    // already posted dies with the event, freeing its bytes.
    _ticket.detach();
}

QString MHttpSource::basePath()
{
    const qsizetype slash = _source.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : _source.left(slash);
}

bool MHttpSource::exists()
{
    return true;
}

void MHttpSource::load()
{
    io::Request request;
    request.location = _source;
    // The handlers run on the loader's thread; the signals belong to this
    // object's thread. The ticket, detached in the destructor, keeps `this`
    // alive for as long as a handler may run.
    _ticket = io::Loader::shared().submit(
        std::move(request),
        [this](int, io::Part part) {
            {
                QMutexLocker lock(&_arrivedLock);
                _arrived = std::make_unique<io::Part>(std::move(part));
            }
            vor::tsanRelease(this);
            QMetaObject::invokeMethod(this, "deliver", Qt::QueuedConnection);
        },
        [this](int64_t received, int64_t total) {
            QMetaObject::invokeMethod(this, "progress", Qt::QueuedConnection,
                                      Q_ARG(qint64, received), Q_ARG(qint64, total));
        });
}

void MHttpSource::deliver()
{
    vor::tsanAcquire(this);
    std::unique_ptr<io::Part> part;
    {
        QMutexLocker lock(&_arrivedLock);
        part = std::move(_arrived);
    }
    if (part)
        finishLoad(std::move(*part));
}

bool MHttpSource::reportFailure(const io::Part& part)
{
    // Nobody wants the bytes any more: not a failure to tell anyone about.
    if (part.failure == io::Failure::Cancelled)
        return false;
    QString failure;
    if (!part.ok())
        failure = part.reason;
    else if (part.range.size > uint64_t(INT_MAX))
        failure = tr("The reply is too large.");
    if (failure.isNull())
        return true;
    emit error(tr("Http connection error"),
               tr("Error while loading data from %1:\n%2").arg(_source, failure));
    return false;
}

void MHttpSource::finishLoad(io::Part part)
{
    if (!reportFailure(part))
        return;
    if (part.range.size == 0)
        emit error(tr("Http connection error"), tr("Unexpected empty reply from: %1").arg(_source));
    int size = 0;
    char* data = handOut(part, &size);
    emit loaded(data, size);
}

char* MHttpSource::loadBlocking(int* size)
{
    *size = 0;
    io::Part part = io::Loader::shared().readOne(_source, nullptr, cancelFlag);
    if (!reportFailure(part))
        return nullptr;
    if (part.range.size == 0)
        emit error(tr("Http connection error"), tr("Unexpected empty reply from: %1").arg(_source));
    // The bytes go to the caller, who owns them: no loaded() that a receiver
    // could also take ownership from.
    return handOut(part, size);
}
