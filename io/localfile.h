// Reading local files: the one place the io stack opens and reads them.
// Runs on the loader's thread; nothing here is shared.
#pragma once

#include "request.h"

namespace io {

// The whole file at path (null range) or the range *range of it. A range
// that does not lie wholly inside the file is refused before anything is
// allocated. Failures are Permanent with the reason in the part. With
// mayEndEarly a range that starts inside the file and runs past its end
// gives the bytes up to the end (part.range.size says how many).
Part readLocal(const QString& path, const Range* range, bool mayEndEarly = false);

// Empty when path opens for reading, else the file system's reason.
QString localOpenError(const QString& path);

} // namespace io
