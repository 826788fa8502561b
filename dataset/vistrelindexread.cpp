// Dataset index reader: Latin-1 bytes -> DOM -> dataset model, with the file
// references resolved against the index location.
#include "vistrelindexread.h"

#include "cameraxml.h"
#include "io/weburl.h"
#include "projectimport.h"
#include "xmlvalues.h"

#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QSet>
#include <cmath>
#include <cstring>
#include <memory>

using namespace vistrel;

// Four cases are checked in order: web address, absolute path, "./"-relative, and anything else.
QString resolveReference(const QString& ref, const QString& basePath)
{
    // Web addresses keep their escapes: they are decoded once, by the server,
    // when the URL is sent. Their dot segments are resolved here, so that a
    // photo has one address however the index spells it. Local references
    // are decoded here, once.
    if (isHttpUrl(ref))
        return withoutDotSegments(ref);
    // An absolute path is used on its own; basePath is ignored.
    if (QDir::isAbsolutePath(ref))
        return decodeLocalReference(ref);
    // For a web base, everything after its last '/' is dropped before ref is appended. Dot
    // segments are removed only after joining, so "./../x" can climb above the base.
    if (ref.startsWith(QLatin1String("./"))) {
        if (isHttpUrl(basePath))
            return withoutDotSegments(basePath.left(basePath.lastIndexOf(QLatin1Char('/')) + 1) +
                                      ref);
        // QDir drops any trailing slash, so one is added back. For example, base "/data/set/" and
        // ref "./img/a.jpg" give "/data/set/" followed by the decoded "img/a.jpg".
        QString dir = QDir(basePath).absolutePath();
        if (!dir.endsWith(QLatin1Char('/')))
            dir += QLatin1Char('/');
        return dir + decodeLocalReference(ref.mid(2));
    }
    // A relative reference without "./", such as "img/a.jpg" or "../a.jpg", does not stop the
    // read. It becomes this fixed text, which then stands in for the path.
    return QStringLiteral("unrecognized source");
}

namespace {

// Applies a collection's shot frame M: the viewpoint goes through M, and the
// orientation becomes s * (R * M'^T) where M' is M without its translation and
// s undoes the frame's scale (the length of M's first row).
void applyShotFrame(TarnelCamera& cam, const Mat4& m)
{
    // The viewpoint is taken as a homogeneous point with w = 1.
    const float in[4] = {cam.viewpoint[0], cam.viewpoint[1], cam.viewpoint[2], 1.f};
    float out[4];
    transformPoint(m, in, out);
    // A w of 0 is treated as 1, so that point is used without the division.
    const float w = out[3] != 0.f ? out[3] : 1.f;
    for (int i = 0; i < 3; ++i)
        cam.viewpoint[i] = out[i] / w;

    Mat4 mr = m;
    // Clearing the translation column leaves only the linear part, M', for the orientation.
    mr[3] = mr[7] = mr[11] = 0.f;
    // For example, a frame that scales uniformly by 2 has a first-row length of 2, so s = 0.5.
    const double len = std::sqrt(double(m[0]) * m[0] + double(m[1]) * m[1] + double(m[2]) * m[2]);
    // A frame with a zero first row has no scale to undo; leaving s at 1
    // keeps the rotation finite instead of filling it with infinities.
    const double s = len > 0 ? 1.0 / len : 1.0;
    Mat4 r = multiply(cam.rotation, transpose(mr));
    // Only the 3 x 3 orientation is rescaled: scaling the homogeneous corner
    // too would give every transformed point a w of s and shift depths.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[4 * i + j] = float(r[4 * i + j] * s);
    cam.rotation = r;
}

// Alpha is always 1, and any fields after the third are ignored.
std::array<float, 4> colorFrom(const QStringList& fields)
{
    return {float(numberAt(fields, 0)), float(numberAt(fields, 1)), float(numberAt(fields, 2)),
            1.f};
}

} // namespace

