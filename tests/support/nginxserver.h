// A real nginx serving a directory on 127.0.0.1 at an ephemeral port, for the
// lifetime of the object. Configuration, logs and pid file live in a
// temporary directory of their own.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Optional behaviours of the server; the defaults serve files and ranges
// normally.
struct NginxOptions
{
    // "max_ranges 0": Range headers are ignored, every GET gets status 200
    // and the whole file.
    bool ignoreRanges = false;
    // "limit_rate": bytes per second and connection, 0 = unlimited. Keeps a
    // large transfer running long enough to abort it.
    int limitRate = 0;
    // Logs every request as "<uri> <Range header or -> <status>", one line
    // each; read with accessLog().
    bool logRanges = false;
};

class NginxServer
{
public:
    NginxServer() = default;
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Starts nginx serving root (files and byte ranges). Returns false, with
    // the reason in errorText(), when nginx is missing or does not answer.
    bool start(const QString& root, const NginxOptions& options = {});
    void stop();

    int port() const { return _port; }
    // "http://127.0.0.1:<port>" followed by path (which starts with "/").
    QString url(const QString& path) const;
    QString errorText() const { return _error; }
    // The request log of NginxOptions::logRanges so far (empty without it).
    QString accessLog() const;

private:
    bool startOnce(const QString& nginx, const QString& root);

    QTemporaryDir _dir;
    QProcess _process;
    int _port = 0;
    QString _error;
    NginxOptions _options;
};
