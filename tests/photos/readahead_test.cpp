// The RAM level reading photos ahead over the network, against a real nginx
// behind the delaying proxy: how many reads it keeps in flight over HTTP/1.1
// and over HTTP/2, in the order of the priorities.
#include "chainutil.h"
#include "delayproxy.h"
#include "io/request.h"
#include "nginxserver.h"
#include "photos/pccontroller.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace chainutil;

namespace {

// Photos over a link of 100 ms each way: the RAM level keeps many reads in
// flight through the shared loader, which runs a few at once to a server
// over HTTP/1.1 and many over one HTTP/2 connection; either way the
// admissions keep the order of the priorities and every photo arrives.
TEST(PCController, ReadsAheadOverTheNetworkKeepTheOrder)
{
    QTemporaryDir dir;
    const int n = 24;
    const std::vector<QString> files = writePhotos(dir, n, 64, 48);
    struct Case
    {
        const char* name;
        bool h2;
    };
    for (const Case c : {Case{"http", false}, Case{"https with HTTP/2", true}}) {
        SCOPED_TRACE(c.name);
        NginxOptions options;
        options.tls = c.h2;
        options.http2 = c.h2;
        NginxServer nginx;
        if (!nginx.start(dir.path(), options))
            GTEST_SKIP() << nginx.errorText().toStdString();
        if (c.h2) {
            ASSERT_TRUE(nginx.trustCertificate());
        }
        DelayProxy proxy;
        DelayProxy::Options o;
        o.delayMs = 100;
        ASSERT_TRUE(proxy.start(nginx.port(), o)) << proxy.errorText().toStdString();
        std::vector<std::unique_ptr<ImageToken>> lr, hr;
        for (const QString& f : files) {
            QString url = proxy.url(QLatin1Char('/') + QFileInfo(f).fileName());
            if (c.h2)
                url.replace(0, 4, QStringLiteral("https"));
            lr.push_back(std::make_unique<ImageToken>(url, 4));
            hr.push_back(std::make_unique<ImageToken>(url, 0));
        }
        PCController pc;
        pc.initialize(512, 32, nullptr);
        std::vector<ImageToken*> all;
        for (int i = 0; i < n; ++i) {
            pc.addImagePair(lr[std::size_t(i)].get(), hr[std::size_t(i)].get());
            all.push_back(lr[std::size_t(i)].get());
        }
        for (int i = 0; i < n; ++i)
            all.push_back(hr[std::size_t(i)].get());
        Recorder rec;
        rec.watch(all);
        std::vector<float> p(n);
        for (int i = 0; i < n; ++i)
            p[std::size_t(i)] = float((i * 7) % n + 1) / float(n); // a shuffled order
        pc.setImagesPriorities_A(p);
        int most = 0;
        pc.start();
        ASSERT_TRUE(waitUntil([&] {
            most = std::max(most, io::Loader::shared().inFlight());
            return rec.order(false).size() == std::size_t(2 * n);
        }));
        std::vector<int> expected(std::size_t(2 * n));
        for (int i = 0; i < n; ++i) {
            expected[std::size_t(n - 1 - (i * 7) % n)] = i;
            expected[std::size_t(2 * n - 1 - (i * 7) % n)] = n + i;
        }
        EXPECT_EQ(expected, rec.order(false));
        for (ImageToken* t : all) {
            ASSERT_NE(nullptr, t->ramData()) << t->format->path.toStdString();
            EXPECT_EQ(64, t->format->width(t->level));
        }
        if (c.h2)
            EXPECT_GE(most, 12);
        else
            EXPECT_LE(most, io::Loader::defaultPerServer);
        EXPECT_GT(pc.imageController()->ram()->decodedAhead(), std::uint64_t(n));
        pc.stop();
    }
}

} // namespace
