// The process-wide settings: the user's persistent options (loaded once at
// start-up, saved once at a clean exit) and the scene-wide values the
// document writes while loading a dataset and the renderer reads every
// frame. GUI thread only.
#pragma once

#include "avatar.h"
#include "dataset/vistrelindex.h"

#include <QPoint>
#include <QSize>
#include <QStringList>
#include <QVector>
#include <array>

class QSettings;

class Settings
{
public:
    // The one instance of the process.
    static Settings& instance();

    // Persistent, group "options" of the store.
    int pointSize = 1;                    // "point_size"
    int ramUsage = 0;                     // "ramusage", MB
    int gpuUsage = 0;                     // "gpuusage", MB
    QStringList recentFiles;              // "last_open_dataset", newest first
    int maxRecentFiles = 0;               // "max_recent_files"
    QPoint windowPos{0, 0};               // "win_pos"
    QSize windowSize{-1, -1};             // "win_size"
    bool windowMaximized = false;         // "win_maximized"
    bool instructionsVisible = false;     // "instructions"
    std::array<float, 2> barHeight{0, 0}; // "barheight": bottom, top
    // The active photo stays off surfaces its camera could not see.
    bool hideOccluded = true; // "hide_occluded"
    // A streamed model refines to this many pixels of error once the view
    // stands still (4 while it moves).
    double stillDetail = 1.0; // "still_detail", pixels

    // Scene-wide, not stored.
    BackgroundKind background = BackgroundKind::Plain;
    QVector<SphereVertex> sphereStops;
    std::array<float, 4> backgroundColor{0, 0, 0, 1};
    float speed = 1.0f;
    Avatar startPose{{0, 1, 0}};

    // Reads the persistent fields from the platform store of organisation
    // "tarnel", application "vistrel"; absent or unreadable values take
    // their defaults. Never fails.
    void load();
    void save() const;
    // The same against a given store (tests use a temporary one).
    void load(QSettings& store);
    void save(QSettings& store) const;
};
