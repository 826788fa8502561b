// The interface through which the scene loads, measures and draws its one 3D
// model, whatever kind of model it is.
#pragma once

#include <QObject>
#include <QString>

#include <array>
#include <cstddef>

using Point3f = std::array<float, 3>;

class Model3D : public QObject
{
    Q_OBJECT
public:
    Model3D();
    ~Model3D() override;

    // Stores the size of points in pixels; takes effect at the next render().
    void setPointSize(float size);

    // Starts loading the model file (a path, or an "http://" or "https://"
    // URL). Returns false, emitting nothing, when a local file of that name
    // does not exist. Otherwise returns true and, later, on the thread the
    // model lives on: loadProgress() while it loads, then either
    // readyToRender() (also when the file could be read only in part, or not
    // at all: whatever was read is shown, and warning() follows), or error()
    // when the file could not be fetched.
    virtual bool load(const QString& fileName) = 0;
    // Draws the model with the caller's GL state (matrices, lighting, bound
    // program); leaves the GL attribute state as it found it. Needs a current
    // GL context.
    virtual void render() = 0;
    // Frees the GL objects the model made in the current context, which
    // must be the one render() ran in (the view's context, about to be
    // destroyed or replaced). The model's data stay: the next render(), in
    // whatever context is current then, makes them again.
    virtual void releaseGL() = 0;
    // GPU memory the model holds outside any streaming cache (a whole
    // mesh's buffers and textures), for the budget the user sets; 0 when
    // none (a streamed model's patches are counted by its own caches).
    virtual size_t residentGpuBytes() const { return 0; }
    // Bounding sphere; meaningful once load() returned true.
    virtual Point3f center() const = 0;
    virtual float radius() const = 0;
    // modelview: 16 floats in GL's column-major order. Lowers nearPlane and
    // raises farPlane so that they enclose the depths of the model's bounding
    // volume after the transformation; never shrinks the range given.
    virtual void nearFar(const float modelview[16], float& nearPlane, float& farPlane) const = 0;

    // Size of points in pixels.
    float pointSize = 1.0f;

    // Counts the times the drawn geometry changed noticeably since the load
    // (a multiresolution model refined or coarsened enough to move its
    // surface); 0 for a model that never changes. Whoever keeps something
    // derived from the geometry (the scene's depth map of the active photo)
    // makes it again when this changes. GUI thread.
    quint64 generation() const { return _generation; }
    // Raises generation(): called by the model when what render() draws has
    // changed noticeably (and by tests standing in for such a change).
    void markGeometryChanged() { ++_generation; }

    // What a load is doing, for loadProgress().
    enum LoadStage
    {
        Downloading = 0, // bytes of the file received over the network
        Reading = 1,     // bytes of the file read by the importer
        Preparing = 2    // normals and bounds; done and total are 0
    };
    Q_ENUM(LoadStage)

signals:
    void readyToRender();
    // done of total bytes (total -1 or 0 while unknown) in the given stage.
    void loadProgress(int stage, qint64 done, qint64 total);
    // The model is shown, but the file was read with errors.
    void warning(QString title, QString body);
    // The load failed: no readyToRender() follows.
    void error(QString title, QString body);

private:
    quint64 _generation = 0;
};
