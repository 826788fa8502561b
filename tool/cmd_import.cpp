// vistrel-tool import: a COLMAP, Bundler or NVM reconstruction becomes a
// dataset the viewer opens.
#include "command.h"
#include "sfm/datasetimport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <unistd.h>

namespace {

const char* const usageText =
    "import <reconstruction> -o <dataset folder> [--images DIR] [--model FILE] [--list FILE] "
    "[--thumb-width N] [--json]";

int runImport(int argc, char** argv)
{
    vistrel::sfm::ImportOptions o;
    bool json = false, usage = false;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        auto value = [&](QString* out) {
            if (i + 1 >= argc) {
                usage = true;
                return;
            }
            *out = QString::fromLocal8Bit(argv[++i]);
        };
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
            if (!ok || o.thumbWidth < 8 || o.thumbWidth > 4096)
                usage = true;
        } else if (a == QLatin1String("--json"))
            json = true;
        else if (o.input.isNull() && !a.startsWith(QLatin1String("-")))
            o.input = a;
        else
            usage = true;
    }
    if (usage || o.input.isEmpty() || o.outDir.isEmpty()) {
        std::fprintf(stderr, "usage: vistrel-tool %s\n", usageText);
        return toolUsageError;
    }

    // Progress on the terminal only: redrawn in place, and not at all when
    // the error stream goes to a file or a pipe.
    const bool terminal = isatty(fileno(stderr));
    int shown = -1;
    o.progress = [&](int done, int total) {
        if (!terminal || done == shown)
            return;
        shown = done;
        std::fprintf(stderr, "\rphotos and thumbnails: %d / %d", done, total);
        if (done == total)
            std::fputc('\n', stderr);
        std::fflush(stderr);
    };

    const vistrel::sfm::ImportReport r = vistrel::sfm::importReconstruction(o);
    if (json) {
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
                      {QStringLiteral("warnings"), QJsonArray::fromStringList(r.warnings)}};
        std::fputs(QJsonDocument(j).toJson(QJsonDocument::Indented).constData(), stdout);
    } else {
        for (const QString& w : r.warnings)
            std::fprintf(stderr, "warning: %s\n", qPrintable(w));
        if (!r.unregistered.isEmpty())
            std::fprintf(stderr, "note: %d photo(s) not registered, left out\n",
                         int(r.unregistered.size()));
        if (r.ok)
            std::printf("%s: %s reconstruction, %d photo(s) (%d undistorted), %d point(s)\n",
                        qPrintable(r.indexPath), qPrintable(r.format), r.shots, r.undistorted,
                        r.points);
        else
            std::fprintf(stderr, "import: %s\n", qPrintable(r.error));
    }
    return r.ok ? 0 : 1;
}

// Photos are decoded and written through QImage, which needs the GUI
// library's image plugins.
const ToolCommand import("import", usageText, runImport, true);

} // namespace
