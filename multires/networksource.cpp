// Range requests over HTTP on a thread of their own.
#include "networksource.h"

#include <QCoreApplication>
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

// A transfer that stalls this long without any byte moving is given up, so
// that a dead server cannot hold a requesting thread for ever.
constexpr int kStallTimeoutMs = 60000;
// Bytes of an error page kept before the transfer is stopped.
constexpr uint64_t kErrorBodyLimit = 1 << 16;

void report(const QString& url, const QString& reason)
{
    qDebug().noquote() << QStringLiteral("Could not load data from: ") + url +
                              QStringLiteral("\n\"") + reason + QStringLiteral("\"");
}

} // namespace

NetworkSource::NetworkSource() : _home(QThread::currentThread())
{
    qRegisterMetaType<vor::DataRequest*>("vor::DataRequest*");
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
}

void NetworkSource::run()
{
    manager = new QNetworkAccessManager;
    manager->setAutoDeleteReplies(false);
    connect(manager, &QNetworkAccessManager::finished, this, &NetworkSource::replyReceived);
    exec();

    // Shutting down: abort what is left, then answer every request that was
    // posted before stopping was set but not handled yet (requestReceived
    // refuses them now), so that no requester waits for ever.
    abortReceived();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    delete manager;
    manager = nullptr;
    // Back to the creating thread, which deletes this object.
    moveToThread(_home);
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
        emit request(&r);
    }
    r.done.acquire();
    return r.data;
}

void NetworkSource::requestReceived(DataRequest* r)
{
    bool stopping;
    {
        QMutexLocker lock(&_postLock);
        stopping = _stopping;
    }
    // The last byte of the range must fit in 64 bits.
    if (stopping || !manager || r->offset > UINT64_MAX - r->size || r->size > uint64_t(INT32_MAX)) {
        r->data = nullptr;
        r->done.release();
        return;
    }
    QNetworkRequest q{QUrl(r->url)};
    q.setRawHeader(
        "Range",
        QStringLiteral("bytes=%1-%2").arg(r->offset).arg(r->offset + r->size - 1).toLatin1());
    // The bytes of the file, not of a compressed rendering of it: a range of
    // a content-encoded body would not be the range asked for.
    q.setRawHeader("Accept-Encoding", "identity");
    q.setTransferTimeout(kStallTimeoutMs);
    QNetworkReply* reply = manager->get(q);
    replies.insert(reply, InFlight{r, QString(), false});
    ++_inFlight;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { checkStatus(reply); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { checkLength(reply); });
}

void NetworkSource::stopReply(QNetworkReply* reply, const QString& reason)
{
    auto it = replies.find(reply);
    if (it == replies.end() || !it->failure.isEmpty() || it->aborted)
        return;
    it->failure = reason;
    reply->abort();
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
    if (failure.isEmpty() && !f.aborted && reply->error() != QNetworkReply::NoError)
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

    r->data = nullptr;
    if (!failure.isEmpty()) {
        report(url, failure);
    } else if (!f.aborted) {
        std::unique_ptr<uint8_t[]> mem(new uint8_t[r->size]);
        if (reply->read(reinterpret_cast<char*>(mem.get()), qint64(r->size)) == qint64(r->size))
            r->data = mem.release();
        else
            report(url, QStringLiteral("the body could not be read"));
    }
    r->done.release();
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
