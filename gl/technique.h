// A GLSL program built from a vertex and a fragment source file at its first
// bind, with optional log files of the compiler and linker output.
#pragma once

#include <GL/glew.h>

#include <string>

class Technique
{
public:
    // Records copies of the two paths; a null path leaves that stage out.
    // Makes no GL call, so it may run before any GL context exists.
    Technique(const char* vertexPath, const char* fragmentPath);
    // Makes no GL call either: the program and shaders belong to the context
    // they were built in. Call release() first, with that context current,
    // to free them before the context goes.
    ~Technique();
    Technique(const Technique&) = delete;
    Technique& operator=(const Technique&) = delete;

    // Builds the program in the current context if it does not exist yet,
    // then makes it current with glUseProgram and returns true.
    // Returns false, binding nothing, when the build fails:
    //  - a GL error when creating the program (reported through
    //    glErrorLog(""); the next bind() tries again);
    //  - a compile, link or validation failure (logs written when logging is
    //    on). The broken program is deleted and never made current, and later
    //    calls return false at once without rebuilding: binding it would
    //    raise a GL error in every frame that uses it.
    // With neither stage present nothing is built or bound: returns false.
    // A missing or empty source file is fatal: "could not find file <path>"
    // on standard output, then the process ends with "Shader file not found".
    bool bind();

    // The program name; 0 before the first successful build.
    GLuint program() const { return _program; }
    // True after a compile, link or validation failure.
    bool failed() const { return _failed; }

    // Deletes the program and shaders in the current context (which must be
    // the one they were built in); the next bind() builds again.
    void release();

    // Class-wide switch, off by default. When on, every build writes
    // "<stage path>_log.txt" per compiled stage, "program_link<N>_log.txt"
    // and "program<N>_log.txt" (N the program name), each replacing an older
    // file of the same name. Not thread-safe: set it on the GUI thread.
    static void setLogging(bool on);
    static bool logging();

private:
    struct Stage
    {
        bool present = false;
        std::string path;
        GLenum type = 0;
        GLuint shader = 0;
    };

    bool build();
    bool buildStage(Stage& stage);
    void deleteObjects();

    GLuint _program = 0;
    bool _failed = false;
    Stage _vertex;
    Stage _fragment;
};
