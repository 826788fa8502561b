// OpenGL capability check. (No Qt OpenGL header here: it cannot share a unit
// with glew.h.)
#include "glcheck.h"

#include <GL/glew.h>

bool checkOpenGLSupport(bool contextCurrent, QStringList& messages)
{
    messages.append(
        QStringLiteral("Supported Glew version: %1")
            .arg(QString::fromLatin1(reinterpret_cast<const char*>(glewGetString(GLEW_VERSION)))));
    // Without a current context glewInit has nothing to ask; report it the
    // way the loader itself reports a missing GL version.
    const GLenum code = contextCurrent ? glewInit() : GLenum(GLEW_ERROR_NO_GL_VERSION);
    if (code != GLEW_OK) {
        messages.append(
            QString::fromLatin1(reinterpret_cast<const char*>(glewGetErrorString(code))));
        return false;
    }
    if (!glGenerateMipmap)
        messages.append(QStringLiteral("glGenerateMipmap: not supported"));
    return true;
}
