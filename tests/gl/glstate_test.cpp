// GlStateScope on a real context (Xvfb): each item it can save is changed
// inside a scope and found as before after it, with no GL error at any step;
// the framebuffer comes back before the attribute groups, so that a draw
// buffer set inside stays with the framebuffer it was set on.
#include <GL/glew.h>

#include "gl/glstate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// GL objects for the cases to bind, made once per test.
struct Objects
{
    // Builds the GL objects the cases bind, in the context the test main keeps current: two
    // framebuffers, each with its own 16 x 16 RGBA8 colour renderbuffer, four 16-byte array
    // buffers, two 1 x 1 textures and two programs. Every binding it touches is put back to 0, so
    // the cases' before steps are the first to bind anything.
    Objects()
    {
        glGenFramebuffers(2, fbo);
        glGenRenderbuffers(2, colour);
        for (int i = 0; i < 2; ++i) {
            glBindRenderbuffer(GL_RENDERBUFFER, colour[i]);
            glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 16, 16);
            glBindFramebuffer(GL_FRAMEBUFFER, fbo[i]);
            // Attachment 0 is what DrawBufferStaysWithItsFramebuffer selects as each framebuffer's
            // draw buffer.
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                                      colour[i]);
        }
        // Unbinding leaves the default framebuffer current, so no case starts on a framebuffer
        // left over from construction.
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glGenBuffers(4, buffers);
        for (GLuint b : buffers) {
            glBindBuffer(GL_ARRAY_BUFFER, b);
            // Storage of 16 bytes with no data; only the buffer names matter to the cases, as
            // distinct bindings.
            glBufferData(GL_ARRAY_BUFFER, 16, nullptr, GL_STATIC_DRAW);
        }
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glGenTextures(2, textures);
        for (GLuint t : textures) {
            glBindTexture(GL_TEXTURE_2D, t);
            // A 1 x 1 level with no initial data is enough for the texture to exist as a 2D
            // texture that unit 1 can bind.
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        }
        glBindTexture(GL_TEXTURE_2D, 0);
        // Two programs that differ only in their constant colour give the program case two
        // distinct names to switch between.
        programs[0] = makeProgram("vec4(1.0)");
        programs[1] = makeProgram("vec4(0.5)");
    }
    // The program is unbound before deletion; otherwise GL only flags a program that is in use and
    // deletes it once it is no longer current.
    ~Objects()
    {
        glUseProgram(0);
        for (GLuint p : programs)
            glDeleteProgram(p);
        glDeleteTextures(2, textures);
        glDeleteBuffers(4, buffers);
        glDeleteFramebuffers(2, fbo);
        glDeleteRenderbuffers(2, colour);
    }

    // Links a fragment-only GLSL 1.20 program whose output is the given expression; "vec4(0.5)"
    // gives "void main() { gl_FragColor = vec4(0.5); }". Compile and link status are not checked.
    // The shader is deleted straight away, and GL keeps it while it stays attached to the program.
    static GLuint makeProgram(const char* colourExpression)
    {
        const std::string fragment =
            std::string("#version 120\nvoid main() { gl_FragColor = ") + colourExpression + "; }\n";
        const char* source = fragment.c_str();
        const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        const GLuint program = glCreateProgram();
        glAttachShader(program, shader);
        glLinkProgram(program);
        glDeleteShader(shader);
        return program;
    }

    GLuint fbo[2] = {0, 0}, colour[2] = {0, 0};
    GLuint buffers[4] = {0, 0, 0, 0};
    GLuint textures[2] = {0, 0};
    GLuint programs[2] = {0, 0};
};

// Prefilled with -1, so a slot GL does not write shows up in comparisons; n must cover everything
// GL writes for the name (4 for GL_VIEWPORT).
std::vector<GLint> ints(GLenum name, int n = 1)
{
    std::vector<GLint> v(size_t(n), -1);
    glGetIntegerv(name, v.data());
    return v;
}

// One entry per capability, in the order given, as GL_TRUE or GL_FALSE.
std::vector<GLint> enables(std::initializer_list<GLenum> caps)
{
    std::vector<GLint> v;
    for (GLenum c : caps)
        v.push_back(glIsEnabled(c));
    return v;
}

// One item GlStateScope can save, with a before state and an inside state that must read
// differently, which the first test checks.
struct Case
{
    const char* name;
    std::function<GlStateSave(const Objects&)> what;
    // Sets the state the caller has before the scope.
    std::function<void(const Objects&)> before;
    // Changes it inside the scope.
    std::function<void(const Objects&)> inside;
    // Reads every item the case saves.
    std::function<std::vector<GLint>()> read;
};

