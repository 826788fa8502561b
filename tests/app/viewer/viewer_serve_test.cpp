// The demo dataset over the network, the way a user serves it: the real
// scripts/serve.sh (nginx on 127.0.0.1) over http and over https, the real
// main window opening its URL, the PLY model downloaded and drawn.
#include "app/glwidget.h"
#include "app/mainwindow.h"
#include "io/mdatasource.h"
#include "models/model3d.h"
#include "scene/document.h"
#include "scene/settings.h"
#include "viewerdocument.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

int freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// scripts/serve.sh examples/ on a free port, stopped (nginx with it) when
// the object goes.
class ServeScript
{
public:
    ~ServeScript()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(10000))
                _process.kill();
        }
    }

    // Starts the script; false with the reason in error when it does not
    // answer on its port.
    bool start(bool https, QString* error)
    {
        _port = freePort();
        QStringList args{QStringLiteral(VISTREL_SOURCE_DIR "/scripts/serve.sh")};
        if (https)
            args << QStringLiteral("--https");
        args << QStringLiteral(VISTREL_SOURCE_DIR "/examples") << QString::number(_port);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(QStringLiteral("bash"), args);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 30000 && _process.state() != QProcess::NotRunning) {
            _process.waitForReadyRead(100);
            _output += QString::fromLocal8Bit(_process.readAll());
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(_port));
            if (socket.waitForConnected(100) && _output.contains(QLatin1String("Serving")))
                return true;
        }
        *error = QStringLiteral("serve.sh did not answer: ") + _output;
        return false;
    }
    int port() const { return _port; }
    QString output() const { return _output; }

private:
    QProcess _process;
    QString _output;
    int _port = 0;
};

class ViewerServe : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        window = showFreshWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override { window.reset(); }

    std::unique_ptr<MainWindow> window;
};

TEST_P(ViewerServe, OpensTheDemoFromServeScript)
{
    const bool https = GetParam();
    ServeScript serve;
    QString error;
    ASSERT_TRUE(serve.start(https, &error)) << error.toStdString();
    if (https) {
        // The script names its certificate the way a user would trust it.
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("VISTREL_CA_CERTIFICATES=(\\S+)"))
                .match(serve.output());
        ASSERT_TRUE(m.hasMatch()) << serve.output().toStdString();
        qputenv("VISTREL_CA_CERTIFICATES", m.captured(1).toLocal8Bit());
        EXPECT_EQ(1, trustCertificatesFromEnvironment());
        qunsetenv("VISTREL_CA_CERTIFICATES");
    }
    const QString url = QStringLiteral("%1://127.0.0.1:%2/demo/demo.vsx")
                            .arg(QLatin1String(https ? "https" : "http"))
                            .arg(serve.port());
    QSignalSpy errors(&testDocument(), &Document::error);
    window->open(url);
    QElapsedTimer clock;
    clock.start();
    while (!window->view()->isRendering() && errors.isEmpty() && clock.elapsed() < 60000)
        QTest::qWait(20);
    ASSERT_TRUE(errors.isEmpty()) << errors.first().at(0).toString().toStdString() << ": "
                                  << errors.first().at(1).toString().toStdString();
    ASSERT_TRUE(window->view()->isRendering()) << url.toStdString();
    ASSERT_NE(nullptr, testDocument().model());
    EXPECT_GT(testDocument().model()->radius(), 1.f);
    EXPECT_EQ(QStringLiteral("Vistrel 2.0 - ") + QStringLiteral("Vistrel demo: the colonnade"),
              window->windowTitle());
    QTest::qWait(200);
    // The demo's start view: sky above, the model's hills below.
    const QImage image = window->view()->grabFramebuffer();
    const QRgb sky = image.pixel(10, image.height() / 8);
    const QRgb ground = image.pixel(10, image.height() * 7 / 8);
    EXPECT_GT(qBlue(sky), qRed(sky) + 30) << std::hex << sky;
    EXPECT_GT(qGreen(ground), qBlue(ground) + 10) << std::hex << ground;
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, ViewerServe, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "https" : "http");
                         });

} // namespace
