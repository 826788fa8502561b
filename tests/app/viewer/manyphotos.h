// Generated datasets for the viewer tests that need many photos: a ring of
// cameras around a terrain, their photos and thumbnails drawn from a few
// distinct files (every shot still loads its own), and a helper that copies
// a dataset folder into the folder a test serves.
#pragma once

#include <QByteArray>
#include <QString>

struct ManyPhotos
{
    // The dataset is <root>/<folder>/<folder>.vsx.
    QString folder = QStringLiteral("many");
    // Shots, split evenly between the bottom and the top bar.
    int photos = 1000;
    // Distinct photo files the shots take in turn.
    int distinctFiles = 40;
    // The index's model reference. Empty: a flat 40 x 40 square at height 0
    // is written as terrain.ply and named; otherwise the caller puts the
    // model it names in the folder.
    QByteArray model;
};

// Writes the dataset; false when a file or folder cannot be written. The
// cameras stand 25 to 32 units from the origin, 5 to 10 units up (y), and
// look at the origin.
bool writeManyPhotos(const QString& root, const ManyPhotos& options = {});
