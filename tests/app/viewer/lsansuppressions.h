// The soak's leak check (see lsansuppressions.cpp): what it leaves out, and
// the driver kept mapped so that its blocks can be named.
#pragma once

// Keeps every loaded DRI driver mapped until the process ends. Call once a
// GL context exists.
void keepGlDriverLoaded();
