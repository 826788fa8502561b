// The start-up capability check, with and without a context current.
#include "gl/glcheck.h"
#include "gl/glcontext.h"

#include <gtest/gtest.h>

TEST(ViewerStartUp, OpenGLCheck)
{
    // Without a current context the loader cannot start: the check fails
    // with the version line first and the loader's own reason after it.
    QStringList messages;
    EXPECT_FALSE(checkOpenGLSupport(false, messages));
    ASSERT_EQ(2, messages.size());
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Supported Glew version: ")));
    EXPECT_FALSE(messages[1].isEmpty());

    OffscreenContext context;
    ASSERT_TRUE(context.create());
    ASSERT_TRUE(context.makeCurrent());
    messages.clear();
    EXPECT_TRUE(checkOpenGLSupport(true, messages));
    context.doneCurrent();
    ASSERT_GE(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Supported Glew version: ")));
}
