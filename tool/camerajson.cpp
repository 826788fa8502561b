// Camera to JSON.
#include "camerajson.h"

#include <charconv>
#include <cstdlib>

double jsonFloat(float v)
{
    char buf[32];
    // The end pointer stops one byte short of the buffer, so *r.ptr always has room for the
    // terminator; 32 bytes is far more than the shortest form of any float needs.
    const auto r = std::to_chars(buf, buf + sizeof(buf) - 1, v);
    *r.ptr = '\0';
    // Parsing the shortest text back as a double gives the double nearest to that decimal, which
    // JSON then prints just as short; widening the float directly would keep the float's binary
    // error in every printed digit.
    return std::strtod(buf, nullptr);
}

QJsonArray jsonFloats(const float* v, int n)
{
    QJsonArray a;
    for (int i = 0; i < n; ++i)
        a.append(jsonFloat(v[i]));
    return a;
}

QJsonArray jsonMatrix(const vistrel::Mat4& m)
{
    // The 16 floats go out in Mat4's storage order, with no reordering.
    return jsonFloats(m.data(), 16);
}

QJsonObject cameraJson(const TarnelCamera& camera)
{
    QJsonObject o;
    o.insert(QStringLiteral("FocalMm"), jsonFloat(camera.FocalMm));
    // ViewportPx holds integers, so they are inserted as they are rather than through jsonFloat.
    o.insert(QStringLiteral("ViewportPx"), QJsonArray{camera.ViewportPx[0], camera.ViewportPx[1]});
    o.insert(QStringLiteral("PixelSizeMm"), jsonFloats(camera.PixelSizeMm.data(), 2));
    o.insert(QStringLiteral("CenterPx"), jsonFloats(camera.CenterPx.data(), 2));
    o.insert(QStringLiteral("k"), jsonFloats(camera.k.data(), 4));
    o.insert(QStringLiteral("rotation"), jsonMatrix(camera.rotation));
    o.insert(QStringLiteral("viewpoint"), jsonFloats(camera.viewpoint.data(), 3));
    o.insert(QStringLiteral("viewMatrix"), jsonMatrix(camera.viewMatrix()));
    const double nearPlane = 1.0, farPlane = 1000.0;
    // Both optional results are written as null rather than left out, so every camera object
    // carries all ten keys.
    if (const auto f = camera.frustum(nearPlane, farPlane))
        o.insert(QStringLiteral("frustum"),
                 QJsonArray{f->left, f->right, f->bottom, f->top, f->nearPlane, f->farPlane});
    else
        o.insert(QStringLiteral("frustum"), QJsonValue::Null);
    if (const auto p = camera.projectionTextureMatrix(nearPlane, farPlane))
        o.insert(QStringLiteral("projectionTextureMatrix"), jsonMatrix(*p));
    else
        o.insert(QStringLiteral("projectionTextureMatrix"), QJsonValue::Null);
    return o;
}
