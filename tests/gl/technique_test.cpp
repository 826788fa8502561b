// Technique: building the shipped programs, lazy build, failure handling and
// the log files; glErrorLog's table and file.
#include "gl/glerrorlog.h"
#include "gl/technique.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Builds the path of a shipped shader from the folder of the running test binary, so the shaders
// must be staged in a "shaders" folder beside it.
QString shippedShader(const char* name)
{
    return QCoreApplication::applicationDirPath() + "/shaders/" + name;
}

// An unopenable file yields a marker that names its path rather than an empty string, so a missing
// log fails a comparison against an expected text and shows which file was absent.
QString readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing " + path + ">";
    return QString::fromUtf8(f.readAll());
}

// On failure, ASSERT_TRUE only returns from this void helper and the calling test goes on, so a
// failed write surfaces later as a build or comparison failure.
void writeFile(const QString& path, const QByteArray& text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// Each glGetError call returns and clears one recorded error, so it is polled until GL_NO_ERROR
// and leaves nothing stale for the next check.
void clearGlErrors()
{
    while (glGetError() != GL_NO_ERROR) {
    }
}

// Queries the GL binding rather than trusting Technique; 0 means no program is in use.
GLuint currentProgram()
{
    GLint p = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &p);
    return GLuint(p);
}

// Minimal GLSL 1.20 sources that the tests write into the working directory as shader files; the
// plain pair compiles and links.
const QByteArray kPlainVertex = "#version 120\nvoid main() { gl_Position = ftransform(); }\n";
const QByteArray kPlainFragment =
    "#version 120\nvoid main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); }\n";
// Fails to compile because the identifier is never declared.
const QByteArray kBrokenFragment = "#version 120\nvoid main() { gl_FragColor = undefinedThing; }\n";
// Compiles on its own but reads a varying no vertex stage writes: link error.
const QByteArray kUnlinkableFragment =
    "#version 120\nvarying vec4 neverWritten;\nvoid main() { gl_FragColor = neverWritten; }\n";

// Runs each test in a fresh working directory, where the log files land, with
// logging off and no program current.
class TechniqueTest : public ::testing::Test
{
protected:
    // The temporary directory is made current first, because Technique writes its log files into
    // the current directory; logging off, no program bound and drained errors give every test the
    // same starting state.
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        _previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(_dir.path()));
        Technique::setLogging(false);
        glUseProgram(0);
        clearGlErrors();
    }
    // The previous directory is restored after unbinding, so the temporary directory is no longer
    // current when _dir removes it.
    void TearDown() override
    {
        glUseProgram(0);
        Technique::setLogging(false);
        QDir::setCurrent(_previous);
    }
    // Plain files only, sorted by name, so results compare directly against a sorted QStringList.
    QStringList files() const { return QDir(_dir.path()).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir _dir;
    QString _previous;
};

