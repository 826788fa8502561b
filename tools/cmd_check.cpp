// vistrel-tool check: fetch a dataset index through the viewer's own sources,
// parse it with the viewer's reader, and report what it holds.
#include "camerajson.h"
#include "command.h"
#include "mdatasource.h"
#include "vistrelindexread.h"
#include "weburl.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <memory>

namespace {

struct Report
{
    // Set only in the loaded handler, so it stays false when the source reports an error instead
    // of delivering bytes.
    bool fetched = false; // loaded() arrived
    bool ok = false;      // parse() result
    // Each entry is a {title, message} object from addError; source errors and reader errors land
    // here in the order they arrive.
    QJsonArray errors;
    // Filled only after a successful parse, from cameraWarnings.
    QStringList warnings;
};

// Builds the --json output: the report's status first, then the scene-level fields, then one
// object per collection with one entry per image. Colors are written as 4 floats, the up direction
// as 3, and backgroundKind as its integer value.
QJsonObject indexJson(const VistrelIndex& index, const Report& r)
{
    QJsonObject o;
    o.insert(QStringLiteral("ok"), r.ok);
    o.insert(QStringLiteral("errors"), r.errors);
    o.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(r.warnings));
    o.insert(QStringLiteral("name"), index.name());
    o.insert(QStringLiteral("modelFile"), index.modelFile());
    o.insert(QStringLiteral("multiresolution"), index.isMultiresolution());
    o.insert(QStringLiteral("speed"), jsonFloat(index.speed()));
    o.insert(QStringLiteral("backgroundKind"), int(index.backgroundKind()));
    o.insert(QStringLiteral("backgroundColor"), jsonFloats(index.backgroundColor().data(), 4));
    QJsonArray sphere;
    // Each sphere vertex becomes a 4-element array in the order red, green, blue, height.
    for (const SphereVertex& v : index.sphereVertices()) {
        const float f[4] = {v.red, v.green, v.blue, v.height};
        sphere.append(jsonFloats(f, 4));
    }
    o.insert(QStringLiteral("sphereVertices"), sphere);
    o.insert(QStringLiteral("lighting"), index.lighting());
    o.insert(QStringLiteral("upDirection"), jsonFloats(index.upDirection().data(), 3));
    o.insert(QStringLiteral("startCamera"), cameraJson(index.startCamera()));

    QJsonArray collections;
    for (int i = 0; i < index.collectionCount(); ++i) {
        const IndexCollection& c = index.collection(i);
        QJsonObject co;
        co.insert(QStringLiteral("name"), c.name());
        co.insert(QStringLiteral("thumbnailBar"), c.thumbnailBar());
        co.insert(QStringLiteral("shotColor"), jsonFloats(c.shotColor().data(), 4));
        co.insert(QStringLiteral("frameletsScale"), jsonFloat(c.frameletsScale()));
        co.insert(QStringLiteral("projectionReliability"), jsonFloat(c.projectionReliability()));
        QJsonArray positions, sems;
        for (int p : c.positionOfId())
            positions.append(p);
        for (int s : c.sems())
            sems.append(s);
        co.insert(QStringLiteral("positionOfId"), positions);
        co.insert(QStringLiteral("sems"), sems);
        QJsonArray images;
        for (int k = 0; k < c.imageCount(); ++k) {
            QJsonObject im;
            im.insert(QStringLiteral("colormap"), c.colormap(k));
            im.insert(QStringLiteral("thumbnail"), c.thumbnail(k));
            im.insert(QStringLiteral("projectable"), c.isProjectable(k));
            im.insert(QStringLiteral("depth"), jsonFloat(c.depth(k)));
            // Non-projectable images get a JSON null here. Projectable images with an invalid
            // camera still have it written out; cameraWarnings reports those separately.
            im.insert(QStringLiteral("camera"), c.isProjectable(k)
                                                    ? QJsonValue(cameraJson(c.camera(k)))
                                                    : QJsonValue(QJsonValue::Null));
            images.append(im);
        }
        co.insert(QStringLiteral("images"), images);
        collections.append(co);
    }
    o.insert(QStringLiteral("collections"), collections);
    return o;
}

// Projectable shots whose camera would divide by zero are read, but nothing
// can be projected through them: say so, by collection and image number.
QStringList cameraWarnings(const VistrelIndex& index)
{
    // Collection and image numbers are zero-based loop indices, so the third image of the first
    // collection is reported as "collection 0 ..., image 2".
    QStringList out;
    for (int i = 0; i < index.collectionCount(); ++i) {
        const IndexCollection& c = index.collection(i);
        for (int k = 0; k < c.imageCount(); ++k)
            if (c.isProjectable(k) && !c.camera(k).isValid())
                out.append(QStringLiteral("collection %1 \"%2\", image %3: the camera has a zero "
                                          "focal length, viewport or pixel size and cannot be "
                                          "projected")
                               .arg(i)
                               .arg(c.name())
                               .arg(k));
    }
    return out;
}

