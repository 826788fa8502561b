// Sub-commands of vistrel-tool. Each lives in its own cmd_*.cpp file and
// registers itself with a static ToolCommand object.
#pragma once

#include <functional>
#include <vector>

struct ToolCommand
{
    // argc/argv hold the sub-command's own arguments (argv[0] is its name).
    // Returns the process exit status; 2 is kept for usage errors.
    using Run = std::function<int(int argc, char** argv)>;

    // needsGui: the command draws text or otherwise needs a QGuiApplication
    // (created on the "offscreen" platform, so no display is needed);
    // every other command runs under a QCoreApplication.
    // needsGl: the command draws with OpenGL; it gets a QGuiApplication on
    // the X11 platform with GLX contexts (GLEW loads through GLX), so it
    // needs a display (Xvfb will do).
    ToolCommand(const char* name, const char* usage, Run run, bool needsGui = false,
                bool needsGl = false);

    const char* name;
    const char* usage;
    Run run;
    bool needsGui;
    bool needsGl;

    static const std::vector<const ToolCommand*>& all();
};

// Exit status for a usage error.
constexpr int toolUsageError = 2;

// The main of a command program: runs the command argv[1] names among those
// linked into it, under the application object it needs; program names the
// program in usage and error lines. Returns the command's exit status, 0
// for --help, toolUsageError when no or an unknown command is given.
// Transient network failures are retried for up to toolRetryLimitMs of a
// server not answering, then reported.
int runToolCommand(const char* program, int argc, char** argv);
constexpr int toolRetryLimitMs = 30000;
