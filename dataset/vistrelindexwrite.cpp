// Index writer: the dataset model as index XML.
#include "vistrelindexwrite.h"

#include "io/weburl.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <cmath>

namespace vistrel {

QString floatText(float v)
{
    // QString::number drops the sign of zero.
    if (v == 0.f)
        return std::signbit(v) ? QStringLiteral("-0") : QStringLiteral("0");
    for (int digits = 1; digits < 9; ++digits) {
        const QString s = QString::number(double(v), 'g', digits);
        // The candidate goes through a double and then a float, the same way a reader that parses
        // a double and narrows it would. For example, 0.1f gives "0.1" at one digit, because
        // float(0.1) == 0.1f.
        if (float(s.toDouble()) == v)
            return s;
    }
    // Nine significant digits tell any two floats apart, so this text always reads back to v.
    return QString::number(double(v), 'g', 9);
}

QString indexReference(const QString& resolved, const QString& basePath)
{
    // A trailing "/" makes the prefix test stop at a folder boundary. Without it, base "/data/set"
    // would also match "/data/settings/a.jpg".
    QString base = basePath;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    if (isHttpUrl(base)) {
        // A web address under the index's folder is written relative to it;
        // the reader resolves it back to the same address.
        const QString address = withoutDotSegments(resolved);
        const QString folder = withoutDotSegments(base);
        if (address.startsWith(folder) && address.size() > folder.size())
            return QStringLiteral("./") + address.mid(folder.size());
        // A web address outside the folder is written as given, with no encoding, so its escapes
        // stay as they are.
        return resolved;
    }
    // absolutePath() returns the folder without a trailing "/", so one is added again below before
    // the prefix test.
    QString dir = QDir(base).absolutePath();
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    // The reader decodes local references: a "%" of the path is written as
    // an escape of its own.
    if (resolved.startsWith(dir) && resolved.size() > dir.size())
        return QStringLiteral("./") + encodeLocalReference(resolved.mid(dir.size()));
    // A path outside the folder stays absolute, or stays a URL. Only a local path has its "%"
    // characters encoded.
    return isHttpUrl(resolved) ? resolved : encodeLocalReference(resolved);
}

namespace {

// Collects the whole index text and keeps the first problem found. Writing goes on after a failure
// so that later checks still run. writeIndex() then throws the text away whenever failed() is
// true.
class Writer
{
public:
    bool failed() const { return !_error.isEmpty(); }
    QString error() const { return _error; }
    QString text() const { return _text; }

    // Only the first message is kept, so error() reports the earliest problem met during scene().
    void fail(const QString& message)
    {
        if (_error.isEmpty())
            _error = message;
    }

    QString num(float v, const char* what)
    {
        // A non-finite value is recorded as a failure, and "0" is written in its place. This keeps
        // the attribute filled while the rest of the document is still built.
        if (!std::isfinite(v)) {
            fail(QStringLiteral("%1 is not a finite number").arg(QLatin1String(what)));
            return QStringLiteral("0");
        }
        return floatText(v);
    }

    // Writes n values separated by single spaces. Every value shares the label what in any error
    // message.
    QString nums(const float* v, int n, const char* what)
    {
        QStringList out;
        for (int i = 0; i < n; ++i)
            out << num(v[i], what);
        return out.join(QLatin1Char(' '));
    }

    // Attribute text: markup characters, quotes and the blanks that XML
    // would normalise are written as references.
    QString escape(const QString& s)
    {
        // XML 1.0 has no way to write the other control characters, not even
        // as references, nor the two non-characters U+FFFE and U+FFFF.
        for (const QChar c : s)
            if ((c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n') &&
                 c != QLatin1Char('\r')) ||
                c.unicode() == 0xFFFE || c.unicode() == 0xFFFF)
                fail(QStringLiteral("\"%1\" holds the character U+%2, which XML cannot hold")
                         .arg(QString(s).replace(c, QLatin1Char('?')))
                         .arg(int(c.unicode()), 4, 16, QLatin1Char('0')));
        QString out;
        out.reserve(s.size());
        for (const QChar c : s) {
            // Apostrophes are left as they are, because every attribute this writer emits is
            // quoted with double quotes.
            switch (c.unicode()) {
            case '&':
                out += QLatin1String("&amp;");
                break;
            case '<':
                out += QLatin1String("&lt;");
                break;
            case '>':
                out += QLatin1String("&gt;");
                break;
            case '"':
                out += QLatin1String("&quot;");
                break;
            case '\t':
            case '\n':
            case '\r':
                // For example, a newline becomes "&#10;" and a tab becomes "&#9;".
                out += QStringLiteral("&#%1;").arg(int(c.unicode()));
                break;
            default:
                out += c;
            }
        }
        return out;
    }

