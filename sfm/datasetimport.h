// A photogrammetry reconstruction turned into a dataset the viewer opens: the
// index, the photos (undistorted where the lens distorts), thumbnails, and a
// model (the sparse points as a coloured PLY point cloud, or a given mesh).
#pragma once

#include "reconstruction.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace vistrel::sfm {

// Reads input, whatever it is by its content: a COLMAP model folder (binary
// when cameras.bin is there, else text; a path to one of its files counts as
// the folder), a Bundler v0.3 bundle file (its image list is listFile, or
// found by bundlerListFor), or an NVM v3 file. False with *error set.
bool readReconstruction(const QString& input, const QString& listFile, Reconstruction* out,
                        QString* error);

struct ImportOptions
{
    QString input;     // reconstruction, as readReconstruction takes it
    QString outDir;    // dataset folder; created when missing
    QString imagesDir; // photos; empty: found beside the input
    QString modelFile; // mesh to show instead of the sparse points; may be empty
    QString listFile;  // Bundler image list; empty: found beside the bundle file
    int thumbWidth = 256;
    // Called on the calling thread while the photos are written.
    std::function<void(int done, int total)> progress;
    // Optional, called on the calling thread once the reconstruction has
    // been read, with modelFile and the (created) dataset folder: returns the
    // path of a model it wrote into that folder in place of a copy of
    // modelFile (a multiresolution build), or an empty string to have
    // modelFile copied; an empty string with *error set fails the import.
    std::function<QString(const QString& modelFile, const QString& outDir, QString* error)>
        buildModel;
};

struct ImportReport
{
    bool ok = false;
    QString error;            // the first fault when !ok
    QString format;           // "COLMAP text", "COLMAP binary", "Bundler", "NVM"
    QString indexPath;        // <outDir>/index.vsx
    QString imagesDir;        // where the photos were taken from
    int shots = 0;            // photos written
    int undistorted = 0;      // of them, resampled through the lens
    int points = 0;           // points of the reconstruction
    QStringList missing;      // registered, but not in the images folder
    QStringList unregistered; // listed by the input but not registered
    QStringList warnings;
    QString modelPath; // the model the index names
};

// The whole import. Photos are processed on every core. Never throws; any
// input gives a report.
ImportReport importReconstruction(const ImportOptions& options);

} // namespace vistrel::sfm
