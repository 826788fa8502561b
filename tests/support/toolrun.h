// Running vistrel-tool (or any program) from a test as a user would: its
// exit status and both output streams.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStringList>

struct ToolRun
{
    // The exit code; -1 when the program did not finish in time (it is then
    // killed), -2 when it crashed.
    int status = -1;
    QByteArray out, err;
    // The standard output read as one JSON object (empty when it is not).
    QJsonObject json() const;
};

// Runs program with args and waits at most timeoutMs. env, when given,
// replaces the environment.
ToolRun runProgram(const QString& program, const QStringList& args, int timeoutMs = 60000,
                   const QProcessEnvironment* env = nullptr);

#ifdef VISTREL_TOOL_PATH
// The same for the vistrel-tool of this build.
inline ToolRun runTool(const QStringList& args, int timeoutMs = 60000,
                       const QProcessEnvironment* env = nullptr)
{
    return runProgram(QStringLiteral(VISTREL_TOOL_PATH), args, timeoutMs, env);
}
#endif
