// gtest main for GL tests: a GUI application and one compatibility-profile
// context on an offscreen surface, current for every test.
#include "glcontext.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    glsupport::prepareEnvironment();
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests run in a fresh copy of this program, which builds its own
    // context; forking one that holds an X connection is not safe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    glsupport::GlContext context;
    if (!context.ok()) {
        std::fprintf(stderr, "GL test set-up failed: %s\n", qPrintable(context.error()));
        return 1;
    }
    return RUN_ALL_TESTS();
}