    void line(int indent, const QString& s)
    {
        // Each indent level is two spaces, so indent 3 gives six spaces before the text.
        _text += QString(indent * 2, QLatin1Char(' ')) + s + QLatin1Char('\n');
    }

    QString camera(const TarnelCamera& c)
    {
        // The viewpoint is written negated as TranslationVector, followed by a fourth component of
        // 1.
        const float t[3] = {-c.viewpoint[0], -c.viewpoint[1], -c.viewpoint[2]};
        for (float v : c.CenterPx)
            if (std::isfinite(v) && v != std::round(v))
                fail(QStringLiteral("CenterPx %1 is not a whole number of pixels").arg(double(v)));
        // Only the first two distortion coefficients have a place in the format.
        const float k[2] = {c.k[0], c.k[1]};
        // The three-string arg() fills %1 to %3 in one pass. Each later single arg() replaces the
        // lowest marker still left, so these calls must stay in the order %4, %5, %6, %7, %8 and
        // %9.
        return QStringLiteral("TranslationVector=\"%1 1\" RotationMatrix=\"%2\" FocalMm=\"%3\" "
                              "ViewportPx=\"%4 %5\" CenterPx=\"%6 %7\" PixelSizeMm=\"%8\" "
                              "LensDistortion=\"%9\"")
            .arg(nums(t, 3, "TranslationVector"), nums(c.rotation.data(), 16, "RotationMatrix"),
                 num(c.FocalMm, "FocalMm"))
            .arg(c.ViewportPx[0])
            .arg(c.ViewportPx[1])
            .arg(std::isfinite(c.CenterPx[0]) ? qint64(c.CenterPx[0]) : 0)
            .arg(std::isfinite(c.CenterPx[1]) ? qint64(c.CenterPx[1]) : 0)
            .arg(nums(c.PixelSizeMm.data(), 2, "PixelSizeMm"), nums(k, 2, "LensDistortion"));
    }

    void collection(const IndexCollection& c, const QString& basePath)
    {
        const int n = c.imageCount();
        // pos[k] is the element position of the shot with id k. idAt below is its inverse.
        const QVector<int>& pos = c.positionOfId();
        // idAt[p] = id of the shot element at position p.
        QVector<int> idAt(n, -1);
        // This checks that pos is a permutation: it has n entries, each lies in [0, n), and none
        // repeats. For example, n = 3 and pos {2,0,1} give idAt {1,2,0}. pos {0,0,1} fails at its
        // second entry.
        bool permutation = pos.size() == n;
        for (int k = 0; permutation && k < n; ++k) {
            const int p = pos.at(k);
            if (p < 0 || p >= n || idAt[p] != -1)
                permutation = false;
            else
                idAt[p] = k;
        }
        // sems is indexed by element position p, so it must also hold exactly n entries.
        if (!permutation || c.sems().size() != n) {
            fail(QStringLiteral("collection \"%1\": its shot order is not a permutation of its %2 "
                                "shots")
                     .arg(c.name())
                     .arg(n));
            // The whole collection is left out, and the recorded failure makes writeIndex() return
            // an empty result.
            return;
        }
        const std::array<float, 4> colour = c.shotColor();
        line(1, QStringLiteral("<collection name=\"%1\" thumbnailBar=\"%2\" shotColor=\"%3\" "
                               "frameletsScale=\"%4\" projectionReliability=\"%5\">")
                    .arg(escape(c.name()),
                         c.thumbnailBar() == 1 ? QStringLiteral("top") : QStringLiteral("bottom"),
                         nums(colour.data(), 3, "shotColor"),
                         num(c.frameletsScale(), "frameletsScale"),
                         num(c.projectionReliability(), "projectionReliability")));
        // Shots are emitted in element order p, and each is labelled with its id k, so both the
        // order and the ids read back unchanged.
        for (int p = 0; p < n; ++p) {
            const int k = idAt[p];
            const bool projectable = c.isProjectable(k);
            const QString head =
                QStringLiteral("<shot id=\"%1\" sem=\"%2\" colormap=\"%3\" thumbnail=\"%4\" "
                               "projectable=\"%5\" depth=\"%6\"")
                    .arg(k)
                    .arg(c.sems().at(p))
                    .arg(escape(indexReference(c.colormap(k), basePath)),
                         escape(indexReference(c.thumbnail(k), basePath)),
                         projectable ? QStringLiteral("true") : QStringLiteral("false"),
                         num(c.depth(k), "depth"));
            // A shot that is not projectable has no camera child, so its element closes at once.
            if (!projectable) {
                line(2, head + QStringLiteral("/>"));
                continue;
            }
            line(2, head + QLatin1Char('>'));
            line(3, QStringLiteral("<TarnelCamera %1/>").arg(camera(c.camera(k))));
            line(2, QStringLiteral("</shot>"));
        }
        line(1, QStringLiteral("</collection>"));
    }

