// Start-up of the viewer, apart from the process entry so that tests can run
// the whole program in their own process.
#pragma once

class Document;
class QApplication;

// The default surface format every context of the program gets: OpenGL 2.1
// or later, compatibility profile, 24-bit depth. Call before the
// application object exists.
void setDefaultSurfaceFormat();

// Everything after the application object exists: names the organisation and
// application, checks OpenGL (a failure shows the "OpenGL error" box and
// returns 0 without touching the settings), loads the settings, shows the
// splash and the main window, opens the first remaining command-line
// argument as a dataset, runs the event loop, and saves the settings when it
// returned 0. Returns the event loop's result. doc is the process's scene,
// made once after the application object.
int runVistrel(QApplication& app, Document& doc);
