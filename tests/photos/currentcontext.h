// The GL context current on the calling thread (kept out of units that
// include GLEW).
#pragma once

class QOpenGLContext;

QOpenGLContext* currentGlContext();
