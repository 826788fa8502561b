// Attribute value helpers shared by the index reader, the camera reader and
// the project import.
#include "xmlvalues.h"

#include <cmath>

namespace vistrel {

namespace {
bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}
} // namespace

double readNumber(const QString& text)
{
    bool ok = false;
    // QString::toDouble always uses the C locale, whatever the process locale.
    const double v = text.toDouble(&ok);
    // NaN and infinities would travel into matrices and frusta; the file
    // cannot mean them, so they read like any other unreadable text.
    if (!ok || !std::isfinite(v))
        return 0.0;
    return v;
}

int readInteger(const QString& text)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    return ok ? v : 0;
}

QStringList splitEveryBlank(const QString& text)
{
    QStringList fields;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isBlank(text.at(i))) {
            fields.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    fields.append(text.mid(start));
    return fields;
}

QStringList splitBlankRuns(const QString& text)
{
    QStringList fields;
    for (const QString& f : splitEveryBlank(text))
        if (!f.isEmpty())
            fields.append(f);
    return fields;
}

double numberAt(const QStringList& fields, int i)
{
    return i < fields.size() ? readNumber(fields.at(i)) : 0.0;
}

int integerAt(const QStringList& fields, int i)
{
    return i < fields.size() ? readInteger(fields.at(i)) : 0;
}

} // namespace vistrel
