// Resampling a photo taken through a distorting lens into the exact pinhole
// photo of the same camera.
#pragma once

#include "reconstruction.h"

#include <QImage>

namespace vistrel::sfm {

// The pinhole image (same size and focal lengths as lens, principal point
// (cx, cy)) of the photo src taken through lens: each output pixel centre
// is sent through the lens's distortion and src is sampled there
// bilinearly. Output pixels whose source falls outside src are black.
// src must have the lens's size; a null image is returned otherwise.
QImage undistortImage(const QImage& src, const Lens& lens, double cx, double cy);

} // namespace vistrel::sfm
