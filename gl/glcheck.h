// The start-up OpenGL capability check.
#pragma once

#include <QStringList>

// Initialises the extension loader in the context the caller made current
// (contextCurrent false: there is none). Appends its findings to messages,
// "Supported Glew version: ..." first. Returns false only when the loader
// cannot be initialised (no context, no GL version, OpenGL 1.0 only); a
// missing glGenerateMipmap is recorded but is not a failure.
bool checkOpenGLSupport(bool contextCurrent, QStringList& messages);