TEST_F(TechniqueTest, ShippedProgramsBuildBindAndOfferTheirUniforms)
{
    struct Case
    {
        const char* vertex;
        const char* fragment;
        std::vector<const char*> uniforms;
    };
    const Case cases[] = {
        {"proj.vp", "proj.fp", {"s", "t", "q", "color_tex", "texAlpha", "lightingEnabled"}},
        {"framelet.vp", "framelet.fp", {"viewDir", "shotDir", "highlighted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vertex);
        Technique technique(shippedShader(c.vertex).toLocal8Bit().constData(),
                            shippedShader(c.fragment).toLocal8Bit().constData());
        // Construction alone compiles nothing: program() stays 0 until the first bind() builds it.
        EXPECT_EQ(technique.program(), 0u) << "built before the first bind";
        ASSERT_TRUE(technique.bind());
        EXPECT_NE(technique.program(), 0u);
        EXPECT_EQ(currentProgram(), technique.program());
        // glGetUniformLocation returns -1 for a name that is not an active uniform, so each listed
        // uniform must actually be used by the shipped shader.
        for (const char* name : c.uniforms)
            EXPECT_GE(glGetUniformLocation(technique.program(), name), 0) << name;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        // The program is unbound before release(), so release() runs with nothing current and must
        // still raise no GL error.
        glUseProgram(0);
        technique.release();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    // With logging off, building both shipped programs must leave the working directory empty.
    EXPECT_TRUE(files().isEmpty()) << "logging is off by default";
}

TEST_F(TechniqueTest, SecondBindReusesTheProgramWithoutReadingSources)
{
    writeFile("a.vp", kPlainVertex);
    writeFile("a.fp", kPlainFragment);
    Technique technique("a.vp", "a.fp");
    ASSERT_TRUE(technique.bind());
    const GLuint program = technique.program();
    glUseProgram(0);
    // A second build would find no files and end the process.
    ASSERT_TRUE(QFile::remove("a.vp"));
    ASSERT_TRUE(QFile::remove("a.fp"));
    // This can only succeed if bind() reuses the stored program, because the removed sources make
    // any rebuild impossible.
    ASSERT_TRUE(technique.bind());
    EXPECT_EQ(technique.program(), program);
    EXPECT_EQ(currentProgram(), program);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    glUseProgram(0);
    technique.release();
}

TEST_F(TechniqueTest, LogsAreWrittenOnlyWhenLoggingIsOn)
{
    writeFile("a.vp", kPlainVertex);
    writeFile("a.fp", kPlainFragment);
    {
        Technique quiet("a.vp", "a.fp");
        ASSERT_TRUE(quiet.bind());
        quiet.release();
    }
    // Only the two sources are present, so the quiet build wrote no log file.
    EXPECT_EQ(files(), QStringList({"a.fp", "a.vp"}));

    Technique::setLogging(true);
    Technique logged("a.vp", "a.fp");
    ASSERT_TRUE(logged.bind());
    // Program log names embed the GL program name, so they can only be built after bind() has
    // produced it.
    const QString n = QString::number(logged.program());
    EXPECT_EQ(readAll("a.vp_log.txt"), "Shader a.vp:\nOK\n");
    EXPECT_EQ(readAll("a.fp_log.txt"), "Shader a.fp:\nOK\n");
    EXPECT_EQ(readAll("program_link" + n + "_log.txt"), "Program " + n + " link:\nOK\n");
    EXPECT_EQ(readAll("program" + n + "_log.txt"), "Program " + n + ":\nOK\n");
    // The two sources plus four logs: one for each shader, one for the link and one for the
    // program.
    EXPECT_EQ(files().size(), 6);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    glUseProgram(0);
    logged.release();
}

// A program that fails to build is never made current (that would raise a GL
// error in every frame that uses it) and is not rebuilt by later binds.
TEST_F(TechniqueTest, FailedBuildsBindNothing)
{
    struct Case
    {
        const char* name;
        QByteArray fragment;
        bool logging;
        QStringList logs;   // log files expected, by pattern
        QString failureLog; // the one that carries the compiler's message
    };
    const Case cases[] = {
        {"compile error, logging off", kBrokenFragment, false, {}, {}},
        {"link error, logging off", kUnlinkableFragment, false, {}, {}},
        {"compile error, logging on",
         kBrokenFragment,
         true,
         {"b.fp_log.txt", "b.vp_log.txt"},
         "b.fp_log.txt"},
        {"link error, logging on",
         kUnlinkableFragment,
         true,
         {"b.fp_log.txt", "b.vp_log.txt", "program_link*_log.txt"},
         "program_link*_log.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files left by the previous case are removed, so each case counts only the logs it
        // produced itself.
        for (const QString& f : files())
            QFile::remove(f);
        writeFile("b.vp", kPlainVertex);
        writeFile("b.fp", c.fragment);
        Technique::setLogging(c.logging);
        Technique technique("b.vp", "b.fp");
        EXPECT_FALSE(technique.bind());
        EXPECT_TRUE(technique.failed());
        EXPECT_EQ(currentProgram(), 0u);
        // The second bind also fails and leaves nothing current, showing that the failure is
        // remembered rather than the build being tried again.
        EXPECT_FALSE(technique.bind());
        EXPECT_EQ(currentProgram(), 0u);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        const QDir dir(_dir.path());
        // Only *_log.txt names are counted, so the b.vp and b.fp sources do not affect the count.
        const QStringList logs = dir.entryList({"*_log.txt"}, QDir::Files, QDir::Name);
        EXPECT_EQ(logs.size(), c.logs.size()) << logs.join(", ").toStdString();
        for (const QString& pattern : c.logs)
            EXPECT_EQ(dir.entryList({pattern}, QDir::Files).size(), 1) << pattern.toStdString();
        if (!c.failureLog.isEmpty()) {
            const QStringList found = dir.entryList({c.failureLog}, QDir::Files);
            ASSERT_EQ(found.size(), 1);
            const QString text = readAll(found.front());
            // The failure log keeps its header but must not end in the success body "OK".
            EXPECT_TRUE(text.startsWith("Shader b.fp:\n") || text.startsWith("Program "))
                << text.toStdString();
            EXPECT_FALSE(text.endsWith(":\nOK\n")) << text.toStdString();
        }
    }
}

// A GL error pending when the program is created is reported with an empty
// context; the program is not bound, and a later bind builds it.
TEST_F(TechniqueTest, GlErrorAtCreationIsLoggedAndRetried)
{
    writeFile("a.vp", kPlainVertex);
    writeFile("a.fp", kPlainFragment);
    Technique technique("a.vp", "a.fp");
    glEnable(GLenum(0x7fff)); // GL_INVALID_ENUM, still pending at the build
    EXPECT_FALSE(technique.bind());
    EXPECT_EQ(currentProgram(), 0u);
    // Unlike a compile or link error, a pending GL error does not mark the technique as failed,
    // and that is what allows the next bind to build.
    EXPECT_FALSE(technique.failed());
    // The empty context gives a double underscore in the file name and no "context:" header line,
    // matching the "" case of the glErrorLog test below.
    EXPECT_EQ(readAll("GLerror__log.txt"),
              "Error (1280): An unacceptable value is specified for an enumerated argument.\n");
    // The failed bind consumed the pending error, so this bind builds and binds normally.
    ASSERT_TRUE(technique.bind());
    EXPECT_NE(technique.program(), 0u);
    EXPECT_EQ(currentProgram(), technique.program());
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    glUseProgram(0);
    technique.release();
}

TEST_F(TechniqueTest, VertexOnlyProgramBuilds)
{
    writeFile("only.vp", kPlainVertex);
    // A null fragment path means only the vertex stage is built and linked.
    Technique technique("only.vp", nullptr);
    ASSERT_TRUE(technique.bind());
    EXPECT_EQ(currentProgram(), technique.program());
    glUseProgram(0);
    technique.release();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

using TechniqueDeathTest = TechniqueTest;

// EXPECT_DEATH runs each block in a child process; the source is read lazily, so bind() is what
// ends the process, and both a missing file and an empty one must print "Shader file not found".
TEST_F(TechniqueDeathTest, MissingOrEmptySourceEndsTheProgram)
{
    writeFile("a.vp", kPlainVertex);
    writeFile("empty.fp", "");
    for (const char* fragment : {"missing.fp", "empty.fp"}) {
        SCOPED_TRACE(fragment);
        EXPECT_DEATH(
            {
                Technique technique("a.vp", fragment);
                technique.bind();
            },
            "Shader file not found");
    }
}

TEST(GlErrorText, TableOfCodes)
{
    const struct
    {
        GLenum code;
        const char* text;
    } cases[] = {
        {1280, "An unacceptable value is specified for an enumerated argument."},
        {1281, "A numeric argument is out of range."},
        {1282, "The specified operation is not allowed in the current state."},
        {1283, "This command would cause a stack overflow."},
        {1284, "This command would cause a stack underflow."},
        {1285, "There is not enough memory left to execute\tthe command."},
        {1286, "The framebuffer is not framebuffer-complete."},
        {0, "Unrecognized error"},
        {1279, "Unrecognized error"},
        {1287, "Unrecognized error"},
    };
    // Codes just outside the known range, as well as 0, fall back to "Unrecognized error".
    for (const auto& c : cases)
        EXPECT_STREQ(glErrorText(c.code), c.text) << c.code;
}

TEST_F(TechniqueTest, GlErrorLogWritesPendingErrorsOnly)
{
    clearGlErrors();
    // With nothing pending, glErrorLog returns true and creates no file.
    EXPECT_TRUE(glErrorLog("quiet"));
    EXPECT_TRUE(files().isEmpty());

    struct Case
    {
        const char* context;
        std::function<void()> trigger;
        QString file;
        QString text;
    };
    // Each trigger raises one GL error; the file is named "GLerror_" + context + "_log.txt", and a
    // non-empty context adds a "context:" line before the error text.
    const Case cases[] = {
        {"enum", [] { glEnable(GLenum(0x7fff)); }, "GLerror_enum_log.txt",
         "enum:\nError (1280): An unacceptable value is specified for an enumerated argument.\n"},
        {"", [] { glLineWidth(-1.0f); }, "GLerror__log.txt",
         "Error (1281): A numeric argument is out of range.\n"},
        {"pop", [] { glPopMatrix(); }, "GLerror_pop_log.txt",
         "pop:\nError (1284): This command would cause a stack underflow.\n"},
        {"end", [] { glEnd(); }, "GLerror_end_log.txt",
         "end:\nError (1282): The specified operation is not allowed in the current state.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        c.trigger();
        // false reports that an error was pending.
        EXPECT_FALSE(glErrorLog(c.context));
        EXPECT_EQ(readAll(c.file), c.text);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "the error is consumed";
    }

    // An error file that cannot be written still reports the error.
    glEnable(GLenum(0x7fff));
    // The context becomes part of the file path, so this names a file inside a missing directory;
    // the error is still reported with false and cleared.
    EXPECT_FALSE(glErrorLog("no-such-dir/x"));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

} // namespace
