// Fetching the whole content of one resource, a local file or an "http://"
// or "https://" URL, asynchronously (bytes announced by loaded()) or blocking (bytes
// returned), plus the base path the index reader resolves references against.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>

class QEventLoop;

// Adds the PEM certificates named by the environment variable
// VISTREL_CA_CERTIFICATES (paths separated by ":") to the process's default
// TLS configuration, so that "https://" sources of a server with a private or
// self-signed certificate can be read. Call on the GUI thread before the
// first request. Returns the number of certificates added; unreadable paths
// are reported on the standard error stream and skipped.
int trustCertificatesFromEnvironment();
class QNetworkAccessManager;
class QNetworkReply;

class MDataSource : public QObject
{
    Q_OBJECT
public:
    explicit MDataSource(const QString& source) : _source(source) {}
    ~MDataSource() override = default;

    QString source() const { return _source; }

public slots:
    // Directory or URL prefix of the resource, without a trailing "/".
    virtual QString basePath() = 0;
    // Whether the resource can be expected to exist.
    virtual bool exists() = 0;
    // Asynchronous read: the content arrives through loaded(), failures
    // through error().
    virtual void load() = 0;
    // Blocking read: returns a buffer allocated with new[] that the caller
    // owns and releases with delete[], its length in *size. Returns null with
    // *size 0 when the resource cannot be read.
    virtual char* loadBlocking(int* size) = 0;

signals:
    // mem was allocated with new[]; the receiver owns it and releases it with
    // delete[]. mem may be null with size 0.
    void loaded(char* mem, int size);
    void error(QString title, QString body);
    // While an asynchronous read runs: bytes received so far, and the total
    // (-1 while the server has not said).
    void progress(qint64 received, qint64 total);

protected:
    QString _source;
};

class MFileSource : public MDataSource
{
    Q_OBJECT
public:
    explicit MFileSource(const QString& path) : MDataSource(path) {}

public slots:
    // Canonical directory of the file; empty when the file does not exist.
    QString basePath() override;
    // The path names an existing regular file.
    bool exists() override;
    // Reads at once and emits loaded() before returning; a file that cannot
    // be opened or read whole gives loaded(nullptr, 0) and no error().
    void load() override;
    // Null with *size 0 when the file is missing, unreadable, shorter than
    // its stated size or larger than an int can count.
    char* loadBlocking(int* size) override;
};

class MHttpSource : public MDataSource
{
    Q_OBJECT
public:
    explicit MHttpSource(const QString& url);
    ~MHttpSource() override;

    // Longest silence tolerated on a transfer before it fails with an error.
    static constexpr int transferTimeoutMs = 60000;

    // A flag, set from any thread, that makes loadBlocking() give up: the
    // transfer is aborted within about 20 ms and ends as a failed one (null
    // returned, error() emitted). The flag must outlive the reads; null (the
    // default) for none.
    void setCancelFlag(const std::atomic<bool>* cancel) { cancelFlag = cancel; }

public slots:
    // The URL cut just before its last "/".
    QString basePath() override;
    // Always true: no request is made to find out.
    bool exists() override;
    // Sends a GET through the process-wide manager of the GUI thread and
    // returns; replyReceived() finishes the read.
    void load() override;
    // Sends a GET through the calling thread's own manager and waits on its
    // own event loop until the reply is handled. Several threads may read at
    // once; each gets the reply to its own request.
    // The bytes are returned, not announced: loaded() is not emitted.
    char* loadBlocking(int* size) override;

    // Handles the reply to this source's own request: error() on a network
    // or HTTP failure (no loaded()); error() then loaded(…, 0) on an empty
    // reply; loaded() with the bytes otherwise.
    void replyReceived(QNetworkReply* reply);

private:
    QNetworkReply* sendRequest(QNetworkAccessManager* manager);

    const std::atomic<bool>* cancelFlag = nullptr;
    QEventLoop* loop = nullptr;      // owned; exists once a blocking read started
    bool blockingRead = false;       // a loadBlocking() call is waiting on loop
    QPointer<QNetworkReply> pending; // the asynchronous read in flight
    int replySize = 0;
    char* replyData = nullptr; // handed out by loaded()/loadBlocking()
};
