// Dataset sources: local files and HTTP GET.
#include "mdatasource.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QThreadStorage>
#include <QTimer>
#include <climits>
#include <cstring>

namespace {

// Asynchronous reads share one manager that lives on the GUI thread. It is
// made on first use (a network manager cannot exist before the application
// object) and parented to the application so that it dies with it.
QNetworkAccessManager* asyncManager()
{
    static QPointer<QNetworkAccessManager> manager;
    Q_ASSERT(QCoreApplication::instance());
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    if (!manager)
        manager = new QNetworkAccessManager(QCoreApplication::instance());
    return manager;
}

// A network manager belongs to one thread, so each thread that reads
// blocking gets its own, deleted when the thread ends.
QNetworkAccessManager* blockingManager()
{
    static QThreadStorage<QNetworkAccessManager*> managers;
    if (!managers.hasLocalData())
        managers.setLocalData(new QNetworkAccessManager());
    return managers.localData();
}

// Reads the whole file into a new[] buffer; null with size 0 on any failure.
char* readWholeFile(const QString& path, int* size)
{
    *size = 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const qint64 expected = file.size();
    if (expected < 0 || expected > INT_MAX)
        return nullptr;
    // A zero-length read still yields a buffer, so that an empty file and a
    // missing one stay distinguishable to the receiver.
    char* buffer = new char[size_t(expected > 0 ? expected : 1)];
    qint64 got = 0;
    while (got < expected) {
        const qint64 n = file.read(buffer + got, expected - got);
        if (n <= 0)
            break;
        got += n;
    }
    // More bytes than stated means the file changed under us: treat it like
    // a short read.
    char extra;
    if (got != expected || file.read(&extra, 1) > 0) {
        delete[] buffer;
        return nullptr;
    }
    *size = int(expected);
    return buffer;
}

} // namespace

QString MFileSource::basePath()
{
    const QFileInfo info(_source);
    if (!info.exists())
        return QString();
    return info.canonicalPath();
}

bool MFileSource::exists()
{
    return QFileInfo(_source).isFile();
}

void MFileSource::load()
{
    int size = 0;
    char* buffer = readWholeFile(_source, &size);
    emit loaded(buffer, size);
}

char* MFileSource::loadBlocking(int* size)
{
    return readWholeFile(_source, size);
}

int trustCertificatesFromEnvironment()
{
    const QString list = qEnvironmentVariable("VISTREL_CA_CERTIFICATES");
    QList<QSslCertificate> certs;
    for (const QString& path : list.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QList<QSslCertificate> found = QSslCertificate::fromPath(path);
        if (found.isEmpty())
            qWarning("VISTREL_CA_CERTIFICATES: no certificate read from %s", qPrintable(path));
        certs += found;
    }
    if (certs.isEmpty())
        return 0;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(certs);
    QSslConfiguration::setDefaultConfiguration(conf);
    return int(certs.size());
}

MHttpSource::MHttpSource(const QString& url) : MDataSource(url) {}

MHttpSource::~MHttpSource()
{
    // A source dropped while its asynchronous read is in flight (the user
    // opened another dataset): cancel the transfer and let its reply go,
    // without this half-destroyed object hearing about it.
    if (pending) {
        pending->disconnect(this);
        pending->abort();
        pending->deleteLater();
    }
    delete loop;
}

QString MHttpSource::basePath()
{
    const qsizetype slash = _source.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : _source.left(slash);
}

bool MHttpSource::exists()
{
    return true;
}

QNetworkReply* MHttpSource::sendRequest(QNetworkAccessManager* manager)
{
    QNetworkRequest request{QUrl(_source)};
    request.setTransferTimeout(transferTimeoutMs);
    return manager->get(request);
}

void MHttpSource::load()
{
    QNetworkReply* reply = sendRequest(asyncManager());
    pending = reply;
    // Bound to this reply only: the shared manager also announces the replies
    // of other sources, which are none of our business.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { replyReceived(reply); });
    connect(reply, &QNetworkReply::downloadProgress, this, &MDataSource::progress);
}

char* MHttpSource::loadBlocking(int* size)
{
    QNetworkAccessManager* manager = blockingManager();
    if (!loop)
        loop = new QEventLoop();
    replyData = nullptr;
    replySize = 0;
    QNetworkReply* reply = sendRequest(manager);
    // Direct: the reply lives on this thread, and the slot must run before
    // the loop is left.
    const QMetaObject::Connection c = connect(
        reply, &QNetworkReply::finished, this, [this, reply] { replyReceived(reply); },
        Qt::DirectConnection);
    blockingRead = true;
    // A cancelled read is aborted from inside the loop, which it leaves
    // through the failure path.
    QTimer watch;
    if (cancelFlag) {
        connect(&watch, &QTimer::timeout, reply, [this, reply] {
            if (cancelFlag->load())
                reply->abort();
        });
        watch.start(20);
    }
    // Should the reply have finished before the connection was made, its
    // signal is gone: handle it here instead of waiting forever.
    if (reply->isFinished())
        replyReceived(reply);
    else
        loop->exec();
    watch.stop();
    blockingRead = false;
    disconnect(c);
    *size = replySize;
    char* data = replyData;
    replyData = nullptr;
    replySize = 0;
    return data;
}

void MHttpSource::replyReceived(QNetworkReply* reply)
{
    if (reply == pending)
        pending = nullptr;
    reply->deleteLater();
    replyData = nullptr;
    replySize = 0;

    QByteArray bytes;
    QString failure;
    if (reply->error() != QNetworkReply::NoError)
        failure = reply->errorString();
    else if ((bytes = reply->readAll()).size() > INT_MAX)
        failure = tr("The reply is too large.");
    if (!failure.isNull()) {
        emit error(tr("Http connection error"),
                   tr("Error while loading data from %1:\n%2").arg(_source, failure));
        if (blockingRead)
            loop->exit(0);
        return;
    }

    replySize = int(bytes.size());
    if (replySize == 0)
        emit error(tr("Http connection error"), tr("Unexpected empty reply from: %1").arg(_source));
    replyData = new char[size_t(replySize > 0 ? replySize : 1)];
    if (replySize > 0)
        memcpy(replyData, bytes.constData(), size_t(replySize));
    if (blockingRead) {
        // The bytes go to the caller of loadBlocking(), who owns them: no
        // loaded() that a receiver could also take ownership from.
        loop->exit(0);
        return;
    }
    emit loaded(replyData, replySize);
}
