// Reads a dataset index (XML, "scene" root) or a Plenar project file from the
// bytes of one load into the dataset model it derives from.
#pragma once

#include "vistrelindex.h"

#include <QObject>
#include <QString>

class QDomElement;
class QDomNode;

// Resolves a file reference of an index against the index's base path (which
// ends with "/"): web addresses ("http://...", "https://...", the scheme in
// any letter case) stay as they are, absolute paths are local, "./x" is taken
// relative to the base, anything else is "unrecognized source". A reference
// that ends up local is percent-decoded once (decodeLocalReference() of
// io/weburl.h: "%C3%A8" is "è", a "%" without two hex digits is a "%"); one
// that ends up a URL keeps its escapes for the server to decode.
QString resolveReference(const QString& ref, const QString& basePath);

class VistrelIndexRead : public QObject, public VistrelIndex
{
    Q_OBJECT
public:
    VistrelIndexRead() = default;

    // Takes ownership of data (allocated with new[]) and releases it before
    // returning, whatever the outcome; data may be null and size 0 (a
    // negative size counts as 0). baseDir is the index's directory or URL
    // prefix. Returns true when the whole index was read; false after a
    // structural fault, reported once through error(). Faults that do not
    // stop the read (an incomplete camera) are reported too, and the result
    // can still be true. Never throws.
    bool parse(const char* data, int size, const QString& baseDir);

    QString basePath() const { return _basePath; }

signals:
    void error(QString title, QString message);

private:
    bool readScene(const QDomElement& scene);
    bool readCollection(const QDomElement& element);
    bool readShot(const QDomElement& shot, const vistrel::Mat4& frame, IndexCollection& c,
                  QStringList& ids);
    bool readBackground(const QDomElement& element);
    bool readCameraElement(const QDomElement& element);
    // Reads a camera whose seven attributes must all be present on node;
    // reports the first missing one (the camera keeps construction values)
    // but goes on. Returns false only for a short "RotationMatrix".
    bool readCheckedCamera(const QDomNode& node, TarnelCamera* camera);
    bool requireAttribute(const QDomElement& element, const char* attribute);
    void reportTag(const QString& expected, const QString& found);
    void reportUnknownTag(const QString& found);
    void reportShortMatrix(const QString& attribute, const QString& tag);

    QString resolve(const QString& ref) const { return resolveReference(ref, _basePath); }

    QString _basePath;
};
