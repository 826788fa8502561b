// One http GET, of a byte range or of a whole resource: the one place the io
// stack talks to a server. Lives on the loader's thread, with the reply.
#pragma once

#include "request.h"

#include <QObject>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace io {

class HttpGet : public QObject
{
    Q_OBJECT
public:
    // onDone runs once, with the outcome. A range reply is accepted only
    // with status 206, a Content-Range naming exactly the bytes asked for
    // and a body of exactly their length; a success status other than 206
    // stops the transfer as soon as it is known, so that a server ignoring
    // the range never sends the whole file. With mayEndEarly a range reply
    // that stops at the end of the resource (its Content-Range ends at the
    // stated total) is accepted too, shorter. A whole read accepts any reply
    // without an error. Over https HTTP/2 is used where the server offers it. onDone may delete
    // this object only later (deleteLater()): it runs inside the reply's signal.
    using Done = std::function<void(HttpGet* self, Part part)>;
    // Whole reads only: bytes so far and the total (-1 while unknown).
    using Progress = std::function<void(qint64 received, qint64 total)>;

    // Sends the GET at once through manager (range null: the whole
    // resource). A range request carries "Range: bytes=<first>-<last>" and
    // asks for the bytes as stored (no content encoding).
    HttpGet(QNetworkAccessManager* manager, const QString& location, const Range* range,
            int stallTimeoutMs, Done onDone, Progress onProgress, bool mayEndEarly = false);
    ~HttpGet() override;

    // Aborts the transfer; onDone then gets Cancelled (at once).
    void cancel();
    // Whether the reply came over a multiplexed (HTTP/2) connection; known
    // once the reply's headers are in, false before.
    bool multiplexed() const { return _multiplexed; }
    // After a failure: whether the server refused the request before
    // starting on it (an HTTP/2 server going away after a set number of
    // streams answers those above its last one so), so that sending it
    // again is safe.
    bool refusedBeforeStart() const { return _refused; }

private slots:
    void replyMetaDataChanged();
    void replyReadyRead();
    void replyFinished();
    void replyProgress(qint64 received, qint64 total);

private:
    Part outcome();
    Part rangeOutcome();
    void stop(const QString& reason);

    QNetworkReply* _reply = nullptr;
    const bool _whole;
    const Range _range;
    const bool _mayEndEarly;
    const int _stallTimeoutMs;
    Done _onDone;
    Progress _onProgress;
    QString _stopped; // non-empty: stopped by a check of the reply
    bool _cancelled = false;
    bool _multiplexed = false;
    bool _refused = false;
};

} // namespace io
