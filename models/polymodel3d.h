// A whole triangle mesh or point cloud held in memory and drawn from buffer
// objects built once per load.
#pragma once

#include "model3d.h"

#include "cmesh.h"

#include <GL/glew.h>

#include <QPointer>

#include <cstddef>
#include <memory>
#include <vector>

// The loaded mesh with its bounding box and drawing parameters.
struct PolyMesh
{
    CMesh mesh;
    // Null box (min > max on some axis) until a live vertex widens it.
    Point3f boxMin{1, 1, 1};
    Point3f boxMax{-1, -1, -1};
    // Drawing parameters: the point size is copied from the model at every
    // draw; points are never smoothed and always attenuated with distance.
    float pointSize = 1.0f;
    bool pointSmooth = false;
    bool pointAttenuation = true;

    bool boxIsNull() const;
};

class PolyModel3D : public Model3D
{
    Q_OBJECT
public:
    PolyModel3D();
    // Frees the buffer objects when their context (or one sharing with it) is
    // current; otherwise they stay allocated until that context is destroyed,
    // so destroy the model with the drawing context current, or call
    // releaseGL() first.
    ~PolyModel3D() override;

    // Returns false, doing nothing else, when fileName does not exist.
    // Otherwise imports it with the importer its ending selects, running the
    // import in the file's folder (so that material and texture names resolve
    // there) and restoring the current directory afterwards; an import error
    // goes to the debug output and leaves whatever was read. Faces without a
    // normal get one computed from their corners. Emits readyToRender() and
    // returns true.
    bool load(const QString& fileName) override;
    // Takes a mesh built in memory (generated content, tests, benchmarks) as
    // load() would take an imported one: normals, box, readyToRender().
    void setMesh(CMesh mesh);

    // Triangles when the mesh has faces (none drawn when all are deleted),
    // points otherwise. Builds the buffer objects at the first call after a
    // load, in the current context, and again when called in a context that
    // does not share objects with that one.
    void render() override;
    Point3f center() const override;
    float radius() const override;
    void nearFar(const float modelview[16], float& nearPlane, float& farPlane) const override;

    // The loaded mesh; null before load().
    const PolyMesh* mesh() const { return _mesh.get(); }

    // Deletes the buffer objects in the current context, which must be the
    // one render() ran in; the next render() builds them again.
    void releaseGL() override;

    // Largest number of vertices one buffer object holds; bigger meshes are
    // split over several buffers and draw calls. Default 1 << 22 (about
    // 117 MB at 28 bytes a vertex), far below any driver's limits. Takes
    // effect at the next buffer build. Clamped to [3, 2^31 - 1].
    static void setMaxVerticesPerBuffer(size_t count);
    static size_t maxVerticesPerBuffer();

private:
    struct Batch
    {
        GLuint buffer = 0;
        GLsizei count = 0; // vertices
    };

    void adopt(std::unique_ptr<PolyMesh> mesh);
    void buildBuffers();
    void forgetBuffers();
    bool buffersUsableHere() const;
    bool uploadTriangles();
    bool uploadPoints();
    void drawBatches(GLenum mode);
    void drawTriangles();
    void drawPoints();

    std::unique_ptr<PolyMesh> _mesh;
    std::vector<Batch> _batches;
    bool _buffersBuilt = false;
    // Set when the buffers could not be allocated: the model then sends its
    // primitives in immediate mode, slower but still drawn.
    bool _immediate = false;
    QPointer<QObject> _bufferContext; // the QOpenGLContext they live in
    bool _bufferContextKnown = false;
};
