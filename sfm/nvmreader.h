// NVM v3 reconstructions (VisualSFM's format): the first model of the file.
// Safe for untrusted files; counts are never used to allocate before the
// data is there.
//
// NVM gives each camera a focal length, a world-to-camera rotation as a
// quaternion (w, x, y, z), the camera centre and one radial coefficient of
// the inverse kind (the undistorted normalised point is the measured one
// times 1 + k r^2); image points are measured from the image centre with +y
// down. Image sizes are not in the file: the result has centredObservations
// set.
#pragma once

#include "reconstruction.h"

#include <QByteArray>

namespace vistrel::sfm {

// False with *error naming the file and line.
bool readNvm(const QByteArray& bytes, const QString& name, Reconstruction* result, QString* error);

} // namespace vistrel::sfm
