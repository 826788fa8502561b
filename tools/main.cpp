// vistrel-tool: command-line access to the engine (dataset checks, mesh
// imports, ...), one sub-command per job.
#include "command.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>

namespace {
std::vector<const ToolCommand*>& registry()
{
    static std::vector<const ToolCommand*> commands;
    return commands;
}

void printUsage(FILE* out)
{
    std::fprintf(out, "usage: vistrel-tool <command> [arguments]\n\ncommands:\n");
    for (const ToolCommand* c : ToolCommand::all())
        std::fprintf(out, "  %s\n", c->usage);
}
} // namespace

ToolCommand::ToolCommand(const char* n, const char* u, Run r) : name(n), usage(u), run(std::move(r))
{
    registry().push_back(this);
}

const std::vector<const ToolCommand*>& ToolCommand::all()
{
    return registry();
}

int main(int argc, char** argv)
{
    // Network sources need an event loop; every command gets the same core
    // application, and none needs a display.
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        printUsage(stderr);
        return toolUsageError;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        printUsage(stdout);
        return 0;
    }
    for (const ToolCommand* c : ToolCommand::all())
        if (!std::strcmp(argv[1], c->name))
            return c->run(argc - 1, argv + 1);
    std::fprintf(stderr, "vistrel-tool: unknown command \"%s\"\n", argv[1]);
    printUsage(stderr);
    return toolUsageError;
}
