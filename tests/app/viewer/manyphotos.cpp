// Generated many-photo datasets for the viewer tests (see manyphotos.h).
#include "manyphotos.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>

#include <cmath>

namespace {

QByteArray number(float v)
{
    return QByteArray::number(double(v), 'g', 8);
}

// A camera on a ring, looking at the centre without roll.
QByteArray ringCamera(const char* tag, float angle, float radius, float height)
{
    // The eye lies on a circle of the given radius at the given height; at angle 0 it is (radius,
    // height, 0).
    const float ex = radius * std::cos(angle), ez = radius * std::sin(angle), ey = height;
    // Forward is the unit vector from the eye towards the origin.
    float f[3] = {-ex, -ey, -ez};
    const float fl = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (float& v : f)
        v /= fl;
    // Right is forward turned a quarter turn in the horizontal plane, with no y part, which is
    // what keeps the roll at zero.
    float r[3] = {-f[2], 0, f[0]};
    const float rl = std::sqrt(r[0] * r[0] + r[2] * r[2]);
    r[0] /= rl;
    r[2] /= rl;
    // Up is right × forward, already unit length because right and forward are perpendicular unit
    // vectors.
    const float u[3] = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2],
                        r[0] * f[1] - r[1] * f[0]};
    // The translation is minus the eye; the rotation rows are right, up and backward (minus
    // forward), then the homogeneous row.
    return QByteArray("<") + tag + " TranslationVector=\"" + number(-ex) + ' ' + number(-ey) + ' ' +
           number(-ez) + " 1\" RotationMatrix=\"" + number(r[0]) + ' ' + number(r[1]) + ' ' +
           number(r[2]) + " 0 " + number(u[0]) + ' ' + number(u[1]) + ' ' + number(u[2]) + " 0 " +
           number(-f[0]) + ' ' + number(-f[1]) + ' ' + number(-f[2]) +
           " 0 0 0 0 1\" FocalMm=\"26\" ViewportPx=\"320 240\" CenterPx=\"160 120\" "
           "PixelSizeMm=\"0.1125 0.1125\" LensDistortion=\"0 0\"/>";
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // True only when the file opens and every byte is written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

bool writeManyPhotos(const QString& root, const ManyPhotos& options)
{
    QDir dir(root);
    const QString folder = options.folder;
    // Each shot's photo and thumbnail are looked up in these two folders.
    if (!dir.mkpath(folder + QStringLiteral("/photos")) ||
        !dir.mkpath(folder + QStringLiteral("/thumbs")))
        return false;
    for (int i = 0; i < options.distinctFiles; ++i) {
        QImage photo(320, 240, QImage::Format_RGB32);
        // Hue steps of 37 degrees give neighbouring files different colours, and the drawn number
        // tells them apart.
        photo.fill(QColor::fromHsv((i * 37) % 360, 160, 220));
        QPainter(&photo).drawText(20, 120, QString::number(i));
        const QString name = QStringLiteral("/p%1.jpg").arg(i);
        // The thumbnail is the same picture scaled to 80 x 60 and saved under the same name.
        if (!photo.save(dir.filePath(folder + QStringLiteral("/photos") + name), "JPG") ||
            !photo.scaled(80, 60).save(dir.filePath(folder + QStringLiteral("/thumbs") + name),
                                       "JPG"))
            return false;
    }
    QByteArray model = options.model;
    if (model.isEmpty()) {
        const QByteArray ply =
            "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
            "property float z\nelement face 2\nproperty list uchar int vertex_indices\n"
            "end_header\n-20 0 -20\n20 0 -20\n20 0 20\n-20 0 20\n3 0 2 1\n3 0 3 2\n";
        if (!writeFile(dir.filePath(folder + QStringLiteral("/terrain.ply")), ply))
            return false;
        model = "./terrain.ply";
    }
    QByteArray xml = "<scene name=\"" + folder.toUtf8() +
                     "\" updirection=\"0 1 0\"><model filename=\"" + model + "\"/><camera>" +
                     ringCamera("StartCam", 0.3f, 60, 30) +
                     "</camera><background rgb=\"0.5 0.6 0.8\"/>";
    for (int bar = 0; bar < 2; ++bar) {
        // The odd shot goes to the bottom bar: 1001 photos give 501 bottom and 500 top.
        const int count = options.photos / 2 + (bar == 0 ? options.photos % 2 : 0);
        xml += QByteArray("<collection name=\"c") + char('A' + bar) + "\" thumbnailBar=\"" +
               (bar == 0 ? "bottom" : "top") + "\" shotColor=\"1 0.8 0.2\">";
        for (int k = 0; k < count; ++k) {
            // The top bar is shifted by one file; with 40 files, shot 39 of the top bar takes
            // p0.jpg.
            const QByteArray file =
                "p" + QByteArray::number((k + bar) % options.distinctFiles) + ".jpg";
            // Shots are spread evenly around a full turn, and the top ring is rotated 0.01 rad so
            // it does not coincide with the bottom one.
            const float a = 6.2831853f * float(k) / float(count) + float(bar) * 0.01f;
            // Shots are grouped eight to a sem value; k % 7 and k % 5 vary the radius and height
            // from shot to shot.
            xml += "<shot id=\"" + QByteArray::number(k) + "\" sem=\"" + QByteArray::number(k / 8) +
                   "\" colormap=\"./photos/" + file + "\" thumbnail=\"./thumbs/" + file +
                   "\" projectable=\"true\" depth=\"8\">" +
                   ringCamera("TarnelCamera", a, 25.f + float(k % 7), 5.f + float(k % 5)) +
                   "</shot>";
        }
        xml += "</collection>";
    }
    xml += "</scene>";
    return writeFile(dir.filePath(folder + QLatin1Char('/') + folder + QStringLiteral(".vsx")),
                     xml);
}