// Built once, on first use; no lambda captures anything, and each receives the test's Objects as
// an argument, so the table outlives every Objects it is used with.
const std::vector<Case>& cases()
{
    static const std::vector<Case> table{
        {"enables, depth and blend functions",
         [](const Objects&) {
             // Three attribute groups at once; the reading checks enable flags from the enable
             // group, the depth function from the depth group and the blend factors from the
             // colour group.
             return GlStateSave().attributes(GL_ENABLE_BIT | GL_DEPTH_BUFFER_BIT |
                                             GL_COLOR_BUFFER_BIT);
         },
         [](const Objects&) {
             glEnable(GL_BLEND);
             glDisable(GL_DEPTH_TEST);
             glEnable(GL_CULL_FACE);
             glDepthFunc(GL_LEQUAL);
             glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
         },
         [](const Objects&) {
             glDisable(GL_BLEND);
             glEnable(GL_DEPTH_TEST);
             glDisable(GL_CULL_FACE);
             glDepthFunc(GL_GREATER);
             glBlendFunc(GL_ONE, GL_ZERO);
         },
         [] {
             std::vector<GLint> v = enables({GL_BLEND, GL_DEPTH_TEST, GL_CULL_FACE});
             // Appended after the three flags, so the reading has six entries.
             for (GLenum e : {GL_DEPTH_FUNC, GL_BLEND_SRC, GL_BLEND_DST})
                 v.push_back(ints(e)[0]);
             return v;
         }},
        {"client arrays",
         [](const Objects&) { return GlStateSave().clientAttributes(GL_CLIENT_VERTEX_ARRAY_BIT); },
         [](const Objects&) {
             // Vertex off and normal on before; inside turns vertex on, normal off and colour on,
             // so all three arrays differ.
             glDisableClientState(GL_VERTEX_ARRAY);
             glEnableClientState(GL_NORMAL_ARRAY);
         },
         [](const Objects&) {
             glEnableClientState(GL_VERTEX_ARRAY);
             glDisableClientState(GL_NORMAL_ARRAY);
             glEnableClientState(GL_COLOR_ARRAY);
         },
         [] {
             return enables({GL_VERTEX_ARRAY, GL_NORMAL_ARRAY, GL_COLOR_ARRAY});
         }},
        {"program", [](const Objects&) { return GlStateSave().program(); },
         [](const Objects& o) { glUseProgram(o.programs[0]); },
         [](const Objects& o) { glUseProgram(o.programs[1]); },
         [] { return ints(GL_CURRENT_PROGRAM); }},
        {"framebuffer", [](const Objects&) { return GlStateSave().framebuffer(); },
         [](const Objects& o) { glBindFramebuffer(GL_FRAMEBUFFER, o.fbo[0]); },
         [](const Objects& o) { glBindFramebuffer(GL_FRAMEBUFFER, o.fbo[1]); },
         [] {
             // GL_FRAMEBUFFER binds draw and read at once, so both bindings are read and both must
             // come back.
             std::vector<GLint> v = ints(GL_DRAW_FRAMEBUFFER_BINDING);
             v.push_back(ints(GL_READ_FRAMEBUFFER_BINDING)[0]);
             return v;
         }},
        {"viewport", [](const Objects&) { return GlStateSave().viewport(); },
         [](const Objects&) { glViewport(1, 2, 30, 40); },
         [](const Objects&) { glViewport(0, 0, 8, 8); }, [] { return ints(GL_VIEWPORT, 4); }},
        {"buffer bindings", [](const Objects&) { return GlStateSave().bufferBindings(); },
         [](const Objects& o) {
             glBindBuffer(GL_ARRAY_BUFFER, o.buffers[0]);
             glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, o.buffers[1]);
         },
         [](const Objects& o) {
             glBindBuffer(GL_ARRAY_BUFFER, o.buffers[2]);
             glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, o.buffers[3]);
         },
         [] {
             std::vector<GLint> v = ints(GL_ARRAY_BUFFER_BINDING);
             v.push_back(ints(GL_ELEMENT_ARRAY_BUFFER_BINDING)[0]);
             return v;
         }},
        {"texture unit 1 and the active unit",
         [](const Objects&) { return GlStateSave().texture2D(1); },
         [](const Objects& o) {
             // The texture is bound on unit 1, then unit 0 is made active again; inside leaves
             // unit 1 active, so this one case checks both the binding and the active unit.
             glActiveTexture(GL_TEXTURE1);
             glBindTexture(GL_TEXTURE_2D, o.textures[0]);
             glActiveTexture(GL_TEXTURE0);
         },
         [](const Objects& o) {
             glActiveTexture(GL_TEXTURE1);
             glBindTexture(GL_TEXTURE_2D, o.textures[1]);
         },
         [] {
             // The reading needs unit 1 active to see its binding, and it restores the active unit
             // afterwards so it does not change the value it reports.
             const GLint active = ints(GL_ACTIVE_TEXTURE)[0];
             glActiveTexture(GL_TEXTURE1);
             const GLint bound = ints(GL_TEXTURE_BINDING_2D)[0];
             glActiveTexture(GLenum(active));
             return std::vector<GLint>{active, bound};
         }},
    };
    return table;
}

