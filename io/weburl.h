// Telling web addresses from local paths: every place that chooses between
// an HTTP fetch and a file read asks the same question.
#pragma once

#include <QString>

// True when name starts with "http://" or "https://" (the scheme compared
// case-sensitively, as index files write it). Anything else is a local path.
bool isHttpUrl(const QString& name);
