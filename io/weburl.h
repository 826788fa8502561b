// Telling web addresses from local paths, and turning the names an index
// writes into what is opened: every place that chooses between an http fetch
// and a file read, or that turns a name into a URL, asks here.
#pragma once

#include <QString>
#include <QUrl>

// True when name starts with "http://" or "https://", the scheme compared
// without letter case ("HTTP://" and "Https://" are web addresses too).
// Anything else is a local path.
bool isHttpUrl(const QString& name);

// The URL sent for a web address. Characters outside ASCII and those a URL
// cannot hold (a space) are percent-encoded as UTF-8; escapes already written
// ("%C3%A8") are kept as they are, never encoded a second time; a "%" that
// does not start an escape of two hex digits stands for itself and is sent
// as "%25". Returns an invalid QUrl for text that cannot be a URL.
QUrl webUrl(const QString& address);

// A web address with the "." and ".." segments of its path resolved, as a
// browser does before it sends a request ("http://h/d/./a/../b.jpg" becomes
// "http://h/d/b.jpg"); ".." never climbs above the root. The scheme, host,
// query and fragment, and every escape, stay as written. Anything that is not
// a web address (isHttpUrl) is returned unchanged.
QString withoutDotSegments(const QString& address);

// A local file reference written in an index, decoded once: every "%" with
// two hex digits after it is an escape, and the escaped bytes are read as
// UTF-8 ("mod%C3%A8le.vtn" names modèle.vtn, "photo%201.jpg" names
// "photo 1.jpg"). A "%" without two hex digits after it stays a literal "%"
// ("100%.jpg"). When the escapes do not decode as UTF-8 the reference is
// returned as written. Never apply it twice.
QString decodeLocalReference(const QString& reference);
// The inverse for writing a local path into an index: every "%" becomes
// "%25", so that decodeLocalReference() gives the path back.
QString encodeLocalReference(const QString& path);