// data is released with delete[] through owned, on every path out of this function.
bool VistrelIndexRead::parse(const char* data, int size, const QString& baseDir)
{
    // The buffer is ours from here on, whatever happens below.
    std::unique_ptr<const char[]> owned(data);

    // _basePath always ends in '/', which resolve and importProject rely on.
    _basePath = baseDir;
    if (!_basePath.endsWith(QLatin1Char('/')))
        _basePath += QLatin1Char('/');

    // A null buffer or a negative size is treated as empty and ends below with "Wrong file
    // format".
    if (!data || size < 0)
        size = 0;
    // One byte, one character, up to the first zero byte: the declaration in
    // the file is not consulted.
    const char* end =
        size > 0 ? static_cast<const char*>(std::memchr(data, 0, size_t(size))) : nullptr;
    // For example, ten bytes with a zero at offset 4 give length 4; without a zero byte, length is
    // size.
    const qsizetype length = end ? qsizetype(end - data) : qsizetype(size);
    const QString text = QString::fromLatin1(data, length);
    // The text has already been copied into text, so the buffer can go now.
    owned.reset();

    QDomDocument doc;
    // Namespace processing is off, so tag names are compared exactly as written.
    if (text.isEmpty() || !doc.setContent(text, false)) {
        emit error(tr("Wrong file format"), tr("Failed to parse index file!"));
        return false;
    }

    const QDomElement root = doc.documentElement();
    if (root.tagName() == QLatin1String("scene"))
        return readScene(root);
    if (root.tagName() == QLatin1String("PlenarProject"))
        return importProject(root, *this, _basePath,
                             [this](const QString& attribute, const QString& tag) {
                                 reportShortMatrix(attribute, tag);
                             });
    reportTag(QStringLiteral("scene|PlenarProject"), root.tagName());
    return false;
}

bool VistrelIndexRead::readScene(const QDomElement& scene)
{
    // Without this attribute, the up direction keeps its default of (0, 1, 0).
    if (scene.hasAttribute(QStringLiteral("updirection"))) {
        const QStringList f = splitEveryBlank(scene.attribute(QStringLiteral("updirection")));
        setUpDirection({float(numberAt(f, 0)), float(numberAt(f, 1)), float(numberAt(f, 2))});
    }
    if (scene.hasAttribute(QStringLiteral("name")))
        setName(scene.attribute(QStringLiteral("name")));

    // Every child node is checked, not only elements, and any node whose name is none of the five
    // tags ends the read. Setters called for earlier children stay applied when false is returned.
    for (QDomNode n = scene.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QString tag = n.nodeName();
        const QDomElement e = n.toElement();
        if (tag == QLatin1String("collection")) {
            if (!readCollection(e))
                return false;
        } else if (tag == QLatin1String("model")) {
            if (!requireAttribute(e, "filename"))
                return false;
            setModelFile(resolve(e.attribute(QStringLiteral("filename"))));
        } else if (tag == QLatin1String("background")) {
            if (!readBackground(e))
                return false;
        } else if (tag == QLatin1String("camera")) {
            if (!readCameraElement(e))
                return false;
        } else if (tag == QLatin1String("lighting")) {
            if (!requireAttribute(e, "enabled"))
                return false;
            // Only the exact text "true" turns lighting on; "True" or "1" leaves it off.
            setLighting(e.attribute(QStringLiteral("enabled")) == QLatin1String("true"));
        } else {
            reportUnknownTag(tag);
            return false;
        }
    }
    return true;
}

