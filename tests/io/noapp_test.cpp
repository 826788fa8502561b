// The loader in a process without an application object (tools and tests
// that have none): Qt runs no event loop there, yet local reads must be
// answered rather than wait for ever, and http says why it cannot be done.
#include "io/request.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(LoaderWithoutApplication, ReadsLocalFilesAndRefusesHttp)
{
    ASSERT_EQ(nullptr, QCoreApplication::instance());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("f.bin"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(10, f.write("0123456789"));
    f.close();

    io::Loader own;
    for (io::Loader* loader : {&io::Loader::shared(), &own}) {
        io::Request local;
        local.location = path;
        local.ranges = {{2, 3}, {8, 5}};
        const std::vector<io::Part> parts = loader->read(local);
        ASSERT_EQ(2u, parts.size());
        ASSERT_TRUE(parts[0].ok()) << parts[0].reason.toStdString();
        EXPECT_EQ(QByteArray("234"), QByteArray(parts[0].data.get(), 3));
        EXPECT_EQ(io::Failure::Permanent, parts[1].failure);

        io::Request web;
        web.location = QStringLiteral("http://127.0.0.1:1/f.bin");
        const std::vector<io::Part> refused = loader->read(web);
        EXPECT_EQ(io::Failure::Permanent, refused[0].failure);
        EXPECT_EQ(QStringLiteral("http needs an application object (QCoreApplication)"),
                  refused[0].reason);
    }
}

} // namespace
