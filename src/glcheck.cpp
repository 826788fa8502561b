// OpenGL capability check.
#include "glcheck.h"

#include <GL/glew.h>
#include <QOpenGLContext>

bool checkOpenGLSupport(QOpenGLContext* context, QSurface* surface, QStringList& messages)
{
    const bool current = context && context->isValid() && context->makeCurrent(surface);
    messages.append(QStringLiteral("Supported Glew version: %1")
                        .arg(QString::fromLatin1(
                            reinterpret_cast<const char*>(glewGetString(GLEW_VERSION)))));
    // Without a current context glewInit has nothing to ask; report it the
    // way the loader itself reports a missing GL version.
    const GLenum code = current ? glewInit() : GLenum(GLEW_ERROR_NO_GL_VERSION);
    if (code != GLEW_OK) {
        messages.append(
            QString::fromLatin1(reinterpret_cast<const char*>(glewGetErrorString(code))));
        if (current)
            context->doneCurrent();
        return false;
    }
    if (!glGenerateMipmap)
        messages.append(QStringLiteral("glGenerateMipmap: not supported"));
    context->doneCurrent();
    return true;
}
