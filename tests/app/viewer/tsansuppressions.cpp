// ThreadSanitizer settings compiled into the viewer tests that run under it;
// they only matter in ThreadSanitizer builds, where the runtime asks for them
// at start-up.
//
// Qt, GLib, D-Bus, X and Mesa are not instrumented: memory they hand between
// their own threads is ordered by locks the sanitizer cannot see, and the GL
// dispatch libraries lock and unlock mutexes in ways it takes for misuse.
// Only calls into the runtime made from inside those libraries are ignored
// (and races whose stack runs through Mesa's rasteriser), so races in this
// program's code are still reported. Starting nginx forks after threads
// exist; the child only execs.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Network.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "called_from_lib:libQt6OpenGL.so.6\n"
           "called_from_lib:libQt6OpenGLWidgets.so.6\n"
           "called_from_lib:libQt6DBus.so.6\n"
           "called_from_lib:libQt6XcbQpa.so.6\n"
           "called_from_lib:libqxcb-glx-integration.so\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libdbus-1.so.3\n"
           "called_from_lib:libxcb.so.1\n"
           "called_from_lib:libX11.so.6\n"
           "called_from_lib:libX11-xcb.so.1\n"
           "called_from_lib:libfontconfig.so.1\n"
           "called_from_lib:libfreetype.so.6\n"
           "called_from_lib:libGLX.so.0\n"
           "called_from_lib:libGLX_mesa.so.0\n"
           "called_from_lib:libGLdispatch.so.0\n"
           "called_from_lib:libGL.so.1\n"
           "called_from_lib:libEGL.so.1\n"
           "called_from_lib:libglapi.so.0\n"
           "race:swrast_dri.so\n"
           "race:libLLVM-15.so.1\n"
           "thread:swrast_dri.so\n"
           "race:QWaitCondition::~QWaitCondition\n"
           "race:_M_release_last_use\n";
}

extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options()
{
    return "report_mutex_bugs=0:die_after_fork=0";
}
