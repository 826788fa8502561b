// Reading numbers and number lists out of XML attribute text, the same way for
// every reader of dataset files: C locale, and text that is not a number reads
// as 0 without an error.
#pragma once

#include <QString>
#include <QStringList>

namespace vistrel {

// A number in C-locale syntax; 0 for empty, unreadable or non-finite text.
double readNumber(const QString& text);
// A decimal integer; 0 for anything else (including "512.5").
int readInteger(const QString& text);

// Fields cut at every blank (space or tab): two blanks in a row give an empty
// field, and so do a leading or a trailing blank.
QStringList splitEveryBlank(const QString& text);
// Fields separated by runs of blanks; empty fields are dropped.
QStringList splitBlankRuns(const QString& text);

// Field i of a list read as a number, 0 when the list is shorter.
double numberAt(const QStringList& fields, int i);
int integerAt(const QStringList& fields, int i);

} // namespace vistrel
