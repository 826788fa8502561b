// vistrel-tool vtn-build: imports a mesh or point cloud with the viewer's
// importers and writes it as a multiresolution vtn file, raw or compressed.
#include "command.h"
#include "mesh/meshimport.h"
#include "mesh/texturesample.h"
#include "multires/builder/vtnbuilder.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

// The progress line: phase and percentage on stderr, rewritten in place.
// Only on a terminal: a log or a pipe gets nothing.
class ProgressLine
{
public:
    // Progress shows only when the caller enables it (off under --json) and stderr is a terminal;
    // otherwise every call below returns at once.
    explicit ProgressLine(bool enabled) : _on(enabled && isatty(fileno(stderr))) {}
    // Wipes the line on any way out, so an early return leaves no half-written progress text
    // before the shell prompt.
    ~ProgressLine() { clear(); }
    void show(const char* phase, double fraction)
    {
        if (!_on)
            return;
        // The fraction is clamped to 0..1 and truncated, so 0.537 shows 53%, 1.2 shows 100% and a
        // negative value 0%.
        const int percent = int(std::max(0.0, std::min(1.0, fraction)) * 100);
        // The phase is compared as a pointer, not as text; a redraw is skipped only when the same
        // pointer and the same whole percent come again, which keeps the 100 ms polling from
        // rewriting an unchanged line.
        if (phase == _phase && percent == _percent)
            return;
        _phase = phase;
        _percent = percent;
        // A carriage return goes back to the first column and ESC[K erases to the end of the line,
        // so a shorter text leaves no tail of the one before.
        std::fprintf(stderr, "\r\033[Kvtn-build: %s %d%%", phase, percent);
        std::fflush(stderr);
        _shown = true;
    }
    void clear()
    {
        if (_shown)
            std::fputs("\r\033[K", stderr);
        _shown = false;
    }

private:
    bool _on;
    bool _shown = false;
    const char* _phase = nullptr;
    // A null phase and -1 match no real call, so the first show always prints.
    int _percent = -1;
};

// Imports on a second thread, so that the progress line moves while the
// importer reads.
MeshImportResult importWithProgress(CMesh& mesh, const std::string& path, ProgressLine& line)
{
    // The importer fills this from the worker thread while the loop below reads it; it lives on
    // this stack until the join.
    ImportProgress progress;
    MeshSource source = MeshSource::file(path);
    source.progress = &progress;
    MeshImportResult result;
    std::atomic<bool> finished{false};
    line.show("reading", 0);
    // The worker captures mesh, source and result by reference, so all of them must outlive it;
    // the join below ensures that.
    std::thread worker([&] {
        result = importMesh(mesh, source);
        finished = true;
    });
    // Polls every 100 ms. An unknown size (bytesTotal 0) shows 0%; 30 MB read of 120 MB shows 25%.
    while (!finished) {
        const uint64_t total = progress.bytesTotal;
        line.show("reading", total > 0 ? double(progress.bytesRead) / double(total) : 0.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Joining before the return makes result complete and the captured locals still alive; a
    // joinable std::thread that is destroyed would terminate the program.
    worker.join();
    return result;
}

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
            // Accepts 1 to 65535. A bad value only sets usage and parsing goes on; the stored n is
            // never used, because usage returns first.
            if (!ok || n == 0 || n > 65535)
                usage = true;
            options.patchFaces = n;
        } else if (input.isNull() && !a.startsWith(QLatin1Char('-'))) {
            input = a;
        } else {
            usage = true;
        }
    }
    // isEmpty also rejects an empty-string argument, which would pass the isNull checks above.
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
    ProgressLine line(!json);
    vtnbuild::Input geometry;
    int texturesBaked = 0;
    {
        CMesh mesh;
        const std::string path = QFile::encodeName(input).toStdString();
        const MeshImportResult r = importWithProgress(mesh, path, line);
        if (!importSucceeded(r.kind, r.code)) {
            // The progress line is cleared before each error so the message starts at the first
            // column.
            line.clear();
            std::fprintf(stderr, "vtn-build: %s: %s\n", qPrintable(input),
                         importerMessage(r.kind, r.code).c_str());
            return 1;
        }
        // Textures become vertex colours: a streamed model draws those.
        std::vector<TexturePicture> pictures;
        // Textures are baked only when the importer reported wedge texture coordinates and the
        // mesh names at least one texture file.
        if ((r.mask & Mask::IOM_WEDGETEXCOORD) && !mesh.texturePaths.empty()) {
            line.show("reading textures", 0);
            // Texture names are resolved against the folder that holds the mesh file.
            FolderResolver beside(FolderResolver::folderOf(path));
            std::vector<std::string> unreadable;
            pictures = vtnbuild::loadTexturePictures(mesh, beside, unreadable);
            line.clear();
            for (const std::string& name : unreadable)
                std::fprintf(stderr, "vtn-build: %s: Texture file not found: %s\n",
                             qPrintable(input), name.c_str());
            // Counts the pictures returned minus the names reported unreadable: 3 pictures with 1
            // unreadable gives 2.
            texturesBaked = int(pictures.size() - unreadable.size());
        }
        std::string error;
        // Whether normals and colours are kept follows the bits the importer set in its mask.
        if (!vtnbuild::fromMesh(mesh, r.mask & Mask::IOM_VERTEXNORMAL,
                                r.mask & Mask::IOM_VERTEXCOLOR, &pictures, geometry, error)) {
            line.clear();
            std::fprintf(stderr, "vtn-build: %s: %s\n", qPrintable(input), error.c_str());
            return 1;
        }
    }
    // Maps the builder's phases onto two labels: Writing shows as "writing", every other phase as
    // "simplifying".
    options.progress = [&line](vtnbuild::BuildPhase phase, double fraction) {
        line.show(phase == vtnbuild::BuildPhase::Writing ? "writing" : "simplifying", fraction);
    };
    vtnbuild::Report report;
    const bool built =
        vtnbuild::buildVtn(geometry, options, QFile::encodeName(output).toStdString(), report);
    line.clear();
    if (!built) {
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
        // 2 for compressed and 0 for raw, the same numbers vtn-info reports as the file's
        // compression.
        o.insert(QStringLiteral("compression"), report.compressed ? 2 : 0);
        o.insert(QStringLiteral("fileSize"), qint64(report.fileSize));
        o.insert(QStringLiteral("trianglesFull"), qint64(report.trianglesFull));
        o.insert(QStringLiteral("pointsFull"), qint64(report.pointsFull));
        o.insert(QStringLiteral("trianglesRoot"), qint64(report.trianglesRoot));
        o.insert(QStringLiteral("errorRange"),
                 QJsonArray{double(report.minError), double(report.maxError)});
        o.insert(QStringLiteral("texturesBaked"), texturesBaked);
        o.insert(QStringLiteral("seconds"), seconds);
        std::fputs(QJsonDocument(o).toJson(QJsonDocument::Indented).constData(), stdout);
    } else {
        // The full-detail count is given in points when the report says the model is points, in
        // triangles otherwise.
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
