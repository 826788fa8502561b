// vistrel-tool on a bad network: the demo checked (index, model, photos,
// thumbnails) and its vtn read whole (index and every patch) from nginx
// through the fault-injecting proxy. Transient faults are retried and the
// command succeeds as on a sound link; a permanent one is reported once,
// after a single request.
#include "delayproxy.h"
#include "nginxserver.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using Fault = DelayProxy::Fault;

class ToolFaults : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_web.isValid());
        ASSERT_TRUE(copyFolder(QStringLiteral(VISTREL_DEMO_DIR), _web.filePath("demo")));
        ASSERT_TRUE(_server.start(_web.path())) << _server.errorText().toStdString();
        ASSERT_TRUE(_proxy.start(_server.port())) << _proxy.errorText().toStdString();
    }

    QTemporaryDir _web;
    NginxServer _server;
    DelayProxy _proxy;
};

TEST_F(ToolFaults, TransientFaultsAreRetriedAndTheCommandSucceeds)
{
    struct Resource
    {
        const char* name;
        QStringList command;
        const char* path;
        int skip;
    };
    const QString demo = QStringLiteral("/demo/demo.vsx");
    const QString vtn = QStringLiteral("/demo/demo.vtn");
    const Resource resources[] = {
        {"index", {"check", "--files", demo}, "/demo/demo.vsx", 0},
        {"polygon model", {"check", "--files", demo}, "*.ply", 0},
        {"photos", {"check", "--files", demo}, "/demo/photos/*", 0},
        {"thumbnails", {"check", "--files", demo}, "/demo/thumbs/*", 0},
        {"vtn index", {"vtn-info", "--check", vtn}, "*.vtn", 0},
        {"patches", {"vtn-info", "--check", vtn}, "*.vtn", 1},
    };
    struct Kind
    {
        const char* name;
        Fault fault;
        int retryAfter;
    };
    const Kind kinds[] = {
        {"reset", Fault::Reset, -1},
        {"503 with Retry-After: 1", Fault::Status503, 1},
        {"closed mid-body", Fault::CloseEarly, -1},
    };
    for (const Resource& r : resources) {
        QStringList args = r.command;
        args.last() = _proxy.url(args.last());
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(r.name) + ", " + k.name);
            DelayProxy::Rule rule;
            rule.path = r.path;
            rule.fault = k.fault;
            rule.skip = r.skip;
            rule.times = 2;
            rule.retryAfterSeconds = k.retryAfter;
            rule.afterBytes = 600;
            _proxy.setRules({rule});
            _proxy.resetCounts();
            const ToolRun run = runTool(args);
            EXPECT_EQ(0, run.status) << run.out.toStdString() << run.err.toStdString();
            EXPECT_EQ(2, _proxy.counts().faults);
        }
    }
}

// A photo that is not on the server: one line about it, exit status 1, and
// no more requests than when it is there (it was asked for once).
TEST_F(ToolFaults, AMissingPhotoIsReportedOnceAfterOneRequest)
{
    const QStringList args{QStringLiteral("check"), QStringLiteral("--files"),
                           _proxy.url(QStringLiteral("/demo/demo.vsx"))};
    const ToolRun sound = runTool(args);
    ASSERT_EQ(0, sound.status) << sound.out.toStdString();
    const qint64 requests = _proxy.counts().requests;
    _proxy.resetCounts();

    ASSERT_TRUE(QFile::remove(_web.filePath("demo/photos/aerial_01.jpg")));
    const ToolRun run = runTool(args);
    EXPECT_EQ(1, run.status) << run.out.toStdString();
    const QByteArray line =
        _proxy.url(QStringLiteral("/demo/photos/aerial_01.jpg")).toUtf8() + " cannot be read";
    EXPECT_EQ(1, run.out.count(line)) << run.out.toStdString();
    EXPECT_EQ(1, run.out.count("error:")) << run.out.toStdString();
    EXPECT_EQ(requests, _proxy.counts().requests);
}

} // namespace
