// Writes a dataset model back to an index file that VistrelIndexRead reads to
// the same model: every number is written as the shortest decimal that reads
// back to the same float.
#pragma once

#include "vistrelindex.h"

#include <QByteArray>
#include <QString>

namespace vistrel {

// The shortest decimal text that reads back (as a float, or as a double
// rounded to float) to exactly v. v must be finite.
QString floatText(float v);

// A resolved file path as the index at basePath must write it: a path inside
// the index's folder (or below basePath for an http(s):// base) becomes "./rel";
// anything else (web addresses, other absolute paths, "unrecognized source")
// is written as it is, and so reads back unchanged; in a local path every
// "%" is written "%25", since the reader percent-decodes local references.
QString indexReference(const QString& resolved, const QString& basePath);

// The index text (Latin-1 bytes; characters outside Latin-1 are written as
// character references) of index, whose file references are made relative
// to basePath (the folder or URL prefix the index will be read from).
// Every shot is written with its camera as the model holds it (any shot frame
// is already applied) and no "shotFrame"; ids keep the model's positionOfId,
// so shots keep their element order and image numbers. Not representable,
// and so refused with a message in *error (if given) and an empty result: a
// non-finite number, a "CenterPx" that is not a whole number (the format
// stores integers only), a collection whose positionOfId is not a
// permutation of its shots, and a gradient-sphere background without stops.
// Values the format does not carry (k[2], k[3], distortionCenterPx,
// cameraType, the alpha of the colours) are dropped.
QByteArray writeIndex(const VistrelIndex& index, const QString& basePath, QString* error = nullptr);

// writeIndex() to the file at path, with references relative to the file's
// folder; written to a temporary file first and renamed, so a failed write
// leaves no half-written index. False with *error set on any failure.
bool writeIndexFile(const VistrelIndex& index, const QString& path, QString* error = nullptr);

} // namespace vistrel
