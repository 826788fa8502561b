// The current-context query, kept apart from GLEW (see the header).
#include "glcurrent.h"

#include <QOpenGLContext>

bool glContextIsCurrent()
{
    return QOpenGLContext::currentContext() != nullptr;
}

bool whenCurrentContextGoes(QObject* receiver, std::function<void()> release)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context)
        return false;
    QObject::connect(context, &QOpenGLContext::aboutToBeDestroyed, receiver, std::move(release));
    return true;
}
