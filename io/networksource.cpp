// Range requests over HTTP on a thread of their own.
#include "networksource.h"

#include "core/tsanannotate.h"

#include <QDebug>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>
#include <cstring>
#include <memory>

namespace vor {

namespace {

// Bytes of an error page kept before the transfer is stopped.
constexpr uint64_t kErrorBodyLimit = 1 << 16;

void report(const QString& url, const QString& reason)
{
    qDebug().noquote() << QStringLiteral("Could not load data from: ") + url +
                              QStringLiteral("\n\"") + reason + QStringLiteral("\"");
}

} // namespace

NetworkSource::NetworkSource(int stallTimeoutMs)
    : _home(QThread::currentThread()), _stallTimeoutMs(stallTimeoutMs)
{
    moveToThread(this);
    // Connected before the thread starts, so that no request or abort
    // emitted right after construction is lost; both are queued to the
    // network thread when emitted elsewhere.
    connect(this, &NetworkSource::request, this, &NetworkSource::requestReceived,
            Qt::QueuedConnection);
    connect(this, &NetworkSource::abortRequested, this, &NetworkSource::abortReceived);
    start(QThread::InheritPriority);
}

NetworkSource::~NetworkSource()
{
    {
        QMutexLocker lock(&_postLock);
        _stopping = true;
    }
    emit abortRequested();
    quit();
    wait();
    tsanAcquire(this);
}

void NetworkSource::run()
{
    manager = new QNetworkAccessManager;
    manager->setAutoDeleteReplies(false);
    connect(manager, &QNetworkAccessManager::finished, this, &NetworkSource::replyReceived);
    exec();

    // Shutting down (stopping is set): abort what is in flight, then answer
    // every request still queued.
    abortReceived();
    std::deque<DataRequest*> left;
    {
        QMutexLocker lock(&_postLock);
        left.swap(_queue);
    }
    for (DataRequest* r : left)
        finish(r, nullptr);
    delete manager;
    manager = nullptr;
    // Back to the creating thread, which deletes this object.
    moveToThread(_home);
    tsanRelease(this);
}

uint8_t* NetworkSource::fetch(const std::string& url, uint64_t offset, uint64_t size)
{
    Q_ASSERT_X(QThread::currentThread() != this, "NetworkSource::fetch",
               "QThread::currentThread() != this");
    if (size == 0 || QThread::currentThread() == this)
        return nullptr;
    DataRequest r;
    r.url = QString::fromLatin1(url.c_str());
    r.offset = offset;
    r.size = size;
    {
        QMutexLocker lock(&_postLock);
        if (_stopping)
            return nullptr;
        _queue.push_back(&r);
    }
    emit request();
    r.done.acquire();
    tsanAcquire(&r);
    return r.data;
}

void NetworkSource::finish(DataRequest* r, uint8_t* data)
{
    r->data = data;
    tsanRelease(r);
    r->done.release();
}

void NetworkSource::requestReceived()
{
    std::deque<DataRequest*> taken;
    {
        QMutexLocker lock(&_postLock);
        taken.swap(_queue);
    }
    for (DataRequest* r : taken)
        startTransfer(r);
}

void NetworkSource::startTransfer(DataRequest* r)
{
    // The last byte of the range must fit in 64 bits.
    if (!manager || r->offset > UINT64_MAX - r->size || r->size > uint64_t(INT32_MAX)) {
        finish(r, nullptr);
        return;
    }
    QNetworkRequest q{QUrl(r->url)};
    q.setRawHeader(
        "Range",
        QStringLiteral("bytes=%1-%2").arg(r->offset).arg(r->offset + r->size - 1).toLatin1());
    // The bytes of the file, not of a compressed rendering of it: a range of
    // a content-encoded body would not be the range asked for.
    q.setRawHeader("Accept-Encoding", "identity");
    q.setTransferTimeout(_stallTimeoutMs);
    QNetworkReply* reply = manager->get(q);
    replies.insert(reply, InFlight{r, QString(), false});
    ++_inFlight;
    // Connected by signature: a functor connection would allocate its slot
    // object here, and Qt may free it on its own HTTP thread, an order the
    // thread sanitizer cannot see.
    connect(reply, SIGNAL(metaDataChanged()), this, SLOT(replyMetaDataChanged()));
    connect(reply, SIGNAL(readyRead()), this, SLOT(replyReadyRead()));
}

void NetworkSource::stopReply(QNetworkReply* reply, const QString& reason)
{
    auto it = replies.find(reply);
    if (it == replies.end() || !it->failure.isEmpty() || it->aborted)
        return;
    it->failure = reason;
    reply->abort();
}

void NetworkSource::replyMetaDataChanged()
{
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()))
        checkStatus(reply);
}