bool VistrelIndexRead::readCollection(const QDomElement& element)
{
    if (!requireAttribute(element, "thumbnailBar") || !requireAttribute(element, "shotColor"))
        return false;

    IndexCollection c;
    if (element.hasAttribute(QStringLiteral("name")))
        c.setName(element.attribute(QStringLiteral("name")));
    const QString bar = element.attribute(QStringLiteral("thumbnailBar"));
    // Any value other than "top", including an empty one, selects the bottom bar.
    c.setThumbnailBar(bar == QLatin1String("top") ? 1 : 0);
    // Runs of blanks separate the numbers, but the text is not trimmed: a
    // leading blank makes an empty first field.
    const QStringList color = splitEveryBlank(element.attribute(QStringLiteral("shotColor")));
    // Empty fields are dropped except the first. For example, " 1 0 0" keeps "", "1", "0", "0", so
    // the colour is read from "", "1" and "0", each number moved one place.
    QStringList fields;
    for (int i = 0; i < color.size(); ++i)
        if (!color.at(i).isEmpty() || i == 0)
            fields.append(color.at(i));
    c.setShotColor(colorFrom(fields));
    if (element.hasAttribute(QStringLiteral("frameletsScale")))
        c.setFrameletsScale(float(readNumber(element.attribute(QStringLiteral("frameletsScale")))));
    if (element.hasAttribute(QStringLiteral("projectionReliability")))
        c.setProjectionReliability(
            float(readNumber(element.attribute(QStringLiteral("projectionReliability")))));

    // With no shotFrame the identity is used, and applyShotFrame then leaves the camera as read (s
    // = 1).
    Mat4 frame = identityMatrix();
    if (element.hasAttribute(QStringLiteral("shotFrame"))) {
        const QStringList f = splitBlankRuns(element.attribute(QStringLiteral("shotFrame")));
        // Sixteen or more fields are accepted; fields beyond the sixteenth are ignored.
        if (f.size() < 16) {
            reportShortMatrix(QStringLiteral("shotFrame"), element.tagName());
            return false;
        }
        for (int i = 0; i < 16; ++i)
            frame[i] = float(readNumber(f.at(i)));
    }

    // The ids are kept as text so they can all be checked once every shot has been read.
    QStringList ids; // as written, in shot-element order
    for (QDomNode n = element.firstChild(); !n.isNull(); n = n.nextSibling()) {
        // Any non-shot child, a comment node included, ends the read.
        if (n.nodeName() != QLatin1String("shot")) {
            reportTag(QStringLiteral("shot"), n.nodeName());
            return false;
        }
        if (!readShot(n.toElement(), frame, c, ids))
            return false;
    }

    // Every id must name exactly one shot element: anything else cannot be
    // represented in positionOfId.
    const int count = int(ids.size());
    // For example, the ids "1", "0", "2" give positions [1, 0, 2]. "0", "0" fails on the second as
    // a duplicate, and "3" in a three-shot collection fails as out of range.
    QVector<int> positions(count, -1);
    for (int i = 0; i < count; ++i) {
        bool ok = false;
        const int id = ids.at(i).toInt(&ok, 10);
        if (!ok || id < 0 || id >= count || positions[id] != -1) {
            emit error(tr("Wrong index file format"),
                       tr("Invalid shot id \"%1\" in collection \"%2\"!").arg(ids.at(i), c.name()));
            return false;
        }
        positions[id] = i;
    }
    c.setPositionOfId(positions);
    // The collection reaches the index only when every shot and every id has passed.
    appendCollection(c);
    return true;
}

bool VistrelIndexRead::readShot(const QDomElement& shot, const Mat4& frame, IndexCollection& c,
                                QStringList& ids)
{
    // All six attributes are checked before anything is appended to ids or c.
    for (const char* a : {"id", "sem", "colormap", "thumbnail", "projectable", "depth"})
        if (!requireAttribute(shot, a))
            return false;

    ids.append(shot.attribute(QStringLiteral("id")));
    const int sem = readInteger(shot.attribute(QStringLiteral("sem")));
    const QString colormap = resolve(shot.attribute(QStringLiteral("colormap")));
    const QString thumbnail = resolve(shot.attribute(QStringLiteral("thumbnail")));
    // Only the exact text "true" makes a shot projectable; otherwise no camera is read and the
    // frame is not applied.
    const bool projectable = shot.attribute(QStringLiteral("projectable")) == QLatin1String("true");
    const float depth = float(readNumber(shot.attribute(QStringLiteral("depth"))));

    TarnelCamera camera;
    if (projectable) {
        // The camera must be the shot's first child node. An incomplete camera still goes through
        // the frame but stays invalid, because its focal length remains 0.
        if (!readCheckedCamera(shot.firstChild(), &camera))
            return false;
        applyShotFrame(camera, frame);
    }
    c.appendShot(colormap, thumbnail, sem, projectable, camera, depth);
    return true;
}

