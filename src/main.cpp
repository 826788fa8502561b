// Vistrel: process entry.
#include "startup.h"

#include <QApplication>

int main(int argc, char** argv)
{
    setDefaultSurfaceFormat();
    QApplication app(argc, argv);
    // Its result becomes the exit status of the process.
    return runVistrel(app);
}
