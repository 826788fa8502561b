// vistrel-tool import: a COLMAP, Bundler or NVM reconstruction becomes a
// dataset the viewer opens.
#include "command.h"
#include "mesh/meshimport.h"
#include "multires/builder/vtnbuilder.h"
#include "sfm/datasetimport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <unistd.h>

namespace {

// Shared by the usage message below and the command registration at the end of the file, so the
// help listing and the error text cannot drift apart.
const char* const usageText =
    "import <reconstruction> -o <dataset folder> [--images DIR] [--model FILE] [--list FILE] "
    "[--thumb-width N] [--multires auto|on|off] [--json]";

// Whether the model becomes a multiresolution file: auto does it for meshes
// above kAutoTriangles, which the viewer would otherwise hold whole.
enum class Multires
{
    // Builds only when the imported mesh has more than kAutoTriangles faces. If the model fails to
    // import, it falls back to a copy without reporting an error.
    Auto,
    On,
    Off
};
// Compared with the mesh's face count fn. A point cloud has fn 0, so under Auto it is always
// copied. For example, 2000001 faces builds model.vtn, while exactly 2000000 is copied.
constexpr int kAutoTriangles = 2000000;

// The dataset's model built into <outDir>/model.vtn (compressed) when
// `multires` asks for it; an empty path to have the file copied instead.
QString buildMultires(Multires multires, bool terminal, const QString& model, const QString& outDir,
                      QString* error)
{
    // Returns before the model is read, so with Off the mesh file is never parsed here.
    if (multires == Multires::Off)
        return QString();
    // Declared outside the inner block so that it survives it. The CMesh is destroyed at the
    // closing brace, once fromMesh has filled geometry and before buildVtn runs.
    vtnbuild::Input geometry;
    {
        CMesh mesh;
        const MeshImportResult r = importMesh(mesh, QFile::encodeName(model).toStdString());
        // With On, an import failure becomes the command's error. With Auto it only means no
        // build.
        if (!importSucceeded(r.kind, r.code)) {
            // Left to the viewer to report, as for a copied model.
            if (multires == Multires::Auto)
                return QString();
            *error = QStringLiteral("%1: %2").arg(
                model, QString::fromStdString(importerMessage(r.kind, r.code)));
            return QString();
        }
        // Reaching this point under Auto means the mesh imported. A mesh at or under the threshold
        // is then left to be copied.
        if (multires == Multires::Auto && mesh.fn <= kAutoTriangles)
            return QString();
        std::string e;
        // The import mask decides whether vertex normals and colours are carried into the built
        // file.
        if (!vtnbuild::fromMesh(mesh, r.mask & Mask::IOM_VERTEXNORMAL,
                                r.mask & Mask::IOM_VERTEXCOLOR, geometry, e)) {
            *error = QStringLiteral("%1: %2").arg(model, QString::fromStdString(e));
            return QString();
        }
        // Reports the triangle count, or the vertex count when the mesh has no faces. The message
        // goes to stderr and only on a terminal, matching the progress line.
        if (terminal)
            std::fprintf(stderr, "building model.vtn from %d %s\n", mesh.fn > 0 ? mesh.fn : mesh.vn,
                         mesh.fn > 0 ? "triangles" : "points");
    }
    // The built file always has the fixed name model.vtn inside the dataset folder.
    const QString path = QDir(outDir).filePath(QStringLiteral("model.vtn"));
    vtnbuild::Options options;
    options.compress = true;
    vtnbuild::Report report;
    // A build failure names the output path rather than the source model, since the model has
    // already been read.
    if (!vtnbuild::buildVtn(geometry, options, QFile::encodeName(path).toStdString(), report)) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromStdString(report.error));
        return QString();
    }
    // A non-empty return tells the import that model.vtn now stands for the model.
    return path;
}