// Source errors, reader errors and the missing-source case all use this one shape, so print and
// indexJson can read them the same way.
void addError(Report& r, const QString& title, const QString& message)
{
    r.errors.append(
        QJsonObject{{QStringLiteral("title"), title}, {QStringLiteral("message"), message}});
}

void print(const VistrelIndex& index, const Report& r, bool json)
{
    // JSON mode prints the whole document even when parsing failed, with ok false and the errors
    // included.
    if (json) {
        std::fputs(QJsonDocument(indexJson(index, r)).toJson(QJsonDocument::Indented).constData(),
                   stdout);
        return;
    }
    for (const QJsonValue& e : r.errors)
        std::printf("%s: %s\n", qPrintable(e[QStringLiteral("title")].toString()),
                    qPrintable(e[QStringLiteral("message")].toString()));
    for (const QString& w : r.warnings)
        std::printf("warning: %s\n", qPrintable(w));
    // After a failure no scene summary is printed, only the error count.
    if (!r.ok) {
        std::printf("FAILED: the index could not be read (%d error(s))\n", int(r.errors.size()));
        return;
    }
    // The image total is summed over all collections; for example, collections of 3 and 5 images
    // report 8.
    int images = 0;
    for (int i = 0; i < index.collectionCount(); ++i)
        images += index.collection(i).imageCount();
    std::printf("OK: scene \"%s\", model \"%s\", %d collection(s), %d image(s), %d error(s), %d "
                "warning(s)\n",
                qPrintable(index.name()), qPrintable(index.modelFile()), index.collectionCount(),
                images, int(r.errors.size()), int(r.warnings.size()));
}

int runCheck(int argc, char** argv)
{
    QString location;
    bool json = false;
    bool usage = false;
    // The first argument not starting with "--" is taken as the location. A second such argument,
    // or any "--" option other than --json, is a usage error; "check --json a" is accepted, "check
    // a b" is not.
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--json"))
            json = true;
        else if (location.isNull() && !a.startsWith(QLatin1String("--")))
            location = a;
        else
            usage = true;
    }
    if (usage || location.isEmpty()) {
        std::fprintf(stderr, "usage: vistrel-tool check <index path or http(s):// URL> [--json]\n");
        return toolUsageError;
    }

    // HTTP and HTTPS URLs use the network source; anything else is treated as a local file path.
    std::unique_ptr<MDataSource> source;
    if (isHttpUrl(location))
        source = std::make_unique<MHttpSource>(location);
    else
        source = std::make_unique<MFileSource>(location);

    VistrelIndexRead reader;
    Report report;
    // A missing source exits with toolUsageError rather than 1, after printing the report in the
    // usual format from the still-empty reader.
    if (!source->exists()) {
        addError(report, QCoreApplication::translate("Document", "Source not found"),
                 QCoreApplication::translate("Document", "The selected source does not exist!"));
        print(reader, report, json);
        return toolUsageError;
    }

    // The source's signals may fire inside load() itself. In that case finished is already true,
    // and entering loop.exec() would wait forever because nothing would quit it.
    QEventLoop loop;
    bool finished = false;
    QObject::connect(source.get(), &MDataSource::error,
                     [&](const QString& title, const QString& body) {
                         addError(report, title, body);
                         finished = true;
                         loop.quit();
                     });
    // Parsing runs inside the handler, while the delivered buffer is in hand. The source's
    // basePath is passed along with the bytes.
    QObject::connect(source.get(), &MDataSource::loaded, [&](char* mem, int size) {
        report.fetched = true;
        report.ok = reader.parse(mem, size, source->basePath());
        finished = true;
        loop.quit();
    });
    // Reader errors are emitted during parse, inside the loaded handler, so they only add to the
    // report and leave ending the loop to that handler.
    QObject::connect(
        &reader, &VistrelIndexRead::error,
        [&](const QString& title, const QString& message) { addError(report, title, message); });
    // Every handler is connected before load(), so even signals emitted synchronously are caught.
    source->load();
    if (!finished)
        loop.exec();
    if (report.ok)
        report.warnings = cameraWarnings(reader);
    print(reader, report, json);
    // Exits with 0 when the index parsed and 1 when fetching or parsing failed. Camera warnings do
    // not change the status.
    return report.ok ? 0 : 1;
}

// This static object registers itself before main runs, which is how dispatch finds "check" by
// name and lists its usage line.
const ToolCommand check("check", "check <index path or http(s):// URL> [--json]", runCheck);

} // namespace
