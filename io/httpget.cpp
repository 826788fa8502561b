// The http transfers of the io stack.
#include "httpget.h"

#include "failure.h"
#include "weburl.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace io {

namespace {

// Bytes of an error page kept before the transfer is stopped.
constexpr qint64 kErrorBodyLimit = 1 << 16;

int statusOf(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

Part failed(Failure failure, const QString& reason)
{
    Part p;
    p.failure = failure;
    p.reason = reason;
    return p;
}

// A success status other than 206 to a range request: the server sends the
// whole file instead of the range.
QString rangesNotServed(int code)
{
    return QStringLiteral("the server does not serve byte ranges (status %1)").arg(code);
}

} // namespace

HttpGet::HttpGet(QNetworkAccessManager* manager, const QString& location, const Range* range,
                 int stallTimeoutMs, Done onDone, Progress onProgress, bool mayEndEarly)
    : _whole(range == nullptr), _range(range ? *range : Range{}), _mayEndEarly(mayEndEarly),
      _stallTimeoutMs(stallTimeoutMs), _onDone(std::move(onDone)),
      _onProgress(std::move(onProgress))
{
    QNetworkRequest q(webUrl(location));
    if (!_whole) {
        q.setRawHeader("Range", QStringLiteral("bytes=%1-%2")
                                    .arg(_range.offset)
                                    .arg(_range.offset + _range.size - 1)
                                    .toLatin1());
        // The bytes of the file, not of a compressed rendering of it: a range
        // of a content-encoded body would not be the range asked for.
        q.setRawHeader("Accept-Encoding", "identity");
    }
    q.setTransferTimeout(stallTimeoutMs);
    // Over https, HTTP/2 where the server offers it: the requests in flight
    // to one server then share one connection.
    q.setAttribute(QNetworkRequest::Http2AllowedAttribute,
                   q.url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0);
    _reply = manager->get(q);
    // Connected by signature: a functor connection would allocate its slot
    // object here, and Qt may free it on its own HTTP thread, an order the
    // thread sanitizer cannot see.
    connect(_reply, SIGNAL(metaDataChanged()), this, SLOT(replyMetaDataChanged()));
    connect(_reply, SIGNAL(readyRead()), this, SLOT(replyReadyRead()));
    connect(_reply, SIGNAL(finished()), this, SLOT(replyFinished()));
    if (_whole && _onProgress)
        connect(_reply, SIGNAL(downloadProgress(qint64, qint64)), this,
                SLOT(replyProgress(qint64, qint64)));
}

HttpGet::~HttpGet()
{
    if (_reply) {
        _reply->disconnect(this);
        _reply->abort();
        _reply->deleteLater();
    }
}

void HttpGet::cancel()
{
    if (!_reply || _cancelled)
        return;
    _cancelled = true;
    _reply->abort();
}

void HttpGet::stop(const QString& reason)
{
    if (!_stopped.isEmpty() || _cancelled)
        return;
    _stopped = reason;
    _reply->abort();
}

// As soon as the headers are in: a success status other than 206 means the
// server ignored the range and is about to send something else (usually the
// whole file); stop it now. Error statuses are left to the reply's error.
void HttpGet::replyMetaDataChanged()
{
    _multiplexed = _reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    const int code = statusOf(_reply);
    if (!_whole && code >= 200 && code < 300 && code != 206)
        stop(rangesNotServed(code));
}

// A body longer than the range is refused before it is buffered. An error
// reply keeps its body for Qt's error string, up to a bound.
void HttpGet::replyReadyRead()
{
    if (_whole)
        return;
    const int code = statusOf(_reply);
    const qint64 available = _reply->bytesAvailable();
    if (code == 206 && uint64_t(available) > _range.size)
        stop(QStringLiteral("the reply is longer than the %1 bytes asked for").arg(_range.size));
    else if (code != 206 && available > kErrorBodyLimit)
        stop(QStringLiteral("the server replied with status %1").arg(code));
}

void HttpGet::replyFinished()
{
    _multiplexed = _reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    // Qt reports a stream the server refused to start (its GOAWAY named an
    // earlier last stream) as ContentReSendError, and a request still
    // waiting for a stream on that connection as ProtocolUnknownError
    // without any response; a GET has no body that could stop it being sent
    // again.
    const QNetworkReply::NetworkError error = _reply->error();
    _refused = !_cancelled && _stopped.isEmpty() &&
               (error == QNetworkReply::ContentReSendError ||
                (error == QNetworkReply::ProtocolUnknownError && statusOf(_reply) == 0));
    Part p = outcome();
    if (!_whole && !p.ok())
        p.range = _range;
    _reply->disconnect(this);
    _reply->deleteLater();
    _reply = nullptr;
    if (_onDone)
        _onDone(this, std::move(p));
}

void HttpGet::replyProgress(qint64 received, qint64 total)
{
    _onProgress(received, total);
}

Part HttpGet::outcome()
{
    if (_cancelled)
        return failed(Failure::Cancelled, QStringLiteral("cancelled"));
    if (!_stopped.isEmpty())
        return failed(classify(Fault::RangeNotCovered), _stopped);
    // A cancellation nobody asked for is the stall time-out giving up.
    if (_reply->error() == QNetworkReply::OperationCanceledError)
        return failed(classify(Fault::StalledTransfer),
                      QStringLiteral("no data arrived for %1 ms").arg(_stallTimeoutMs));
    if (_reply->error() != QNetworkReply::NoError) {
        const int code = statusOf(_reply);
        // The range lies past the end: the file is not the one whose index
        // named these bytes, or it has been cut short since.
        if (!_whole && code == 416)
            return failed(Failure::Permanent,
                          QStringLiteral("the file on the server is shorter than expected or has "
                                         "changed: bytes %1-%2 are not in it (%3)")
                              .arg(_range.offset)
                              .arg(_range.offset + _range.size - 1)
                              .arg(_reply->errorString()));
        Part p = failed(classifyHttp(_reply->error(), code), _reply->errorString());
        if (p.failure == Failure::Transient && _reply->hasRawHeader("Retry-After"))
            p.retryAfterMs = retryAfterMs(RetryPolicy(), _reply->rawHeader("Retry-After"),
                                          QDateTime::currentDateTimeUtc());
        return p;
    }
    if (!_whole)
        return rangeOutcome();
    const qint64 n = _reply->bytesAvailable();
    // Content-Length counts the bytes on the wire: with a content encoding
    // (Qt decompresses gzip) the body read is another length.
    const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = _reply->rawHeader("Content-Encoding").trimmed().toLower();
    const bool onWire = encoding.isEmpty() || encoding == "identity";
    if (onWire && length.isValid() && length.toLongLong() != n)
        return failed(Failure::Transient, QStringLiteral("the reply was cut short: %1 of %2 bytes")
                                              .arg(n)
                                              .arg(length.toLongLong()));
    Part p;
    p.data.reset(new char[size_t(n > 0 ? n : 1)]);
    if (n > 0 && _reply->read(p.data.get(), n) != n)
        return failed(Failure::Transient, QStringLiteral("the body could not be read"));
    p.range = {0, uint64_t(n)};
    return p;
}

Part HttpGet::rangeOutcome()
{
    const int code = statusOf(_reply);
    const QByteArray header = _reply->rawHeader("Content-Range");
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
    const QRegularExpressionMatch m = pattern.match(QString::fromLatin1(header).trimmed());
    const uint64_t last = _range.offset + _range.size - 1;
    const Failure notCovered = classify(Fault::RangeNotCovered);
    if (code != 206)
        return failed(notCovered, rangesNotServed(code));
    const uint64_t sentLast = m.hasMatch() ? m.captured(2).toULongLong() : 0;
    // A shorter reply is the resource's end only when the server says so.
    const bool endsEarly = _mayEndEarly && m.hasMatch() && sentLast < last &&
                           sentLast >= _range.offset && m.captured(3) != QLatin1String("*") &&
                           m.captured(3).toULongLong() == sentLast + 1;
    if (!m.hasMatch() || m.captured(1).toULongLong() != _range.offset ||
        (sentLast != last && !endsEarly))
        return failed(notCovered, QStringLiteral("the server sent \"%1\" for bytes %2-%3")
                                      .arg(QString::fromLatin1(header))
                                      .arg(_range.offset)
                                      .arg(last));
    const uint64_t size = sentLast - _range.offset + 1;
    // Fewer bytes than the Content-Range announced: the reply was cut short
    // on the way, and asking again may well give them all.
    if (uint64_t(_reply->bytesAvailable()) < size)
        return failed(Failure::Transient, QStringLiteral("the reply was cut short: %1 of %2 bytes")
                                              .arg(_reply->bytesAvailable())
                                              .arg(size));
    if (uint64_t(_reply->bytesAvailable()) != size)
        return failed(notCovered, QStringLiteral("the server sent %1 bytes instead of %2")
                                      .arg(_reply->bytesAvailable())
                                      .arg(size));
    Part p;
    p.range = {_range.offset, size};
    p.data.reset(new char[size]);
    if (_reply->read(p.data.get(), qint64(size)) != qint64(size))
        return failed(Failure::Transient, QStringLiteral("the body could not be read"));
    return p;
}

} // namespace io
