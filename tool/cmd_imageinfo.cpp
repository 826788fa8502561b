// vistrel-tool image-info: opens a photo (file or URL) as the photo caches
// do and reports the format chosen, the size and byte cost at the levels the
// viewer asks for (0 full resolution, 4 thumbnail), the DDS levels and
// whether the photo decodes: what a dataset author needs to see why a photo
// does not show.
#include "command.h"
#include "io/weburl.h"
#include "photos/imageformat.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

const int viewerLevels[] = {0, 4};

const char* formatName(ImageFormat* format)
{
    if (dynamic_cast<DXT1*>(format))
        return "DXT1";
    if (dynamic_cast<PNG*>(format))
        return "PNG";
    return "JPG";
}

struct LevelInfo
{
    int level, width, height, byteSize, byteSizeMipmapped;
};

struct Info
{
    QString path;
    const char* format;
    bool decodes = false;
    int ddsLevels = -1; // -1: not a DDS
    std::vector<LevelInfo> levels;
    QString error;
};

// Sizes as the caches would charge them: a JPEG/PNG costs its 32-bit pixels,
// times 4/3 when uploads make mip-maps; a DDS level its compressed blocks
// either way. A photo that does not decode costs 0.
Info inspect(const QString& path)
{
    Info info;
    info.path = path;
    const std::unique_ptr<ImageFormat> format = makeImageFormat(path);
    info.format = formatName(format.get());
    if (auto* dds = dynamic_cast<DXT1*>(format.get())) {
        info.decodes = dds->load(0);
        if (!info.decodes)
            info.error = dds->lastError();
        info.ddsLevels = dds->levels();
        for (int level : viewerLevels) {
            const int bytes = dds->byteSize(level);
            if (bytes < 0)
                continue;
            info.levels.push_back({level, dds->width(level), dds->height(level), bytes, bytes});
        }
        return info;
    }
    info.decodes = format->load(0);
    if (!info.decodes)
        info.error = format->lastError();
    const int w = format->width(0), h = format->height(0);
    for (int level : viewerLevels)
        info.levels.push_back(
            {level, w, h, JPG::byteSizeFor(w, h, false), JPG::byteSizeFor(w, h, true)});
    return info;
}

void printJson(const Info& info)
{
    QJsonObject o;
    o.insert(QStringLiteral("path"), info.path);
    o.insert(QStringLiteral("format"), QString::fromLatin1(info.format));
    o.insert(QStringLiteral("decodes"), info.decodes);
    o.insert(QStringLiteral("ddsLevels"),
             info.ddsLevels < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(info.ddsLevels));
    QJsonArray levels;
    for (const LevelInfo& l : info.levels) {
        QJsonObject lo;
        lo.insert(QStringLiteral("level"), l.level);
        lo.insert(QStringLiteral("width"), l.width);
        lo.insert(QStringLiteral("height"), l.height);
        lo.insert(QStringLiteral("byteSize"), l.byteSize);
        lo.insert(QStringLiteral("byteSizeMipmapped"), l.byteSizeMipmapped);
        levels.append(lo);
    }
    o.insert(QStringLiteral("levels"), levels);
    o.insert(QStringLiteral("error"),
             info.error.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(info.error));
    std::fputs(QJsonDocument(o).toJson(QJsonDocument::Indented).constData(), stdout);
}

void printText(const Info& info)
{
    std::printf("path: %s\nformat: %s\ndecodes: %s\n", qPrintable(info.path), info.format,
                info.decodes ? "yes" : "no");
    if (info.ddsLevels >= 0)
        std::printf("DDS levels: %d\n", info.ddsLevels);
    for (const LevelInfo& l : info.levels)
        std::printf("level %d: %d x %d, %d bytes, %d bytes with mip-maps\n", l.level, l.width,
                    l.height, l.byteSize, l.byteSizeMipmapped);
    if (!info.error.isNull())
        std::printf("error: %s\n", qPrintable(info.error));
}

int runImageInfo(int argc, char** argv)
{
    QString path;
    bool json = false, usage = false;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--json"))
            json = true;
        else if (path.isNull() && !a.startsWith(QLatin1String("--")))
            path = a;
        else
            usage = true;
    }
    if (usage || path.isEmpty()) {
        std::fprintf(stderr, "usage: vistrel-tool image-info <file or URL> [--json]\n");
        return toolUsageError;
    }
    if (!isHttpUrl(path) && !QFileInfo(path).isFile()) {
        std::fprintf(stderr, "image-info: no such file: %s\n", qPrintable(path));
        return toolUsageError;
    }
    const Info info = inspect(path);
    if (json)
        printJson(info);
    else
        printText(info);
    return info.decodes ? 0 : 1;
}

const ToolCommand imageInfo("image-info", "image-info <file or URL> [--json]", runImageInfo);

} // namespace
