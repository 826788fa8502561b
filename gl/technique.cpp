// GLSL program loading from source files.
#include "technique.h"

#include "glerrorlog.h"

#include <QtGlobal>

#include <cstdio>
#include <vector>

namespace {

bool s_logging = false;

// Reads a whole source file; false when it cannot be read or is empty.
bool readSource(const std::string& path, std::vector<char>& text)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long length = ok ? std::ftell(f) : -1;
    ok = length > 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        text.assign(size_t(length) + 1, '\0');
        // In text mode fewer bytes than the length may arrive (line endings);
        // the NUL after what arrived ends the source.
        const size_t got = std::fread(text.data(), 1, size_t(length), f);
        text[got] = '\0';
        ok = got > 0;
    }
    std::fclose(f);
    return ok;
}

// An info log with its GL length, which counts the terminating NUL.
struct InfoLog
{
    GLint length = 0;
    std::string text;
};

// Shaders and programs report their logs through twin entry points with the
// same signatures.
InfoLog infoLog(GLuint object, PFNGLGETSHADERIVPROC getLength, PFNGLGETSHADERINFOLOGPROC getText)
{
    InfoLog log;
    getLength(object, GL_INFO_LOG_LENGTH, &log.length);
    if (log.length > 0) {
        std::vector<char> buffer(size_t(log.length) + 1, '\0');
        getText(object, log.length, nullptr, buffer.data());
        log.text = buffer.data();
    }
    return log;
}

InfoLog shaderInfoLog(GLuint shader)
{
    return infoLog(shader, glGetShaderiv, glGetShaderInfoLog);
}

InfoLog programInfoLog(GLuint program)
{
    return infoLog(program, glGetProgramiv, glGetProgramInfoLog);
}

// Writes the header, then "OK\n" for a log of length below 2 (nothing but
// the terminator), else the log and "\n".
void writeLog(const std::string& fileName, const std::string& header, const InfoLog& log)
{
    std::FILE* f = std::fopen(fileName.c_str(), "w");
    if (!f)
        return;
    std::fputs(header.c_str(), f);
    if (log.length < 2)
        std::fputs("OK\n", f);
    else
        std::fprintf(f, "%s\n", log.text.c_str());
    std::fclose(f);
}

} // namespace

Technique::Technique(const char* vertexPath, const char* fragmentPath)
{
    _vertex.type = GL_VERTEX_SHADER;
    _fragment.type = GL_FRAGMENT_SHADER;
    if (vertexPath) {
        _vertex.present = true;
        _vertex.path = vertexPath;
    }
    if (fragmentPath) {
        _fragment.present = true;
        _fragment.path = fragmentPath;
    }
}

Technique::~Technique() = default;

void Technique::setLogging(bool on)
{
    s_logging = on;
}

bool Technique::logging()
{
    return s_logging;
}

bool Technique::bind()
{
    if (_failed)
        return false;
    if (!glIsProgram(_program)) {
        if (!_vertex.present && !_fragment.present)
            return false;
        if (!build())
            return false;
    }
    glUseProgram(_program);
    return true;
}

void Technique::release()
{
    deleteObjects();
    _failed = false;
}

void Technique::deleteObjects()
{
    for (Stage* stage : {&_vertex, &_fragment}) {
        if (stage->shader)
            glDeleteShader(stage->shader);
        stage->shader = 0;
    }
    if (_program)
        glDeleteProgram(_program);
    _program = 0;
}

bool Technique::buildStage(Stage& stage)
{
    std::vector<char> text;
    if (!readSource(stage.path, text)) {
        std::printf("could not find file %s\n", stage.path.c_str());
        std::fflush(stdout);
        qFatal("Shader file not found");
    }
    stage.shader = glCreateShader(stage.type);
    const char* source = text.data();
    glShaderSource(stage.shader, 1, &source, nullptr);
    glCompileShader(stage.shader);
    glAttachShader(_program, stage.shader);
    if (s_logging)
        writeLog(stage.path + "_log.txt", "Shader " + stage.path + ":\n",
                 shaderInfoLog(stage.shader));
    GLint compiled = GL_FALSE;
    glGetShaderiv(stage.shader, GL_COMPILE_STATUS, &compiled);
    return compiled == GL_TRUE;
}

bool Technique::build()
{
    // A stale program name (from a context that is gone) must not be deleted
    // here: it may name another object now.
    _program = glCreateProgram();
    if (!glErrorLog("")) {
        if (_program && glIsProgram(_program))
            glDeleteProgram(_program);
        _program = 0;
        return false;
    }
    for (Stage* stage : {&_vertex, &_fragment}) {
        if (stage->present && !buildStage(*stage)) {
            deleteObjects();
            _failed = true;
            return false;
        }
    }

    const std::string number = std::to_string(_program);
    glLinkProgram(_program);
    if (s_logging)
        writeLog("program_link" + number + "_log.txt", "Program " + number + " link:\n",
                 programInfoLog(_program));
    GLint status = GL_FALSE;
    glGetProgramiv(_program, GL_LINK_STATUS, &status);
    if (status == GL_TRUE) {
        glValidateProgram(_program);
        glGetProgramiv(_program, GL_VALIDATE_STATUS, &status);
        // Also written when validation fails: its message lands in this log.
        if (s_logging)
            writeLog("program" + number + "_log.txt", "Program " + number + ":\n",
                     programInfoLog(_program));
    }
    if (status != GL_TRUE) {
        deleteObjects();
        _failed = true;
        return false;
    }
    return true;
}
