// gtest main for tests that drive the whole viewer: the program's own
// surface format, a widget application, and a settings store of the test's
// own (never the user's).
#include "app/startup.h"
#include "scene/document.h"
#include "viewerdocument.h"

#include <QApplication>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace {
Document* document = nullptr;
} // namespace

Document& testDocument()
{
    return *document;
}

int main(int argc, char** argv)
{
    QStandardPaths::setTestModeEnabled(true);
    setDefaultSurfaceFormat();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("tarnel"));
    QCoreApplication::setApplicationName(QStringLiteral("vistrel"));
    Document doc;
    document = &doc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
