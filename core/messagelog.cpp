// Message log.
#include "messagelog.h"

#include <QDateTime>
#include <QFile>

namespace {
// A function-local static, built on first use and shared by every function in this file. lines()
// returns a copy of it.
QStringList& store()
{
    static QStringList lines;
    return lines;
}
} // namespace

void MessageLog::append(const QString& line)
{
    // Each line is stored with the local time in ISO form and a space in front of it.
    store().append(QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1Char(' ') + line);
}

QStringList MessageLog::lines()
{
    return store();
}

bool MessageLog::write(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray bytes;
    for (const QString& line : store())
        bytes += line.toLocal8Bit() + '\n';
    // A short write returns false, and the file is left truncated and partly written.
    return file.write(bytes) == bytes.size();
}

void MessageLog::clear()
{
    store().clear();
}
