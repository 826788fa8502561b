// gtest main for the window tests: the program's surface format, a widget
// application, one scene document, and a settings store of the test's own.
#include "app/startup.h"
#include "scene/document.h"

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
Document* document = nullptr;
} // namespace

Document& windowTestDocument()
{
    return *document;
}

int main(int argc, char** argv)
{
    QStandardPaths::setTestModeEnabled(true);
    setDefaultSurfaceFormat();
    QApplication app(argc, argv);
    QTemporaryDir store;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
    QCoreApplication::setOrganizationName(QStringLiteral("tarnel"));
    QCoreApplication::setApplicationName(QStringLiteral("vistrel-window-test"));
    Document doc;
    document = &doc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
