// The start-up OpenGL capability check.
#pragma once

#include <QStringList>

class QOpenGLContext;
class QSurface;

// Makes context current on surface, then initialises the extension loader.
// Appends its findings to messages ("Supported Glew version: ..." first).
// Returns false only when the loader cannot be initialised (no context, no
// GL version, OpenGL 1.0 only); a missing glGenerateMipmap is recorded but
// is not a failure.
bool checkOpenGLSupport(QOpenGLContext* context, QSurface* surface, QStringList& messages);
