// Settings store.
#include "settings.h"

#include <QSettings>

namespace {

// An integer value, or fallback when the key is absent; a present value that
// is not an integer gives unreadable.
int readInt(const QSettings& s, const char* key, int fallback, int unreadable)
{
    // An invalid variant means the key is absent, which is how fallback and unreadable are told
    // apart.
    const QVariant v = s.value(QLatin1String(key));
    if (!v.isValid())
        return fallback;
    bool ok = false;
    const int n = v.toInt(&ok);
    // max_recent_files takes 5 when absent but 0 when it holds something like "abc"; ramusage and
    // gpuusage use one value for both cases.
    return ok ? n : unreadable;
}

float barPiece(const QStringList& pieces, int i)
{
    // A missing piece falls back to the default height rather than to a bar
    // of no height at all.
    if (i >= pieces.size())
        return 0.2f;
    // A piece that is present but unparseable gives 0.
    bool ok = false;
    const float f = pieces.at(i).toFloat(&ok);
    return ok ? f : 0.f;
}

} // namespace

// A function-local static, built on the first call and shared by every caller after that.
Settings& Settings::instance()
{
    static Settings settings;
    return settings;
}

void Settings::load()
{
    // load() and save() name the same organisation and application, so they read and write one
    // store.
    QSettings store(QStringLiteral("tarnel"), QStringLiteral("vistrel"));
    load(store);
}

void Settings::save() const
{
    QSettings store(QStringLiteral("tarnel"), QStringLiteral("vistrel"));
    save(store);
}

void Settings::load(QSettings& s)
{
    s.beginGroup(QStringLiteral("options"));
    ramUsage = readInt(s, "ramusage", 256, 256);
    gpuUsage = readInt(s, "gpuusage", 128, 128);
    recentFiles = s.value(QStringLiteral("last_open_dataset")).toStringList();
    maxRecentFiles = readInt(s, "max_recent_files", 5, 0);
    windowPos = s.value(QStringLiteral("win_pos"), QPoint(0, 0)).toPoint();
    windowSize = s.value(QStringLiteral("win_size"), QSize(-1, -1)).toSize();
    windowMaximized = s.value(QStringLiteral("win_maximized"), false).toBool();
    instructionsVisible = s.value(QStringLiteral("instructions"), true).toBool();
    hideOccluded = s.value(QStringLiteral("hide_occluded"), true).toBool();
    pointSize = readInt(s, "point_size", 1, 0);
    bool detailOk = false;
    stillDetail = s.value(QStringLiteral("still_detail"), 1.0).toDouble(&detailOk);
    // The negated form also rejects NaN; anything outside [0.25, 4], such as 8, becomes 1.0.
    if (!detailOk || !(stillDetail >= 0.25 && stillDetail <= 4.0))
        stillDetail = 1.0;
    // SkipEmptyParts keeps runs of spaces from making empty pieces: "0.3  0.1" gives two pieces,
    // "0.3 x" gives {0.3, 0}, and a lone "0.3" gives {0.3, 0.2}.
    const QStringList bars = s.value(QStringLiteral("barheight"), QStringLiteral("0.2 0.2"))
                                 .toString()
                                 .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    barHeight = {barPiece(bars, 0), barPiece(bars, 1)};
    s.endGroup();
}

void Settings::save(QSettings& s) const
{
    s.beginGroup(QStringLiteral("options"));
    s.setValue(QStringLiteral("ramusage"), ramUsage);
    s.setValue(QStringLiteral("gpuusage"), gpuUsage);
    s.setValue(QStringLiteral("last_open_dataset"), recentFiles);
    s.setValue(QStringLiteral("max_recent_files"), maxRecentFiles);
    s.setValue(QStringLiteral("win_pos"), windowPos);
    s.setValue(QStringLiteral("win_size"), windowSize);
    s.setValue(QStringLiteral("win_maximized"), windowMaximized);
    s.setValue(QStringLiteral("instructions"), instructionsVisible);
    s.setValue(QStringLiteral("hide_occluded"), hideOccluded);
    s.setValue(QStringLiteral("point_size"), pointSize);
    s.setValue(QStringLiteral("still_detail"), stillDetail);
    // Written with up to 6 significant digits and one space, the form load() splits again: {0.2,
    // 0.25} is stored as "0.2 0.25".
    s.setValue(QStringLiteral("barheight"), QStringLiteral("%1 %2")
                                                .arg(double(barHeight[0]), 0, 'g', 6)
                                                .arg(double(barHeight[1]), 0, 'g', 6));
    s.endGroup();
    // sync() pushes the values to the platform store now instead of whenever QSettings would do it
    // later.
    s.sync();
}
