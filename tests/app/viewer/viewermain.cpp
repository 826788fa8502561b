// gtest main for tests that drive the whole viewer: the program's own
// surface format, a widget application, and a settings store of the test's
// own (never the user's).
#include "app/mainwindow.h"
#include "app/startup.h"
#include "scene/document.h"
#include "scene/settings.h"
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

std::unique_ptr<MainWindow> showFreshWindow()
{
    Settings& s = Settings::instance();
    s = Settings();
    s.instructionsVisible = false;
    auto window = std::make_unique<MainWindow>(*document);
    window->resize(640, 480);
    window->show();
    return window;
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
