// A camera read from the attributes of an index or project element.
#pragma once

#include "core/tarnelcamera.h"

class QDomElement;

// Fills a freshly constructed camera from the attributes of element; absent
// attributes read as empty text (0). When "RotationMatrix" does not hold
// sixteen numbers the rotation stays the identity and *rotationOk (if given)
// is set false; otherwise it is set true. Never fails otherwise.
TarnelCamera readCamera(const QDomElement& element, bool* rotationOk = nullptr);
