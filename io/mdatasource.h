// Fetching the whole content of one resource, a local file or an "http://"
// or "https://" URL, asynchronously (bytes announced by loaded()) or blocking
// (bytes returned), plus the base path the index reader resolves references
// against. Conveniences over the io loader (io/request.h), which does the
// reading.
#pragma once

#include "request.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

// Adds the PEM certificates named by the environment variable
// VISTREL_CA_CERTIFICATES (paths separated by ":") to the process's default
// TLS configuration, so that "https://" sources of a server with a private or
// self-signed certificate can be read. Call on the GUI thread before the
// first request. Returns the number of certificates added; unreadable paths
// are reported on the standard error stream and skipped.
int trustCertificatesFromEnvironment();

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
    // Reads (through the io loader, waiting for it) and emits loaded()
    // before returning; a file that cannot be opened or read whole gives
    // loaded(nullptr, 0) and no error().
    void load() override;
    // Null with *size 0 when the file is missing, unreadable, shorter than
    // its stated size or larger than an int can count. Any thread.
    char* loadBlocking(int* size) override;
};

class MHttpSource : public MDataSource
{
    Q_OBJECT
public:
    explicit MHttpSource(const QString& url);
    // A read in flight is cancelled; none of its signals arrives afterwards.
    ~MHttpSource() override;

    // Longest silence tolerated on a transfer before it fails with an error
    // (the shared loader's).
    static constexpr int transferTimeoutMs = io::Loader::defaultStallTimeoutMs;

    // A flag, set from any thread, that makes loadBlocking() give up: the
    // transfer is aborted within about 20 ms and null is returned, without
    // error() (a cancelled read is no failure). The flag must outlive the reads; null (the
    // default) for none.
    void setCancelFlag(const std::atomic<bool>* cancel) { cancelFlag = cancel; }

public slots:
    // The URL cut just before its last "/".
    QString basePath() override;
    // Always true: no request is made to find out.
    bool exists() override;
    // Queues a GET on the shared io loader (io/request.h) and returns; the
    // outcome comes back on this object's thread, which must run an event
    // loop: error() on a network or HTTP failure (no loaded()); error() then
    // loaded(…, 0) on an empty reply; loaded() with the bytes otherwise.
    // Transient failures are retried by the loader's policy first; a
    // cancelled read emits nothing.
    void load() override;
    // The same GET, waited for on the calling thread (no event loop needed).
    // Several threads may read at once; each gets its own reply. The bytes
    // are returned, not announced: loaded() is not emitted; error() is, on
    // the calling thread, for a failure.
    char* loadBlocking(int* size) override;

private slots:
    // Runs on this object's thread, invoked by name from the loader's (no
    // functor crosses threads): takes the part that arrived.
    void deliver();

private:
    // The signals of load() for its part.
    void finishLoad(io::Part part);
    // error() for a failed part; false then.
    bool reportFailure(const io::Part& part);

    const std::atomic<bool>* cancelFlag = nullptr;
    QMutex _arrivedLock;
    std::unique_ptr<io::Part> _arrived; // the part of load(), until deliver()
    io::Ticket _ticket;                 // the asynchronous read in flight
};
