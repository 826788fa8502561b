// A real nginx serving a directory on 127.0.0.1 at an ephemeral port, for the
// lifetime of the object, over plain HTTP or over TLS with a certificate made
// for the occasion. Configuration, logs, pid file and certificate live in a
// temporary directory of their own.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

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

    // Starts nginx serving root (files and byte ranges). With Https it first
    // makes a self-signed certificate for 127.0.0.1 (openssl). Returns false,
    // with the reason in errorText(), when nginx or openssl is missing or the
    // server does not answer.
    bool start(const QString& root, Scheme scheme = Scheme::Http);
    void stop();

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

private:
    bool startOnce(const QString& nginx, const QString& root);
    bool makeCertificate();

    QTemporaryDir _dir;
    Scheme _scheme = Scheme::Http;
    QProcess _process;
    int _port = 0;
    QString _error;
};
