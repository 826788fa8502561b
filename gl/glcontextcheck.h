// Which GL context is current, for code that includes GLEW: Qt's context
// header cannot be included in the same unit as glew.h.
#pragma once

class QObject;

// The current QOpenGLContext, or null.
QObject* currentGlContext();
// True when a and b are the same context or share their objects.
bool glContextsShareObjects(QObject* a, QObject* b);
