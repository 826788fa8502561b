// vistrel-tool vtn-info: reads the index of a vtn file (local or over HTTP)
// as the viewer does, prints what it holds and, with --check, reads and
// decodes every patch and verifies the graph.
#include "command.h"
#include "multires/vortan.h"
#include "multires/vtninspect.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const kUsage = "vtn-info <file or URL> [--json] [--check]";

// A float as JSON; non-finite values (a damaged file) become null.
QJsonValue number(float v)
{
    // JSON has no NaN or infinity; a default QJsonValue is written as null.
    return std::isfinite(v) ? QJsonValue(double(v)) : QJsonValue();
}

QJsonArray signatureJson(const vor::Signature& s)
{
    QJsonArray a;
    for (const vor::AttributeDesc& d : s.attributes)
        a.append(QJsonArray{int(d.type), int(d.count)});
    return a;
}

std::string signatureText(const vor::Signature& s)
{
    std::string t;
    // Always prints eight slots, each as "type x count" separated by spaces: type 2 with count 3
    // reads "2x3".
    for (int i = 0; i < 8; ++i)
        t += (i ? " " : "") + std::to_string(s.attributes[i].type) + "x" +
             std::to_string(s.attributes[i].count);
    return t;
}

const char* compressionName(uint8_t c)
{
    // Only 2 is named compressed and any other value raw; the text output prints the number beside
    // the name, so an unknown value stays visible.
    return c == 2 ? "compressed" : "raw";
}

int runVtnInfo(int argc, char** argv)
{
    std::string name;
    bool json = false, check = false, usage = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--json"))
            json = true;
        else if (!std::strcmp(argv[i], "--check"))
            check = true;
        else if (name.empty() && argv[i][0] != '-' && argv[i][0] != '\0')
            name = argv[i];
        else
            usage = true;
    }
    if (usage || name.empty()) {
        std::fprintf(stderr, "usage: vistrel-tool %s\n", kUsage);
        return toolUsageError;
    }

    vor::Vortan v;
    // The source has written why it cannot open (the file's error string).
    if (!v.open(name, true)) {
        std::fprintf(stderr, "vtn-info: cannot open %s\n", name.c_str());
        return 1;
    }
    // Blocks until the index has been read or has failed; error() then holds the reason.
    if (!v.waitForIndex()) {
        std::fprintf(stderr, "vtn-info: %s: %s\n", name.c_str(), v.error().c_str());
        return 1;
    }
    // The check flag goes to the summary, which fills the fault list that decides the exit status.
    const vor::VtnSummary s = vor::summarizeVtn(v, check);
    const vor::Header& h = v.header;

    if (json) {
        QJsonObject o;
        o.insert(QStringLiteral("nodes"), qint64(v.dag.nodes.size()));
        o.insert(QStringLiteral("links"), qint64(v.dag.links.size()));
        o.insert(QStringLiteral("patches"), qint64(v.patches.size()));
        o.insert(QStringLiteral("compression"), int(h.compression));
        // Both the raw compression number and the file's own compressed() answer are written, so
        // readers need not know the numbering.
        o.insert(QStringLiteral("compressed"), h.compressed());
        o.insert(QStringLiteral("sphere"), QJsonArray{number(h.sphere[0]), number(h.sphere[1]),
                                                      number(h.sphere[2]), number(h.sphere[3])});
        o.insert(QStringLiteral("vertexSignature"), signatureJson(h.vertexSignature));
        o.insert(QStringLiteral("faceSignature"), signatureJson(h.faceSignature));
        o.insert(QStringLiteral("levels"), qint64(s.levels));
        o.insert(QStringLiteral("errorRange"), QJsonArray{number(s.errorMin), number(s.errorMax)});
        o.insert(QStringLiteral("trianglesFull"), qint64(s.trianglesFull));
        o.insert(QStringLiteral("pointsFull"), qint64(s.pointsFull));
        o.insert(QStringLiteral("trianglesRoot"), qint64(s.trianglesRoot));
        o.insert(QStringLiteral("pointsRoot"), qint64(s.pointsRoot));
        o.insert(QStringLiteral("unreadablePatches"), qint64(s.unreadable));
        QJsonArray faults;
        for (const std::string& f : s.faults)
            faults.append(QString::fromStdString(f));
        o.insert(QStringLiteral("faults"), faults);
        std::fputs(QJsonDocument(o).toJson(QJsonDocument::Indented).constData(), stdout);
    } else {
        std::printf("file: %s\n", name.c_str());
        std::printf("compression: %s (%d)\n", compressionName(h.compression), h.compression);
        std::printf("vertex signature: %s\n", signatureText(h.vertexSignature).c_str());
        std::printf("face signature: %s\n", signatureText(h.faceSignature).c_str());
        std::printf("sphere: %g %g %g radius %g\n", double(h.sphere[0]), double(h.sphere[1]),
                    double(h.sphere[2]), double(h.sphere[3]));
        std::printf("nodes: %zu\nlinks: %zu\npatches: %zu\n", v.dag.nodes.size(),
                    v.dag.links.size(), v.patches.size());
        std::printf("levels: %u\n", s.levels);
        std::printf("error range: %g to %g\n", double(s.errorMin), double(s.errorMax));
        std::printf("triangles at full detail: %llu\n", (unsigned long long)s.trianglesFull);
        std::printf("points at full detail: %llu\n", (unsigned long long)s.pointsFull);
        std::printf("triangles at the root: %llu\n", (unsigned long long)s.trianglesRoot);
        // The text output names unreadable patches only when there are some; JSON always carries
        // the count.
        if (s.unreadable)
            std::printf("patches whose counts could not be read: %u\n", s.unreadable);
        // In text the fault list is printed only with --check; JSON always includes the array,
        // empty or not.
        if (check) {
            std::printf("faults: %zu\n", s.faults.size());
            for (const std::string& f : s.faults)
                std::printf("  %s\n", f.c_str());
        }
    }
    // Exits 1 when the summary holds any fault, so a script can test a file by the status alone.
    return s.faults.empty() ? 0 : 1;
}

const ToolCommand vtnInfo("vtn-info", kUsage, runVtnInfo);

} // namespace
