// Starts and stops a private nginx instance for network tests.
#include "nginxserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {
// Listening on port 0 makes the system pick an unused port, which is read and then released when
// probe goes out of scope. A result of 0 means listening failed, and startOnce treats that as "no
// free port".
int freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}
} // namespace

NginxServer::~NginxServer()
{
    // Ends nginx before the members go. _dir then removes its configuration, logs and certificate.
    stop();
}

QString NginxServer::url(const QString& path) const
{
    // Reflects the options of the last start(). Before any start() it gives http on port 0.
    const char* scheme = _options.tls ? "https" : "http";
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(QLatin1String(scheme)).arg(_port).arg(path);
}

bool NginxServer::makeCertificate()
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        _error = QStringLiteral("openssl is not installed");
        return false;
    }
    const QString d = _dir.path();
    QProcess p;
    // Merging the channels lets readAll below also carry openssl's error output into _error.
    p.setProcessChannelMode(QProcess::MergedChannels);
    // The address, not a host name, is what clients connect to: it must be in
    // the certificate's alternative names for the host check to pass.
    p.start(openssl, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                      QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                      QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                      QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                      QStringLiteral("-keyout"), d + QStringLiteral("/key.pem"),
                      QStringLiteral("-out"), d + QStringLiteral("/cert.pem")});
    // Three cases fail: a run longer than 60 s, a crash, or a nonzero exit code.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        _error = QStringLiteral("openssl could not make a certificate: ") +
                 QString::fromUtf8(p.readAll());
        return false;
    }
    return true;
}

QString NginxServer::certificateFile() const
{
    return _dir.path() + QStringLiteral("/cert.pem");
}

bool NginxServer::trustCertificate() const
{
    // The certificate is loaded before tls is checked. Without a certificate file the list is
    // empty, and without tls the result is false either way.
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(certificateFile());
    if (!_options.tls || certs.isEmpty())
        return false;
    // Adding to the current default keeps the CA certificates already in it, such as the system
    // ones.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(certs);
    QSslConfiguration::setDefaultConfiguration(conf);
    return true;
}

bool NginxServer::start(const QString& root, Scheme scheme)
{
    NginxOptions options;
    // Http maps to tls off. Every other option stays at its default.
    options.tls = scheme == Scheme::Https;
    return start(root, options);
}

bool NginxServer::start(const QString& root, const NginxOptions& options)
{
    // The options are stored before anything can fail, so url() and trustCertificate() follow them
    // even after a failed start.
    _options = options;
    // When given paths, findExecutable searches only those directories, not PATH. The sbin
    // directories are listed because nginx is usually installed there.
    const QString nginx = QStandardPaths::findExecutable(
        QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"),
                                  QStringLiteral("/usr/bin")});
    if (nginx.isEmpty()) {
        _error = QStringLiteral("nginx is not installed");
        return false;
    }
    if (!_dir.isValid()) {
        _error = QStringLiteral("cannot create a temporary directory");
        return false;
    }
    // The certificate is made once per start(), before the port attempts, and every attempt reuses
    // it from _dir.
    if (_options.tls && !makeCertificate())
        return false;
    // Another process may take the probed port before nginx binds it: try a
    // few ports before giving up.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (startOnce(nginx, QDir(root).absolutePath()))
            return true;
    // After five failures, _error holds the reason for the last attempt.
    return false;
}