void NetworkSource::replyReadyRead()
{
    if (auto* reply = qobject_cast<QNetworkReply*>(sender()))
        checkLength(reply);
}

// As soon as the headers are in: a success status other than 206 means the
// server ignored the range and is about to send something else (usually the
// whole file); stop it now. Error statuses are left to the reply's error.
void NetworkSource::checkStatus(QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    const int code = status.toInt();
    if (code >= 200 && code < 300 && code != 206)
        stopReply(reply, QStringLiteral("the server ignored the byte range (status %1)").arg(code));
}

// A body longer than the range is refused before it is buffered. An error
// reply keeps its body for Qt's error string, up to a bound.
void NetworkSource::checkLength(QNetworkReply* reply)
{
    auto it = replies.find(reply);
    if (it == replies.end())
        return;
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const uint64_t available = uint64_t(reply->bytesAvailable());
    if (code == 206 && available > it->request->size)
        stopReply(reply, QStringLiteral("the reply is longer than the %1 bytes asked for")
                             .arg(it->request->size));
    else if (code != 206 && available > kErrorBodyLimit)
        stopReply(reply, QStringLiteral("the server replied with status %1").arg(code));
}

void NetworkSource::replyReceived(QNetworkReply* reply)
{
    reply->deleteLater();
    auto it = replies.find(reply);
    if (it == replies.end())
        return;
    const InFlight f = *it;
    replies.erase(it);
    --_inFlight;
    DataRequest* r = f.request;
    const QString url = reply->url().toString();

    QString failure = f.failure;
    // A cancellation nobody asked for is the stall timeout giving up.
    if (failure.isEmpty() && !f.aborted && reply->error() == QNetworkReply::OperationCanceledError)
        failure = QStringLiteral("no data arrived for %1 ms").arg(_stallTimeoutMs);
    else if (failure.isEmpty() && !f.aborted && reply->error() != QNetworkReply::NoError)
        failure = reply->errorString();
    if (failure.isEmpty() && !f.aborted) {
        const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray range = reply->rawHeader("Content-Range");
        static const QRegularExpression pattern(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
        const QRegularExpressionMatch m = pattern.match(QString::fromLatin1(range).trimmed());
        const uint64_t last = r->offset + r->size - 1;
        if (code != 206)
            failure = QStringLiteral("the server ignored the byte range (status %1)").arg(code);
        else if (!m.hasMatch() || m.captured(1).toULongLong() != r->offset ||
                 m.captured(2).toULongLong() != last)
            failure = QStringLiteral("the server sent \"%1\" for bytes %2-%3")
                          .arg(QString::fromLatin1(range))
                          .arg(r->offset)
                          .arg(last);
        else if (uint64_t(reply->bytesAvailable()) != r->size)
            failure = QStringLiteral("the server sent %1 bytes instead of %2")
                          .arg(reply->bytesAvailable())
                          .arg(r->size);
    }

    uint8_t* data = nullptr;
    if (!failure.isEmpty()) {
        report(url, failure);
    } else if (!f.aborted) {
        std::unique_ptr<uint8_t[]> mem(new uint8_t[r->size]);
        if (reply->read(reinterpret_cast<char*>(mem.get()), qint64(r->size)) == qint64(r->size))
            data = mem.release();
        else
            report(url, QStringLiteral("the body could not be read"));
    }
    finish(r, data);
}

void NetworkSource::abortReceived()
{
    // abort() finishes the reply at once, which removes it from the map:
    // walk a copy of the keys.
    const QList<QNetworkReply*> inFlight = replies.keys();
    for (QNetworkReply* reply : inFlight) {
        auto it = replies.find(reply);
        if (it == replies.end())
            continue;
        it->aborted = true;
        reply->abort();
    }
}

} // namespace vor
