// The interface through which the scene loads, measures and draws its one 3D
// model, whatever kind of model it is.
#pragma once

#include <QObject>
#include <QString>

#include <array>

using Point3f = std::array<float, 3>;

class Model3D : public QObject
{
    Q_OBJECT
public:
    Model3D();
    ~Model3D() override;

    // Stores the size of points in pixels; takes effect at the next render().
    void setPointSize(float size);

    // Loads the model file synchronously. Returns false only when no file of
    // that name exists; otherwise emits readyToRender() before returning true,
    // even when the file could not be read (the model is then empty).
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
    // Bounding sphere; meaningful once load() returned true.
    virtual Point3f center() const = 0;
    virtual float radius() const = 0;
    // modelview: 16 floats in GL's column-major order. Lowers nearPlane and
    // raises farPlane so that they enclose the depths of the model's bounding
    // volume after the transformation; never shrinks the range given.
    virtual void nearFar(const float modelview[16], float& nearPlane, float& farPlane) const = 0;

    // Size of points in pixels.
    float pointSize = 1.0f;

signals:
    void readyToRender();
};
