// Reporting a pending GL error with a readable explanation, to a log file in
// the working directory.
#pragma once

#include <GL/glew.h>

// Reads glGetError(). Returns true when no error was pending. Otherwise
// writes "GLerror_<context>_log.txt" in the working directory (replacing an
// older one): "<context>:\n" when context is not empty, then
// "Error (<code>): <text>\n"; returns false, also when the file cannot be
// written. A null context counts as empty. Needs a current GL context.
bool glErrorLog(const char* context);

// The explanation glErrorLog writes for a GL error code; "Unrecognized error"
// for a code that is not a GL error. Never null.
const char* glErrorText(GLenum code);
