// Context queries kept apart from GLEW (see the header).
#include "glcontextcheck.h"

#include <QOpenGLContext>

QObject* currentGlContext()
{
    return QOpenGLContext::currentContext();
}

bool glContextsShareObjects(QObject* a, QObject* b)
{
    auto* ca = qobject_cast<QOpenGLContext*>(a);
    auto* cb = qobject_cast<QOpenGLContext*>(b);
    return ca && cb && (ca == cb || QOpenGLContext::areSharing(ca, cb));
}