    void scene(const VistrelIndex& index, const QString& basePath)
    {
        // Assigning _text, rather than appending, starts the document with the declaration. The
        // encoding it names matches the bytes that latin1() produces.
        _text = QStringLiteral("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
        const std::array<float, 3> up = index.upDirection();
        line(0, QStringLiteral("<scene name=\"%1\" updirection=\"%2\">")
                    .arg(escape(index.name()), nums(up.data(), 3, "updirection")));
        // The model element is written only when the model names a file.
        if (!index.modelFile().isEmpty())
            line(1, QStringLiteral("<model filename=\"%1\"/>")
                        .arg(escape(indexReference(index.modelFile(), basePath))));
        line(1, QStringLiteral("<camera>"));
        line(2, QStringLiteral("<StartCam %1/>").arg(camera(index.startCamera())));
        line(2, QStringLiteral("<physic speed=\"%1\"/>").arg(num(index.speed(), "speed")));
        line(1, QStringLiteral("</camera>"));

        const std::array<float, 4> bg = index.backgroundColor();
        // The background colour's alpha is dropped. All three background kinds write the same rgb
        // attribute.
        const QString rgb = nums(bg.data(), 3, "background rgb");
        switch (index.backgroundKind()) {
        case BackgroundKind::OrthoPlane:
            line(1, QStringLiteral("<background rgb=\"%1\">").arg(rgb));
            line(2, QStringLiteral("<orthoPlane/>"));
            line(1, QStringLiteral("</background>"));
            break;
        case BackgroundKind::Sphere: {
            const QVector<SphereVertex> stops = index.sphereVertices();
            // A sphere with no stops is refused, but its element is still written, so the text
            // stays well-formed until writeIndex() throws it away.
            if (stops.isEmpty())
                fail(QStringLiteral("the gradient-sphere background has no colour stops"));
            line(1, QStringLiteral("<background rgb=\"%1\">").arg(rgb));
            line(2, QStringLiteral("<sphere>"));
            for (const SphereVertex& v : stops) {
                const float c[3] = {v.red, v.green, v.blue};
                line(3, QStringLiteral("<vertex rgb=\"%1\" height=\"%2\"/>")
                            .arg(nums(c, 3, "sphere vertex rgb"), num(v.height, "height")));
            }
            line(2, QStringLiteral("</sphere>"));
            line(1, QStringLiteral("</background>"));
            break;
        }
        case BackgroundKind::Plain:
            line(1, QStringLiteral("<background rgb=\"%1\"/>").arg(rgb));
        }
        line(1, QStringLiteral("<lighting enabled=\"%1\"/>")
                    .arg(index.lighting() ? QStringLiteral("true") : QStringLiteral("false")));
        // Collections follow in model order, after the scene-wide settings.
        for (int i = 0; i < index.collectionCount(); ++i)
            collection(index.collection(i), basePath);
        line(0, QStringLiteral("</scene>"));
    }

private:
    QString _text;
    QString _error;
};

// Latin-1 bytes; anything beyond it as a character reference, which the DOM
// parser turns back into the same character.
QByteArray latin1(const QString& text)
{
    QByteArray out;
    out.reserve(text.size());
    // toUcs4() joins surrogate pairs first. For example, U+1F600 becomes the single reference
    // "&#128512;" rather than two references for the halves.
    const QList<uint> codes = text.toUcs4();
    for (uint u : codes) {
        if (u < 0x100)
            out.append(char(u));
        else
            out.append(QStringLiteral("&#%1;").arg(u).toLatin1());
    }
    return out;
}

} // namespace

QByteArray writeIndex(const VistrelIndex& index, const QString& basePath, QString* error)
{
    Writer w;
    w.scene(index, basePath);
    if (w.failed()) {
        if (error)
            *error = w.error();
        // An empty array means failure. A successful result always starts with the XML
        // declaration, so it is never empty.
        return QByteArray();
    }
    return latin1(w.text());
}

bool writeIndexFile(const VistrelIndex& index, const QString& path, QString* error)
{
    // References are made relative to the target file's own folder, because that is the folder the
    // index will later be read from.
    const QString dir = QFileInfo(path).absolutePath();
    QString message;
    const QByteArray bytes = writeIndex(index, dir, &message);
    // Relies on writeIndex() returning an empty array only on failure.
    if (bytes.isEmpty()) {
        if (error)
            *error = message;
        return false;
    }
    QSaveFile f(path);
    // A short write counts as a failure. Nothing replaces the file at path until commit()
    // succeeds.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

} // namespace vistrel
