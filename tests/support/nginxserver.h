// A real nginx serving a directory on 127.0.0.1 at an ephemeral port, for the
// lifetime of the object, over plain HTTP or over TLS with a certificate made
// for the occasion. Configuration, logs, pid file and certificate live in a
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
    // HTTPS with a certificate made for the run (see trustCertificate()).
    bool tls = false;
    // With tls: HTTP/2 offered too (ALPN), so that a client that allows it
    // multiplexes its requests over one connection. Ignored without tls.
    bool http2 = false;
};

class NginxServer
{
public:
    NginxServer() = default;
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    enum class Scheme
    {
        Http,
        Https
    };

    // Starts nginx serving root (files and byte ranges). With options.tls it
    // first makes a self-signed certificate for 127.0.0.1 (openssl). Returns
    // false, with the reason in errorText(), when nginx or openssl is missing
    // or the server does not answer.
    bool start(const QString& root, const NginxOptions& options = {});
    // The same with default options over the given scheme.
    bool start(const QString& root, Scheme scheme);
    void stop();
    // Configuration lines added inside the server block by the next start(),
    // for locations that answer something else than files, e.g.
    //   "location = /busy.bin { return 503; }".
    void setServerLines(const QString& lines) { _serverLines = lines; }

    int port() const { return _port; }
    // "http://127.0.0.1:<port>" (or "https://…") followed by path (which
    // starts with "/").
    QString url(const QString& path) const;
    // Adds this server's certificate to the process's default TLS
    // configuration, so that every later connection (any thread, any network
    // manager) trusts it. Returns false when there is no certificate.
    bool trustCertificate() const;
    // The PEM file of the certificate an Https server presents.
    QString certificateFile() const;
    QString errorText() const { return _error; }
    // The request log of NginxOptions::logRanges so far (empty without it).
    QString accessLog() const;

private:
    bool startOnce(const QString& nginx, const QString& root);
    bool makeCertificate();

    QTemporaryDir _dir;
    QProcess _process;
    int _port = 0;
    QString _error;
    NginxOptions _options;
    QString _serverLines;
};

// Copies the folder from, with its subfolders, to to (made if missing), as
// tests do to serve a copy of a dataset; false when a file cannot be copied.
bool copyFolder(const QString& from, const QString& to);
