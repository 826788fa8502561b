// Bundler v0.3 reconstructions: the bundle file ("# Bundle file v0.3") and
// its image list (one image per line, "name [0 focal]"). Safe for untrusted
// files; counts are never used to allocate before the data is there.
//
// Bundler's camera looks down -z with +y up, and measures image points from
// the image centre with +y up; the reader turns both into the common
// convention (reconstruction.h). Image sizes are not in the files: the
// result has centredObservations set.
#pragma once

#include "reconstruction.h"

#include <QByteArray>

namespace vistrel::sfm {

// out/list are the two files' bytes, outName/listName their names for
// messages. Cameras with a zero focal length are unregistered (listed in
// Reconstruction::unregistered). False with *error naming the file and line.
bool readBundler(const QByteArray& out, const QString& outName, const QByteArray& list,
                 const QString& listName, Reconstruction* result, QString* error);

// The image list that belongs to a bundle file: "<stem>.list.txt" (COLMAP's
// export, bundle "<stem>.bundle.out") or "<stem>.list.txt" for "<stem>.out",
// else "list.txt" beside it or one folder up (Bundler's own layout). Empty
// when none exists.
QString bundlerListFor(const QString& bundlePath);

} // namespace vistrel::sfm
