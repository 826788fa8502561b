// Ending the process after https transfers. Qt's HTTP thread may still be
// running its thread-local destructors when the main thread returns from
// main(); the TLS library must not free that thread's state a second time
// from its own exit handler (a double free, or a leak, about one run in six
// before the fix). The race is timing-bound, so the program runs several
// times; each run must end cleanly.
#include "nginxserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(HttpsExit, TheProcessEndsCleanlyAfterATransfer)
{
    QTemporaryDir web;
    ASSERT_TRUE(web.isValid());
    QFile file(QDir(web.path()).filePath(QStringLiteral("a.bin")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(100000, 'v'));
    file.close();
    NginxServer server;
    ASSERT_TRUE(server.start(web.path(), NginxServer::Scheme::Https))
        << server.errorText().toStdString();
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        QProcess child;
        child.start(QStringLiteral(VISTREL_HTTPS_EXIT_PATH),
                    {server.certificateFile(), server.url(QStringLiteral("/a.bin"))});
        ASSERT_TRUE(child.waitForFinished(60000));
        const QByteArray err = child.readAllStandardError();
        EXPECT_EQ(QProcess::NormalExit, child.exitStatus()) << err.toStdString();
        EXPECT_EQ(0, child.exitCode()) << err.toStdString();
        EXPECT_EQ("100000\n", child.readAllStandardOutput());
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    }
}

} // namespace
