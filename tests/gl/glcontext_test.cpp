// The context helpers on real contexts (Xvfb): a scope puts back the context
// that was current, an offscreen context made in the view's share group sees
// the view's objects, a weak reference reads as gone once its context is
// destroyed, and the hook for a context that goes runs when it goes. The
// test main keeps one context current for every test: "the view" below.
#include <GL/glew.h>

#include "gl/glcontext.h"

#include <QObject>
#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(CurrentContextScope, PutsBackWhatWasCurrent)
{
    QOpenGLContext* view = currentGlContext();
    ASSERT_NE(nullptr, view);
    OffscreenContext hidden;
    ASSERT_TRUE(hidden.create(view));
    {
        CurrentContextScope scope(hidden);
        EXPECT_TRUE(scope.ok());
        EXPECT_EQ(hidden.context(), currentGlContext());
    }
    EXPECT_EQ(view, currentGlContext());

    // A context that cannot be made current: the scope says so and still
    // puts the view back.
    OffscreenContext never;
    {
        CurrentContextScope scope(never);
        EXPECT_FALSE(scope.ok());
    }
    EXPECT_EQ(view, currentGlContext());

    // Nothing current before: nothing current after, whatever was made
    // current inside.
    {
        CurrentContextScope none(hidden);
        hidden.doneCurrent();
        ASSERT_EQ(nullptr, currentGlContext());
        {
            CurrentContextScope keep;
            ASSERT_TRUE(hidden.makeCurrent());
        }
        EXPECT_EQ(nullptr, currentGlContext());
    }
    EXPECT_EQ(view, currentGlContext());
    EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
}

// Objects made in a context of the view's share group are the view's; a
// context made without one shares nothing.
TEST(OffscreenContext, SharesTheViewsObjectsOnlyWhenAsked)
{
    QOpenGLContext* view = currentGlContext();
    struct Case
    {
        const char* name;
        bool share;
    };
    for (const Case& c : {Case{"in the view's group", true}, Case{"on its own", false}}) {
        SCOPED_TRACE(c.name);
        OffscreenContext hidden;
        ASSERT_TRUE(hidden.create(c.share ? view : nullptr));
        EXPECT_EQ(c.share, hidden.sharesWith(view));
        EXPECT_FALSE(hidden.sharesWith(nullptr));
        GLuint texture = 0;
        {
            CurrentContextScope scope(hidden);
            ASSERT_TRUE(scope.ok());
            glGenTextures(1, &texture);
            glBindTexture(GL_TEXTURE_2D, texture);
            const unsigned char texel[4] = {1, 2, 3, 4};
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
            glBindTexture(GL_TEXTURE_2D, 0);
            glFinish();
            EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
        }
        EXPECT_EQ(c.share, glIsTexture(texture) == GL_TRUE);
        CurrentContextScope scope(hidden);
        glDeleteTextures(1, &texture);
    }
    EXPECT_EQ(view, currentGlContext());
}

TEST(GlContextRef, ReadsAsGoneOnceItsContextIsDestroyed)
{
    QOpenGLContext* view = currentGlContext();
    EXPECT_TRUE(GlContextRef::current().known());
    EXPECT_TRUE(GlContextRef::current().sharesWithCurrent());
    EXPECT_FALSE(GlContextRef().known());
    EXPECT_FALSE(GlContextRef().sharesWithCurrent());

    auto shared = std::make_unique<OffscreenContext>();
    auto alone = std::make_unique<OffscreenContext>();
    ASSERT_TRUE(shared->create(view));
    ASSERT_TRUE(alone->create());
    GlContextRef inShared, inAlone;
    {
        CurrentContextScope scope(*shared);
        inShared = GlContextRef::current();
    }
    {
        CurrentContextScope scope(*alone);
        inAlone = GlContextRef::current();
    }
    EXPECT_TRUE(inShared.sharesWithCurrent());
    EXPECT_FALSE(inAlone.sharesWithCurrent());
    shared.reset();
    alone.reset();
    EXPECT_TRUE(inShared.known());
    EXPECT_FALSE(inShared.sharesWithCurrent());
    EXPECT_EQ(view, currentGlContext());
}

TEST(WhenCurrentContextGoes, RunsWhenTheContextIsDestroyed)
{
    QOpenGLContext* view = currentGlContext();
    QObject receiver;
    auto hidden = std::make_unique<OffscreenContext>();
    ASSERT_TRUE(hidden->create(view));
    int runs = 0;
    {
        CurrentContextScope scope(*hidden);
        EXPECT_TRUE(whenCurrentContextGoes(&receiver, [&] { ++runs; }));
    }
    EXPECT_EQ(0, runs);
    hidden.reset();
    EXPECT_EQ(1, runs);

    // With no context current there is nothing to watch.
    CurrentContextScope keep;
    OffscreenContext other;
    ASSERT_TRUE(other.create(view));
    {
        CurrentContextScope scope(other);
        other.doneCurrent();
        EXPECT_FALSE(whenCurrentContextGoes(&receiver, [&] { ++runs; }));
    }
    EXPECT_EQ(1, runs);
}

} // namespace
