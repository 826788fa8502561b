// A program that reads one file over https through the shared loader and
// exits at once, as the viewer does when it is closed while streaming. The
// test runs it several times: the TLS library's per-thread state must be
// released once, whatever order the ending threads take.
#include "io/request.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: io_https_exit CERTIFICATE URL\n");
        return 2;
    }
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(QSslCertificate::fromPath(QString::fromLocal8Bit(argv[1])));
    QSslConfiguration::setDefaultConfiguration(conf);
    const io::Part part = io::Loader::shared().readOne(QString::fromLocal8Bit(argv[2]));
    if (!part.ok()) {
        std::fprintf(stderr, "%s\n", qPrintable(part.reason));
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(part.range.size));
    return 0;
}
