// vistrel-tool vtn-build: imports a mesh or point cloud with the viewer's
// importers and writes it as a multiresolution vtn file, raw or compressed.
#include "command.h"
#include "mesh/meshimport.h"
#include "multires/builder/vtnbuilder.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <cstdlib>

namespace {

const char* const kUsage = "vtn-build <mesh> -o <file.vtn> [--compress] [--patch-faces N] [--json]";

int runVtnBuild(int argc, char** argv)
{
    QString input, output;
    bool json = false, usage = false;
    vtnbuild::Options options;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--json")) {
            json = true;
        } else if (a == QLatin1String("--compress")) {
            options.compress = true;
        } else if (a == QLatin1String("-o") && i + 1 < argc && output.isNull()) {
            output = QString::fromLocal8Bit(argv[++i]);
        } else if (a == QLatin1String("--patch-faces") && i + 1 < argc) {
            bool ok = false;
            const uint n = QString::fromLocal8Bit(argv[++i]).toUInt(&ok);
            if (!ok || n == 0 || n > 65535)
                usage = true;
            options.patchFaces = n;
        } else if (input.isNull() && !a.startsWith(QLatin1Char('-'))) {
            input = a;
        } else {
            usage = true;
        }
    }
    if (usage || input.isEmpty() || output.isEmpty()) {
        std::fprintf(stderr, "usage: vistrel-tool %s\n", kUsage);
        return toolUsageError;
    }
    const QFileInfo file(input);
    if (!file.exists() || file.isDir()) {
        std::fprintf(stderr, "vtn-build: no such file: %s\n", qPrintable(input));
        return 1;
    }

    QElapsedTimer timer;
    timer.start();
    vtnbuild::Input geometry;
    {
        CMesh mesh;
        const MeshImportResult r = importMesh(mesh, QFile::encodeName(input).toStdString());
        if (!importSucceeded(r.kind, r.code)) {
            std::fprintf(stderr, "vtn-build: %s: %s\n", qPrintable(input),
                         importerMessage(r.kind, r.code).c_str());
            return 1;
        }
        std::string error;
        if (!vtnbuild::fromMesh(mesh, r.mask & Mask::IOM_VERTEXNORMAL,
                                r.mask & Mask::IOM_VERTEXCOLOR, geometry, error)) {
            std::fprintf(stderr, "vtn-build: %s: %s\n", qPrintable(input), error.c_str());
            return 1;
        }
    }
    vtnbuild::Report report;
    if (!vtnbuild::buildVtn(geometry, options, QFile::encodeName(output).toStdString(), report)) {
        std::fprintf(stderr, "vtn-build: %s: %s\n", qPrintable(output), report.error.c_str());
        return 1;
    }
    const double seconds = double(timer.elapsed()) / 1000.0;
    if (json) {
        QJsonObject o;
        o.insert(QStringLiteral("output"), output);
        o.insert(QStringLiteral("nodes"), qint64(report.nodes));
        o.insert(QStringLiteral("links"), qint64(report.links));
        o.insert(QStringLiteral("patches"), qint64(report.patches));
        o.insert(QStringLiteral("levels"), qint64(report.levels));
        o.insert(QStringLiteral("compression"), report.compressed ? 2 : 0);
        o.insert(QStringLiteral("fileSize"), qint64(report.fileSize));
        o.insert(QStringLiteral("trianglesFull"), qint64(report.trianglesFull));
        o.insert(QStringLiteral("pointsFull"), qint64(report.pointsFull));
        o.insert(QStringLiteral("trianglesRoot"), qint64(report.trianglesRoot));
        o.insert(QStringLiteral("errorRange"),
                 QJsonArray{double(report.minError), double(report.maxError)});
        o.insert(QStringLiteral("seconds"), seconds);
        std::fputs(QJsonDocument(o).toJson(QJsonDocument::Indented).constData(), stdout);
    } else {
        std::printf("%s: %s, %llu %s, %u nodes, %u links, %u patches, %u levels, %llu bytes, "
                    "error %g to %g, %.2f s\n",
                    qPrintable(output), report.compressed ? "compressed" : "raw",
                    static_cast<unsigned long long>(report.points ? report.pointsFull
                                                                  : report.trianglesFull),
                    report.points ? "points" : "triangles", report.nodes, report.links,
                    report.patches, report.levels, static_cast<unsigned long long>(report.fileSize),
                    double(report.minError), double(report.maxError), seconds);
    }
    return 0;
}

const ToolCommand vtnBuild("vtn-build", kUsage, runVtnBuild);

} // namespace
