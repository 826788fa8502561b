// Pieces of the small hand-made datasets the tool tests write: cameras of 64
// x 48 pixels, plain JPEG photos and an eight-point cube model.
#pragma once

#include "core/tarnelcamera.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QString>

#include <array>

// A camera at eye looking down the world axis -back, with the world's +y up.
inline TarnelCamera camera(std::array<float, 3> eye, std::array<float, 3> right,
                           std::array<float, 3> back)
{
    TarnelCamera c;
    const std::array<float, 3> up{0, 1, 0};
    c.rotation = {right[0], right[1], right[2], 0, up[0], up[1], up[2], 0,
                  back[0],  back[1],  back[2],  0, 0,     0,     0,     1};
    c.viewpoint = eye;
    c.FocalMm = 35;
    c.ViewportPx = {64, 48};
    c.PixelSizeMm = {36.f / 64, 36.f / 64};
    c.CenterPx = {32, 24};
    return c;
}

// Writes bytes to path, making its folder. False when not written whole.
inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A w x h JPEG of one colour at path, making its folder.
inline bool writeImage(const QString& path, int w, int h)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage im(w, h, QImage::Format_RGB32);
    im.fill(qRgb(120, 90, 60));
    return im.save(path, "JPEG");
}

// An ASCII PLY of the eight corners of the cube [-1, 1]^3.
inline QByteArray cubePly()
{
    QByteArray ply = "ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\n"
                     "property float y\nproperty float z\nend_header\n";
    for (int i = 0; i < 8; ++i)
        ply += QByteArray::number(i & 1 ? 1 : -1) + ' ' + QByteArray::number(i & 2 ? 1 : -1) + ' ' +
               QByteArray::number(i & 4 ? 1 : -1) + '\n';
    return ply;
}
