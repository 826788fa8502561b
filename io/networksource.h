// The network thread of the multiresolution engine: it owns the network
// access manager and carries every HTTP range request, while the requesting
// threads sleep on a semaphore.
#pragma once

#include <QMap>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

namespace vor {

// One pending range request; lives on the stack of the requesting thread,
// which may reuse it only after `done` was released. `data` is written by the
// network thread before it releases `done`.
struct DataRequest
{
    QString url;
    uint64_t offset = 0;
    uint64_t size = 0;
    QSemaphore done{0};
    uint8_t* data = nullptr;
};

// Replies are checked before their bytes are accepted: status 206, a
// Content-Range naming exactly the requested bytes, and a body of exactly the
// requested length. A server that ignores Range answers 200 with the whole
// file; that read fails (the transfer is stopped as soon as the status is
// known), so the whole file is never downloaded. Every failure other than an
// abort writes the debug message
//   Could not load data from: <url>
//   "<reason>"
// and yields null. Aborted transfers yield null silently.
class NetworkSource : public QThread
{
    Q_OBJECT

public:
    // Starts the network thread at the priority of the creating thread. A
    // transfer during which no byte moves for stallTimeoutMs fails (with a
    // message), so that a dead server cannot hold a requester for ever.
    explicit NetworkSource(int stallTimeoutMs = 60000);
    // Aborts everything in flight, stops the thread and waits for it; every
    // requester still waiting gets null. Call on the creating thread.
    ~NetworkSource() override;

    // Fetches `size` bytes at `offset` of `url` (http:// or https://).
    // Blocks until done. Returns a new buffer (new uint8_t[], owned by the
    // caller) of exactly `size` bytes, or null on failure, abort, size 0 or
    // after destruction began. Any thread except the network thread.
    uint8_t* fetch(const std::string& url, uint64_t offset, uint64_t size);

    // Transfers currently in flight; for tests and diagnostics.
    int inFlight() const { return _inFlight.load(); }

signals:
    // Aborts every transfer in flight; their requesters get null, silently.
    // May be emitted from any thread.
    void abortRequested();
    // Wakes the network thread: requests wait in the queue. The requests
    // travel through a locked queue rather than as signal arguments, so that
    // the hand-off is one the thread sanitizer can check.
    void request();

private slots:
    void requestReceived();
    void replyReceived(QNetworkReply* reply);
    void abortReceived();
    void replyMetaDataChanged();
    void replyReadyRead();

protected:
    void run() override;

private:
    void checkStatus(QNetworkReply* reply);
    void checkLength(QNetworkReply* reply);
    void stopReply(QNetworkReply* reply, const QString& reason);
    void startTransfer(DataRequest* request);
    static void finish(DataRequest* request, uint8_t* data);

    struct InFlight
    {
        DataRequest* request = nullptr;
        QString failure; // non-empty: stopped by a check, report it
        bool aborted = false;
    };

    QThread* const _home;
    const int _stallTimeoutMs;
    QNetworkAccessManager* manager = nullptr;
    QMap<QNetworkReply*, InFlight> replies;
    std::atomic<int> _inFlight{0};
    // Guards the queue and the stopping flag: a request is queued only while
    // not stopping, and the thread's end answers whatever is still queued, so
    // no requester waits for ever.
    QMutex _postLock;
    std::deque<DataRequest*> _queue;
    bool _stopping = false;
};

} // namespace vor
