// Whether a GL context is current on the calling thread, for code that
// includes GLEW (Qt's context header cannot share a unit with glew.h). Every
// GL call of the program runs with its context current; the entry points that
// make GL calls outside the frame assert it, so that a call from an input
// handler or a destructor shows up in the tests instead of touching whatever
// context happens to be current.
#pragma once

#include <functional>

class QObject;

// True when the calling thread has a current context made current through Qt.
bool glContextIsCurrent();

// Runs release in receiver's thread when the context current now is about to
// be destroyed (the context is still usable then: make it current first).
// Returns false, connecting nothing, when no context is current.
bool whenCurrentContextGoes(QObject* receiver, std::function<void()> release);
