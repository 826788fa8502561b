// Web addresses, local paths and index references.
#include "weburl.h"

#include <QRegularExpression>
#include <QStringDecoder>

bool isHttpUrl(const QString& name)
{
    return name.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           name.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

QUrl webUrl(const QString& address)
{
    return QUrl(address, QUrl::TolerantMode);
}

namespace {

int hexValue(QChar c)
{
    // Maps one hex digit to its value, either case ('c' and 'C' give 12), and anything else to -1,
    // which escapeAt treats as no escape.
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// The byte of an escape starting at i, or -1 when there is none.
int escapeAt(const QString& s, qsizetype i)
{
    // The size check keeps s[i + 1] and s[i + 2] in range, so a "%4" at the very end is no escape.
    if (s[i] != QLatin1Char('%') || i + 2 >= s.size())
        return -1;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    // Example: "%C3" gives 12 * 16 + 3 = 195.
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

} // namespace

QString decodeLocalReference(const QString& reference)
{
    // With no '%' there is nothing to decode, so the reference comes back untouched.
    if (!reference.contains(QLatin1Char('%')))
        return reference;
    QByteArray utf8;
    bool escaped = false;
    // Plain text goes over in runs, so that a character outside the basic
    // plane (two UTF-16 units) is never split.
    qsizetype plain = 0;
    for (qsizetype i = 0; i < reference.size(); ++i) {
        const int byte = escapeAt(reference, i);
        if (byte < 0)
            continue;
        // Flushes the plain run before the escape, then appends the raw byte. For "a%20b", "a"
        // goes over at i = 1 and the byte 0x20 follows.
        utf8 += QStringView(reference).mid(plain, i - plain).toUtf8();
        utf8 += char(byte);
        // Together with the loop's ++i, this resumes just after the two hex digits, where the next
        // plain run starts.
        i += 2;
        plain = i + 1;
        escaped = true;
    }
    utf8 += QStringView(reference).mid(plain).toUtf8();
    // Every '%' was literal, as in "100%.jpg".
    if (!escaped)
        return reference;
    QStringDecoder decode(QStringDecoder::Utf8);
    const QString decoded = decode(utf8);
    // An escape sequence that is not valid UTF-8 (a lone "%FF") sets the decoder's error, and the
    // reference is kept as written.
    return decode.hasError() ? reference : decoded;
}

QString encodeLocalReference(const QString& path)
{
    QString out = path;
    // Only '%' starts an escape when decoding, so "a%41" becomes "a%2541", which decodes back to
    // "a%41".
    return out.replace(QLatin1Char('%'), QLatin1String("%25"));
}

QString withoutDotSegments(const QString& address)
{
    if (!isHttpUrl(address))
        return address;
    const int authority = address.indexOf(QLatin1String("//")) + 2;
    const int pathStart = address.indexOf(QLatin1Char('/'), authority);
    if (pathStart < 0)
        return address;
    // The path stops at the first '?' or '#', so dots in a query or fragment are left alone.
    int pathEnd = address.indexOf(QRegularExpression(QStringLiteral("[?#]")), pathStart);
    if (pathEnd < 0)
        pathEnd = address.size();
    // Taken without the leading slash: "/d/./a/../b.jpg" splits into d, ., a, .., b.jpg.
    const QStringList segments =
        address.mid(pathStart + 1, pathEnd - pathStart - 1).split(QLatin1Char('/'));
    QStringList kept;
    for (int i = 0; i < segments.size(); ++i) {
        const QString& s = segments[i];
        const bool last = i == segments.size() - 1;
        if (s == QLatin1String(".") || s == QLatin1String("..")) {
            if (s == QLatin1String("..") && !kept.isEmpty())
                kept.removeLast();
            // A dot segment at the end names the folder: keep its slash.
            if (last)
                kept.append(QString());
            continue;
        }
        kept.append(s);
    }
    return address.left(pathStart + 1) + kept.join(QLatin1Char('/')) + address.mid(pathEnd);
}
