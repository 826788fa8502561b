// The process-wide message log: one line per dataset opened and per error
// shown to the user, written to "log.txt" on request (the I key), so that a
// bug report can carry what the user saw. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

namespace MessageLog {
void append(const QString& line);
QStringList lines();
// Writes every line followed by "\n" to path (replacing the file). Returns
// false when the file cannot be written.
bool write(const QString& path);
void clear();
} // namespace MessageLog
