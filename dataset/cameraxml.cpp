// Camera attributes of index and project files.
#include "cameraxml.h"

#include "xmlvalues.h"

#include <QDomElement>

using namespace vistrel;

// Only fields with an attribute are filled. distortionCenterPx, cameraType, k[2] and k[3] always
// keep their construction values.
TarnelCamera readCamera(const QDomElement& element, bool* rotationOk)
{
    TarnelCamera cam;

    // The file stores minus the viewpoint; a fourth value (conventionally 1)
    // is ignored.
    const QStringList t = splitEveryBlank(element.attribute(QStringLiteral("TranslationVector")));
    // Negated on reading. For example, "-1 2 -3 1" gives the viewpoint (1, -2, 3).
    for (int i = 0; i < 3; ++i)
        cam.viewpoint[i] = float(-numberAt(t, i));

    const QStringList r = splitBlankRuns(element.attribute(QStringLiteral("RotationMatrix")));
    // Only the first sixteen fields are read; any beyond them are ignored. With fewer than
    // sixteen, the identity from construction stays in place.
    const bool haveRotation = r.size() >= 16;
    if (haveRotation)
        for (int i = 0; i < 16; ++i)
            cam.rotation[i] = float(readNumber(r.at(i)));
    // rotationOk is optional; a null pointer just skips the report.
    if (rotationOk)
        *rotationOk = haveRotation;

    cam.FocalMm = float(readNumber(element.attribute(QStringLiteral("FocalMm"))));

    const QStringList vp = splitEveryBlank(element.attribute(QStringLiteral("ViewportPx")));
    // Both sides are read as integers, like CenterPx.
    cam.ViewportPx = {integerAt(vp, 0), integerAt(vp, 1)};

    // Decimal integers only: "512.5" is not one and reads as 0.
    const QStringList c = splitEveryBlank(element.attribute(QStringLiteral("CenterPx")));
    cam.CenterPx = {float(integerAt(c, 0)), float(integerAt(c, 1))};

    const QStringList px = splitEveryBlank(element.attribute(QStringLiteral("PixelSizeMm")));
    cam.PixelSizeMm = {float(numberAt(px, 0)), float(numberAt(px, 1))};

    const QStringList ld = splitEveryBlank(element.attribute(QStringLiteral("LensDistortion")));
    // Only the first two lens coefficients are read.
    cam.k[0] = float(numberAt(ld, 0));
    cam.k[1] = float(numberAt(ld, 1));
    return cam;
}
