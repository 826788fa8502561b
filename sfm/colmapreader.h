// COLMAP sparse models: cameras, images and points3D, as text (.txt) or
// binary (.bin) files. Safe for untrusted files: every count is checked
// against the bytes left before anything is allocated, and every id must
// point at something that exists.
#pragma once

#include "reconstruction.h"

#include <QByteArray>
#include <unordered_map>

namespace vistrel::sfm {

// Reads the three files of one model in this order: cameras, images, points,
// then finish(). Each step returns false once anything was wrong, with
// error() naming the file and the line (text) or record (binary); later
// steps then do nothing. file is the name used in messages.
class ColmapReader
{
public:
    bool readCameras(const QByteArray& bytes, bool binary, const QString& file);
    bool readImages(const QByteArray& bytes, bool binary, const QString& file);
    bool readPoints(const QByteArray& bytes, bool binary, const QString& file);
    // Links the images' observations to the points; the images come out in
    // name order. False when an observation names a point that is not there.
    bool finish();

    QString error() const { return _error; }
    Reconstruction& result() { return _r; }

private:
    bool fail(const QString& message);
    bool addLens(int64_t id, int64_t modelId, const QString& modelName, int64_t width,
                 int64_t height, const std::vector<double>& params, const QString& where);

    Reconstruction _r;
    QString _error;
    std::unordered_map<int64_t, int> _lensOfId;
    std::unordered_map<int64_t, int> _imageOfId;
    std::unordered_map<int64_t, int> _pointOfId;
    // Per image: where it was read (for messages) and its observations' point
    // ids, resolved by finish(). The number of 2D points of each image, for
    // checking the points' tracks.
    std::vector<QString> _imageWhere;
    std::vector<std::vector<int64_t>> _pointIds;
    std::vector<uint64_t> _pointCount;
    QString _imagesFile;
};

// Number of parameters of a COLMAP camera model by name ("PINHOLE") or id;
// -1 for models this importer does not read.
int colmapParameterCount(const QString& modelName);
int colmapParameterCountOfId(int64_t modelId);

// Reads the model in folder: the .bin files when cameras.bin is there,
// otherwise the .txt files. False with *error set on any fault.
bool readColmapFolder(const QString& folder, Reconstruction* out, QString* error);

} // namespace vistrel::sfm
