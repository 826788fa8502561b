// GL error reporter.
#include "glerrorlog.h"

#include <cstdio>
#include <string>

// Each GL error code maps to fixed text; GL_NO_ERROR and any other value fall to the default.
const char* glErrorText(GLenum code)
{
    switch (code) {
    case GL_INVALID_ENUM:
        return "An unacceptable value is specified for an enumerated argument.";
    case GL_INVALID_VALUE:
        return "A numeric argument is out of range.";
    case GL_INVALID_OPERATION:
        return "The specified operation is not allowed in the current state.";
    case GL_STACK_OVERFLOW:
        return "This command would cause a stack overflow.";
    case GL_STACK_UNDERFLOW:
        return "This command would cause a stack underflow.";
    case GL_OUT_OF_MEMORY:
        // The tab is part of the established message text.
        return "There is not enough memory left to execute\tthe command.";
    case GL_INVALID_FRAMEBUFFER_OPERATION:
        return "The framebuffer is not framebuffer-complete.";
    default:
        return "Unrecognized error";
    }
}

bool glErrorLog(const char* context)
{
    // glGetError returns and clears one pending error flag per call, so only one error is reported
    // here and any others stay pending for later calls.
    const GLenum code = glGetError();
    if (code == GL_NO_ERROR)
        return true;
    // The context goes into the file name as is: "draw" gives "GLerror_draw_log.txt", while null
    // or "" gives "GLerror__log.txt".
    const std::string ctx = context ? context : "";
    const std::string name = "GLerror_" + ctx + "_log.txt";
    // Mode "w" truncates, so each report replaces the last one for the same context.
    std::FILE* f = std::fopen(name.c_str(), "w");
    if (!f)
        return false;
    if (!ctx.empty())
        std::fprintf(f, "%s:\n", ctx.c_str());
    // The code is printed in decimal, e.g. GL_INVALID_ENUM (0x0500) as 1280.
    std::fprintf(f, "Error (%d): %s\n", int(code), glErrorText(code));
    std::fclose(f);
    return false;
}
