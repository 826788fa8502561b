// Vistrel: process entry.
#include "scene/document.h"
#include "startup.h"

#include <QApplication>

int main(int argc, char** argv)
{
    setDefaultSurfaceFormat();
    QApplication app(argc, argv);
    // The one scene of the process; it outlives the window that shows it.
    Document document;
    return runVistrel(app, document);
}