bool NginxServer::startOnce(const QString& nginx, const QString& root)
{
    // Ends any nginx left from an earlier start or a failed attempt before a new port is probed.
    stop();
    _port = freePort();
    if (_port == 0) {
        _error = QStringLiteral("no free port");
        return false;
    }
    const QString d = _dir.path();
    const QString tls = _options.tls
                            ? QStringLiteral(" ssl%2;\n    ssl_certificate %1/cert.pem;\n"
                                             "    ssl_certificate_key %1/key.pem")
                                  .arg(d, _options.http2 ? QStringLiteral(" http2") : QString())
                            : QString();
    // Access logging stays off unless logRanges replaces it with a log in the temporary directory.
    QString httpExtra = QStringLiteral("  access_log off;\n");
    if (_options.logRanges)
        httpExtra = QStringLiteral("  log_format ranges '$uri $http_range $status';\n"
                                   "  access_log %1/access.log ranges;\n")
                        .arg(d);
    QString serverExtra;
    if (_options.ignoreRanges)
        serverExtra += QStringLiteral("    max_ranges 0;\n");
    if (_options.limitRate > 0)
        serverExtra += QStringLiteral("    limit_rate %1;\n").arg(_options.limitRate);
    // The caller's lines are inserted verbatim inside the server block, after the rate and range
    // lines.
    if (!_serverLines.isEmpty())
        serverExtra += _serverLines + QLatin1Char('\n');
    // One process, in the foreground, so that stopping it is killing it; no
    // user switch, so the files of a private temporary directory are readable.
    const QString conf = QStringLiteral("daemon off;\n"
                                        "master_process off;\n"
                                        "worker_processes 1;\n"
                                        "error_log %1/error.log;\n"
                                        "pid %1/nginx.pid;\n"
                                        "events { worker_connections 256; }\n"
                                        "http {\n"
                                        "%4"
                                        "  client_body_temp_path %1/body;\n"
                                        "  proxy_temp_path %1/proxy;\n"
                                        "  fastcgi_temp_path %1/fastcgi;\n"
                                        "  uwsgi_temp_path %1/uwsgi;\n"
                                        "  scgi_temp_path %1/scgi;\n"
                                        "  default_type application/octet-stream;\n"
                                        "  server {\n"
                                        "    listen 127.0.0.1:%2%6;\n"
                                        "    root %3;\n"
                                        "%5"
                                        "  }\n"
                                        "}\n")
                             .arg(d)
                             .arg(_port)
                             .arg(root)
                             .arg(httpExtra)
                             .arg(serverExtra)
                             .arg(tls);
    // nginx reads this file through -c below.
    QFile file(d + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) < 0) {
        _error = QStringLiteral("cannot write the nginx configuration");
        return false;
    }
    file.close();

    _process.setProcessChannelMode(QProcess::MergedChannels);
    // -p sets the prefix to the temporary directory. -e sends errors raised before the
    // configuration is read to the same error.log.
    _process.start(nginx,
                   {QStringLiteral("-p"), d, QStringLiteral("-e"), d + QStringLiteral("/error.log"),
                    QStringLiteral("-c"), d + QStringLiteral("/nginx.conf")});
    // This only confirms that the process was launched. nginx can still fail to bind, so readiness
    // is checked by connecting.
    if (!_process.waitForStarted(5000)) {
        _error = QStringLiteral("nginx did not start: ") + _process.errorString();
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Polls for up to 10 s. Each round stops at once if nginx has exited (for example, the port
    // was taken), otherwise tries a connection with a 200 ms timeout and sleeps 20 ms.
    while (clock.elapsed() < 10000) {
        if (_process.state() != QProcess::Running)
            break;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(_port));
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(20);
    }
    // If the log cannot be opened, readAll gives nothing, and only the process output goes into
    // _error.
    QFile log(d + QStringLiteral("/error.log"));
    log.open(QIODevice::ReadOnly);
    _error = QStringLiteral("nginx did not answer: ") + QString::fromUtf8(_process.readAll()) +
             QString::fromUtf8(log.readAll());
    return false;
}

QString NginxServer::accessLog() const
{
    // access.log is written only with logRanges. Without it, open fails and the result is empty.
    QFile log(_dir.path() + QStringLiteral("/access.log"));
    if (!log.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(log.readAll());
}

void NginxServer::stop()
{
    // Does nothing when no nginx is running, so it can be called repeatedly. As nginx runs as one
    // foreground process, terminating it ends the server; kill follows only if it has not exited
    // within 5 s.
    if (_process.state() != QProcess::NotRunning) {
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
}

// Works recursively, one directory level per call, and stops at the first failure, leaving a
// partial copy. Hidden entries are not listed, since QDir::Hidden is not set. QFile::copy does not
// overwrite, so an existing file of the same name in to makes the copy fail.
bool copyFolder(const QString& from, const QString& to)
{
    QDir source(from);
    if (!QDir().mkpath(to))
        return false;
    for (const QFileInfo& entry :
         source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString target = QDir(to).filePath(entry.fileName());
        if (entry.isDir() ? !copyFolder(entry.filePath(), target)
                          : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}