// Puts back the framebuffer, the program and the active unit between cases and at the end of a
// test, before Objects deletes the names they may still have bound.
void resetState()
{
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
    glActiveTexture(GL_TEXTURE0);
}

// For each case: set the caller's state, read it, open a scope, change the state, and after the
// scope expect the first reading back, with no GL error at any step.
TEST(GlStateScope, EveryItemIsBackAfterTheScope)
{
    Objects objects;
    ASSERT_EQ(GLenum(GL_NO_ERROR), glGetError());
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        c.before(objects);
        ASSERT_EQ(GLenum(GL_NO_ERROR), glGetError());
        const std::vector<GLint> found = c.read();
        {
            GlStateScope scope(c.what(objects));
            EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
            // Opening a scope only saves; any change here would make the final comparison
            // meaningless.
            EXPECT_EQ(found, c.read()) << "the scope itself changed nothing";
            c.inside(objects);
            EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
            // Guards against a vacuous pass: if inside matched before, the restore check would
            // succeed with no restore at all.
            EXPECT_NE(found, c.read()) << "the case changes what it saves";
        }
        EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
        EXPECT_EQ(found, c.read());
        // Runs before the next case reads, so that case's before step starts from the default
        // framebuffer, no program and unit 0.
        resetState();
    }
}

// All items at once, two scopes nested: each puts back its own level.
TEST(GlStateScope, AllItemsTogetherAndNested)
{
    // All seven items in one chained save, used by both scopes: the outer level holds every before
    // state, the middle level every inside state.
    Objects objects;
    GlStateSave all;
    all.attributes(GL_ENABLE_BIT | GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT)
        .clientAttributes(GL_CLIENT_VERTEX_ARRAY_BIT)
        .program()
        .framebuffer()
        .viewport()
        .bufferBindings()
        .texture2D(1);
    // One reading per case, in table order, so a mismatch points at the case that failed.
    auto readAll = [] {
        std::vector<std::vector<GLint>> v;
        for (const Case& c : cases())
            v.push_back(c.read());
        return v;
    };
    for (const Case& c : cases())
        c.before(objects);
    const auto outer = readAll();
    {
        GlStateScope first(all);
        for (const Case& c : cases())
            c.inside(objects);
        ASSERT_EQ(GLenum(GL_NO_ERROR), glGetError());
        const auto middle = readAll();
        {
            GlStateScope second(all);
            // The inner scope writes the before states back, which differ from the middle level,
            // so closing it has real work to undo.
            for (const Case& c : cases())
                c.before(objects);
            EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
        }
        EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
        // Closing the inner scope must give the middle level, not the outer one.
        EXPECT_EQ(middle, readAll());
    }
    EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
    EXPECT_EQ(outer, readAll());
    resetState();
}

// The draw buffer is framebuffer state that the colour attribute group also
// holds: popped onto a framebuffer bound inside the scope it would clobber
// that one's and leave the caller's as it was set inside.
TEST(GlStateScope, DrawBufferStaysWithItsFramebuffer)
{
    Objects objects;
    glBindFramebuffer(GL_FRAMEBUFFER, objects.fbo[0]);
    // fbo[0] gets attachment 0 as its draw buffer before the scope.
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    {
        // Both the framebuffer binding and the colour group, whose saved copy includes fbo[0]'s
        // draw buffer.
        GlStateScope scope(GlStateSave().framebuffer().attributes(GL_COLOR_BUFFER_BIT));
        glBindFramebuffer(GL_FRAMEBUFFER, objects.fbo[1]);
        // Changes the draw buffer of fbo[1], the framebuffer bound inside the scope.
        glDrawBuffer(GL_NONE);
        EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
    }
    EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
    EXPECT_EQ(GLint(objects.fbo[0]), ints(GL_FRAMEBUFFER_BINDING)[0]);
    // Passes only if fbo[0] was bound again before the colour group was restored, so the saved
    // draw buffer landed on fbo[0].
    EXPECT_EQ(GLint(GL_COLOR_ATTACHMENT0), ints(GL_DRAW_BUFFER)[0]);
    glBindFramebuffer(GL_FRAMEBUFFER, objects.fbo[1]);
    // Had the colour group been restored while fbo[1] was still bound, fbo[1] would read
    // GL_COLOR_ATTACHMENT0 here.
    EXPECT_EQ(GLint(GL_NONE), ints(GL_DRAW_BUFFER)[0]) << "the inner framebuffer keeps its own";
    resetState();
    EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
}

} // namespace
