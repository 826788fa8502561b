// The command registry and the dispatch every command program shares: the
// application object a command needs, the trusted certificates, usage.
#include "command.h"
#include "io/mdatasource.h"
#include "io/request.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
std::vector<const ToolCommand*>& registry()
{
    static std::vector<const ToolCommand*> commands;
    return commands;
}

void printUsage(FILE* out, const char* program)
{
    std::fprintf(out, "usage: %s <command> [arguments]\n\ncommands:\n", program);
    for (const ToolCommand* c : ToolCommand::all())
        std::fprintf(out, "  %s\n", c->usage);
}
} // namespace

ToolCommand::ToolCommand(const char* n, const char* u, Run r, bool gui, bool gl)
    : name(n), usage(u), run(std::move(r)), needsGui(gui), needsGl(gl)
{
    registry().push_back(this);
}

const std::vector<const ToolCommand*>& ToolCommand::all()
{
    return registry();
}

int runToolCommand(const char* program, int argc, char** argv)
{
    const ToolCommand* command = nullptr;
    for (const ToolCommand* c : ToolCommand::all())
        if (argc >= 2 && !std::strcmp(argv[1], c->name))
            command = c;
    // Network sources need an event loop, so every command gets at least a
    // core application. Commands that draw text need a GUI application; the
    // offscreen platform gives them one without a display, and the same
    // fonts and resolution wherever the tool runs.
    std::unique_ptr<QCoreApplication> app;
    if (command && command->needsGl) {
        if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
            qputenv("QT_XCB_GL_INTEGRATION", "xcb_glx");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else if (command && command->needsGui) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    // A private server's certificate (scripts/serve.sh --https) can be named
    // in the environment, as for the viewer.
    trustCertificatesFromEnvironment();
    // A server that stops answering is asked again with growing waits, but a
    // command run from a script must end: after this long it reports the
    // failure as any other.
    io::RetryPolicy retry;
    retry.giveUpAfterMs = toolRetryLimitMs;
    io::Loader::setDefaultRetryPolicy(retry);
    if (argc < 2) {
        printUsage(stderr, program);
        return toolUsageError;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        printUsage(stdout, program);
        return 0;
    }
    if (command)
        return command->run(argc - 1, argv + 1);
    std::fprintf(stderr, "%s: unknown command \"%s\"\n", program, argv[1]);
    printUsage(stderr, program);
    return toolUsageError;
}
