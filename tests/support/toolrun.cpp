// Running a program from a test.
#include "toolrun.h"

#include <QJsonDocument>
#include <QProcess>

QJsonObject ToolRun::json() const
{
    // Parses standard output as JSON. Output that is not JSON, or whose top level is not an
    // object, gives an empty object.
    return QJsonDocument::fromJson(out).object();
}

ToolRun runProgram(const QString& program, const QStringList& args, int timeoutMs,
                   const QProcessEnvironment* env)
{
    QProcess p;
    if (env)
        p.setProcessEnvironment(*env);
    p.start(program, args);
    ToolRun r;
    // On timeout the process is killed and reaped, and r is returned without its status or output
    // being set.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // A crash is reported as -2 instead of an exit code.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}
