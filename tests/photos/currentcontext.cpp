// Current context, without GLEW.
#include "currentcontext.h"

#include <QOpenGLContext>

QOpenGLContext* currentGlContext()
{
    return QOpenGLContext::currentContext();
}
