// The JSON form of a camera shared by the tool's sub-commands.
#pragma once

#include "core/tarnelcamera.h"

#include <QJsonArray>
#include <QJsonObject>

// A float as the shortest decimal that reads back to the same float, so that
// 0.1f prints as 0.1 rather than 0.10000000149011612.
double jsonFloat(float v);
QJsonArray jsonFloats(const float* v, int n);
QJsonArray jsonMatrix(const vistrel::Mat4& m);

// {"FocalMm", "ViewportPx", "PixelSizeMm", "CenterPx", "k", "rotation",
//  "viewpoint", "viewMatrix", "frustum", "projectionTextureMatrix"}; the last
// two are for near 1 and far 1000, and null for an invalid camera.
QJsonObject cameraJson(const TarnelCamera& camera);
