// Making a hidden upload context (GLEW here, never Qt's GL headers).
#include <GL/glew.h>

#include "uploadcache.h"

bool makeUploadContext(OffscreenContext& context, QOpenGLContext* share, const char* purpose)
{
    if (!context.create(share)) {
        qWarning("%s: cannot create the upload context", purpose);
        return false;
    }
    CurrentContextScope current(context);
    if (!current.ok()) {
        qWarning("%s: cannot make the upload context current", purpose);
        return false;
    }
    // GLEW's entry points are process-wide; load them if no one has.
    if (!glGenBuffers || !glCompressedTexImage2D) {
        glewExperimental = GL_TRUE;
        glewInit();
    }
    return true;
}