bool VistrelIndexRead::readBackground(const QDomElement& element)
{
    if (!requireAttribute(element, "rgb"))
        return false;
    // Unlike shotColor, the text is trimmed and split on runs of blanks, so a leading blank gives
    // no empty field.
    const QStringList rgb = splitBlankRuns(element.attribute(QStringLiteral("rgb")).trimmed());
    setBackgroundColor(colorFrom(rgb));
    // Kind and sphere vertices are reset first, so a later background element fully replaces an
    // earlier one.
    setBackgroundKind(BackgroundKind::Plain);
    clearSphereVertices();

    // Only the first child node decides the kind, and any siblings after it are ignored.
    const QDomNode first = element.firstChild();
    if (first.isNull())
        return true;
    if (first.nodeName() == QLatin1String("orthoPlane")) {
        setBackgroundKind(BackgroundKind::OrthoPlane);
        return true;
    }
    if (first.nodeName() != QLatin1String("sphere")) {
        reportTag(QStringLiteral("sphere"), first.nodeName());
        return false;
    }
    for (QDomNode n = first.firstChild(); !n.isNull(); n = n.nextSibling()) {
        // Set inside the loop, so a sphere element with no children leaves the kind Plain.
        setBackgroundKind(BackgroundKind::Sphere);
        if (n.nodeName() != QLatin1String("vertex")) {
            reportTag(QStringLiteral("vertex"), n.nodeName());
            return false;
        }
        const QDomElement v = n.toElement();
        const QStringList c = splitBlankRuns(v.attribute(QStringLiteral("rgb")).trimmed());
        SphereVertex sv;
        sv.red = float(numberAt(c, 0));
        sv.green = float(numberAt(c, 1));
        sv.blue = float(numberAt(c, 2));
        sv.height = float(readNumber(v.attribute(QStringLiteral("height"))));
        appendSphereVertex(sv);
    }
    return true;
}

bool VistrelIndexRead::readCameraElement(const QDomElement& element)
{
    // A repeated StartCam or physic child overwrites the earlier value.
    for (QDomNode n = element.firstChild(); !n.isNull(); n = n.nextSibling()) {
        const QString tag = n.nodeName();
        if (tag == QLatin1String("StartCam")) {
            TarnelCamera cam;
            if (!readCheckedCamera(n, &cam))
                return false;
            setStartCamera(cam);
        } else if (tag == QLatin1String("physic")) {
            setSpeed(float(readNumber(n.toElement().attribute(QStringLiteral("speed")))));
        } else {
            reportUnknownTag(tag);
            return false;
        }
    }
    return true;
}

// The names are tried in attributeNames() order and the first missing one is reported. For a node
// that is not an element, every test fails, so "TranslationVector" is named.
bool VistrelIndexRead::readCheckedCamera(const QDomNode& node, TarnelCamera* camera)
{
    const QDomElement e = node.toElement();
    for (const char* a : TarnelCamera::attributeNames()) {
        if (!e.hasAttribute(QLatin1String(a))) {
            // An incomplete camera is reported but does not end the read: the
            // camera keeps its construction values and cannot be projected.
            emit error(tr("Wrong index file format"), tr("Expected \"%1\" attribute in tag \"%2\"!")
                                                          .arg(QLatin1String(a), node.nodeName()));
            *camera = TarnelCamera();
            return true;
        }
    }
    bool rotationOk = false;
    *camera = readCamera(e, &rotationOk);
    // Unlike a missing attribute, a short or absent rotation ends the read.
    if (!rotationOk) {
        reportShortMatrix(QStringLiteral("RotationMatrix"), node.nodeName());
        return false;
    }
    return true;
}

// Callers return false straight after a false result here; the message names both the attribute
// and the tag.
bool VistrelIndexRead::requireAttribute(const QDomElement& element, const char* attribute)
{
    if (element.hasAttribute(QLatin1String(attribute)))
        return true;
    emit error(tr("Wrong index file format"),
               tr("Expected \"%1\" attribute in tag \"%2\"!")
                   .arg(QLatin1String(attribute), element.tagName()));
    return false;
}

// expected may list alternatives, as in "scene|PlenarProject".
void VistrelIndexRead::reportTag(const QString& expected, const QString& found)
{
    emit error(tr("Wrong index file format"),
               tr("Expected \"%1\" tag, but found \"%2\"!").arg(expected, found));
}

void VistrelIndexRead::reportUnknownTag(const QString& found)
{
    emit error(tr("Wrong index file format"), tr("Unknown tag: \"%1\"!").arg(found));
}

// Used for both shotFrame and RotationMatrix, by this reader and, through parse's lambda, by the
// project import.
void VistrelIndexRead::reportShortMatrix(const QString& attribute, const QString& tag)
{
    emit error(tr("Wrong index file format"),
               tr("Expected 16 numbers in \"%1\" attribute of tag \"%2\"!").arg(attribute, tag));
}
