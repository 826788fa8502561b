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

    ToolCommand(const char* name, const char* usage, Run run);

    const char* name;
    const char* usage;
    Run run;

    static const std::vector<const ToolCommand*>& all();
};

// Exit status for a usage error.
constexpr int toolUsageError = 2;
