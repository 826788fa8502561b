// The in-memory form of one dataset index: the model to show, the start view,
// background and lighting, and the photo collections with their cameras.
// Plain values (Qt containers share implicitly, so copies are cheap and
// independent); no picture, mesh or GL object lives here.
#pragma once

#include "core/tarnelcamera.h"

#include <QString>
#include <QStringList>
#include <QVector>
#include <array>

struct SphereVertex
{
    float red = 0, green = 0, blue = 0;
    float height = 0; // where the background renderer places the colour stop
};

// One photo collection. Shots are stored in shot-element (file) order; image
// number k is the shot whose id is k, found through positionOfId.
class IndexCollection
{
public:
    // Number of shot elements read.
    int imageCount() const { return int(_colormaps.size()); }

    // 0 <= k < imageCount(); image k is the shot element at positionOfId()[k].
    QString colormap(int k) const { return _colormaps.at(_positionOfId.at(k)); }
    QString thumbnail(int k) const { return _thumbnails.at(_positionOfId.at(k)); }
    // Camera and depth of the same shot element as colormap(k). A shot that
    // is not projectable has a camera with construction values.
    const TarnelCamera& camera(int k) const { return _cameras.at(_positionOfId.at(k)); }
    float depth(int k) const { return _depths.at(_positionOfId.at(k)); }
    bool isProjectable(int k) const { return _projectable.at(_positionOfId.at(k)); }

    QString name() const { return _name; }
    const QVector<int>& positionOfId() const { return _positionOfId; }
    const QVector<int>& sems() const { return _sems; }
    float frameletsScale() const { return _frameletsScale; }
    float projectionReliability() const { return _projectionReliability; }
    int thumbnailBar() const { return _thumbnailBar; } // 0 bottom, 1 top
    std::array<float, 4> shotColor() const { return _shotColor; }

    // Writers, used by the index reader and the project import only.
    void setName(const QString& name) { _name = name; }
    void setFrameletsScale(float s) { _frameletsScale = s; }
    void setProjectionReliability(float r) { _projectionReliability = r; }
    void setThumbnailBar(int bar) { _thumbnailBar = bar; }
    void setShotColor(const std::array<float, 4>& c) { _shotColor = c; }
    // Appends one shot element; a shot that is not projectable keeps a camera
    // with construction values, whatever is passed.
    void appendShot(const QString& colormap, const QString& thumbnail, int sem, bool projectable,
                    const TarnelCamera& camera, float depth);
    // Entry k = shot-element position of the shot whose id is k. The caller
    // guarantees a permutation of 0 .. imageCount() - 1.
    void setPositionOfId(const QVector<int>& positions) { _positionOfId = positions; }

private:
    QString _name;
    QStringList _colormaps;
    QStringList _thumbnails;
    QVector<TarnelCamera> _cameras; // one per shot element
    QVector<bool> _projectable;     // one per shot element
    QVector<int> _positionOfId;
    QVector<int> _sems;
    QVector<float> _depths; // one per shot element
    float _frameletsScale = 1.0f;
    float _projectionReliability = 1.0f;
    int _thumbnailBar = 0;
    std::array<float, 4> _shotColor{1, 1, 1, 1};
};

// What the scene draws behind the model. The numbers are the ones reports
// (vistrel-tool check --json) print, so they stay fixed.
enum class BackgroundKind
{
    Plain = 0,
    OrthoPlane = 1,
    Sphere = 2
};

class VistrelIndex
{
public:
    QString name() const { return _name; }
    QString modelFile() const { return _modelFile; }
    int collectionCount() const { return int(_collections.size()); }
    const IndexCollection& collection(int i) const { return _collections.at(i); }
    const TarnelCamera& startCamera() const { return _startCamera; }
    float speed() const { return _speed; }
    BackgroundKind backgroundKind() const { return _backgroundKind; }
    std::array<float, 4> backgroundColor() const { return _backgroundColor; }
    QVector<SphereVertex> sphereVertices() const { return _sphereVertices; }
    bool lighting() const { return _lighting; }
    std::array<float, 3> upDirection() const { return _upDirection; }
    // The model file ends with ".vtn", whatever the case.
    bool isMultiresolution() const;

    // Writers, used by the index reader and the project import only.
    void setName(const QString& name) { _name = name; }
    void setModelFile(const QString& file) { _modelFile = file; }
    void appendCollection(const IndexCollection& c) { _collections.append(c); }
    void setStartCamera(const TarnelCamera& cam) { _startCamera = cam; }
    void setSpeed(float speed) { _speed = speed; }
    void setBackgroundKind(BackgroundKind kind) { _backgroundKind = kind; }
    void setBackgroundColor(const std::array<float, 4>& c) { _backgroundColor = c; }
    void clearSphereVertices() { _sphereVertices.clear(); }
    void appendSphereVertex(const SphereVertex& v) { _sphereVertices.append(v); }
    void setLighting(bool on) { _lighting = on; }
    void setUpDirection(const std::array<float, 3>& up) { _upDirection = up; }

private:
    QString _name;
    QString _modelFile;
    QVector<IndexCollection> _collections;
    TarnelCamera _startCamera;
    float _speed = 1.0f;
    BackgroundKind _backgroundKind = BackgroundKind::Plain;
    std::array<float, 4> _backgroundColor{0, 0, 0, 1};
    QVector<SphereVertex> _sphereVertices;
    bool _lighting = false;
    std::array<float, 3> _upDirection{0, 1, 0};
};