// Parses the arguments, installs the progress and model-building callbacks, runs the import once
// and prints its report. Returns toolUsageError for bad arguments, otherwise 0 or 1 depending on
// the import's ok flag.
int runImport(int argc, char** argv)
{
    vistrel::sfm::ImportOptions o;
    Multires multires = Multires::Auto;
    bool json = false, usage = false;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        // Consumes the following argument as the option's value. When the option is last, it marks
        // a usage error and leaves *out untouched.
        auto value = [&](QString* out) {
            if (i + 1 >= argc) {
                usage = true;
                return;
            }
            *out = QString::fromLocal8Bit(argv[++i]);
        };
        // Options may appear in any order. The first argument not starting with '-' is the
        // reconstruction, and any further such argument is a usage error.
        if (a == QLatin1String("-o"))
            value(&o.outDir);
        else if (a == QLatin1String("--images"))
            value(&o.imagesDir);
        else if (a == QLatin1String("--model"))
            value(&o.modelFile);
        else if (a == QLatin1String("--list"))
            value(&o.listFile);
        else if (a == QLatin1String("--thumb-width")) {
            QString w;
            value(&w);
            bool ok = false;
            o.thumbWidth = w.toInt(&ok);
            // Accepts 8 through 4096. Both "--thumb-width 4" and a non-number such as
            // "--thumb-width x" fail, because toInt leaves ok false.
            if (!ok || o.thumbWidth < 8 || o.thumbWidth > 4096)
                usage = true;
        } else if (a == QLatin1String("--multires")) {
            QString m;
            value(&m);
            if (m == QLatin1String("auto"))
                multires = Multires::Auto;
            else if (m == QLatin1String("on"))
                multires = Multires::On;
            else if (m == QLatin1String("off"))
                multires = Multires::Off;
            else
                usage = true;
        } else if (a == QLatin1String("--json"))
            json = true;
        else if (o.input.isNull() && !a.startsWith(QLatin1String("-")))
            o.input = a;
        else
            usage = true;
    }
    // Both the reconstruction and -o are required. An empty string given for either counts as
    // missing.
    if (usage || o.input.isEmpty() || o.outDir.isEmpty()) {
        std::fprintf(stderr, "usage: vistrel-tool %s\n", usageText);
        return toolUsageError;
    }

    // Progress on the terminal only: redrawn in place, and not at all when
    // the error stream goes to a file or a pipe.
    const bool terminal = isatty(fileno(stderr));
    // The last count drawn, so a repeated callback with the same done value does not redraw the
    // line.
    int shown = -1;
    o.progress = [&](int done, int total) {
        if (!terminal || done == shown)
            return;
        shown = done;
        // The carriage return moves back to the start of the line, so each count overwrites the
        // previous one.
        std::fprintf(stderr, "\rphotos and thumbnails: %d / %d", done, total);
        // Ends the line once done reaches total, so later warnings start on a fresh line.
        if (done == total)
            std::fputc('\n', stderr);
        std::fflush(stderr);
    };

    // Both lambdas capture locals by reference. They stay valid only because importReconstruction
    // runs to completion inside this function.
    o.buildModel = [&](const QString& model, const QString& outDir, QString* error) {
        return buildMultires(multires, terminal, model, outDir, error);
    };

    const vistrel::sfm::ImportReport r = vistrel::sfm::importReconstruction(o);
    if (json) {
        // Every field is written whether or not the import succeeded, so a script can read
        // warnings and missing photos even on failure.
        QJsonObject j{{QStringLiteral("ok"), r.ok},
                      {QStringLiteral("error"), r.error},
                      {QStringLiteral("format"), r.format},
                      {QStringLiteral("index"), r.indexPath},
                      {QStringLiteral("images"), r.imagesDir},
                      {QStringLiteral("shots"), r.shots},
                      {QStringLiteral("undistorted"), r.undistorted},
                      {QStringLiteral("points"), r.points},
                      {QStringLiteral("missing"), QJsonArray::fromStringList(r.missing)},
                      {QStringLiteral("unregistered"), QJsonArray::fromStringList(r.unregistered)},
                      {QStringLiteral("warnings"), QJsonArray::fromStringList(r.warnings)},
                      {QStringLiteral("model"), r.modelPath}};
        std::fputs(QJsonDocument(j).toJson(QJsonDocument::Indented).constData(), stdout);
    } else {
        for (const QString& w : r.warnings)
            std::fprintf(stderr, "warning: %s\n", qPrintable(w));
        if (!r.unregistered.isEmpty())
            std::fprintf(stderr, "note: %d photo(s) not registered, left out\n",
                         int(r.unregistered.size()));
        // The one-line summary goes to stdout, while warnings, notes and errors go to stderr.
        if (r.ok)
            std::printf("%s: %s reconstruction, %d photo(s) (%d undistorted), %d point(s), "
                        "model %s\n",
                        qPrintable(r.indexPath), qPrintable(r.format), r.shots, r.undistorted,
                        r.points, qPrintable(QFileInfo(r.modelPath).fileName()));
        else
            std::fprintf(stderr, "import: %s\n", qPrintable(r.error));
    }
    // A failed import exits with 1, which keeps it apart from toolUsageError.
    return r.ok ? 0 : 1;
}

// Photos are decoded and written through QImage, which needs the GUI
// library's image plugins.
const ToolCommand import("import", usageText, runImport, true);

} // namespace
