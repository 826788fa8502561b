// A whole triangle mesh or point cloud held in memory and drawn from buffer
// objects built once per load. The file is fetched (from disk or over HTTP)
// and imported on a worker thread; the GUI thread only hears the outcome.
#pragma once

#include "model3d.h"

#include "gl/glcontext.h"
#include "mesh/cmesh.h"

#include <GL/glew.h>

#include <QTimer>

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
    // Full path or URL of each of mesh.textures, found beside the model file.
    std::vector<std::string> textureLocations;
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
    // Cancels a load in flight (see cancelLoad()). Frees the buffer objects
    // when their context (or one sharing with it) is current; otherwise they
    // stay allocated until that context is destroyed, so destroy the model
    // with the drawing context current, or call releaseGL() first.
    ~PolyModel3D() override;

    // Returns false, doing nothing else, when fileName is a local path that
    // does not exist. Otherwise starts the load and returns true:
    //  - an "http://" or "https://" URL (scheme in any case) is downloaded
    //    through MHttpSource on this thread's event loop and imported from
    //    memory; the files it names are fetched relative to its URL;
    //  - a local file is imported from its full path, the files it names
    //    found in its folder (the working directory is never changed);
    //  - the import, the missing face normals and the box are computed on a
    //    worker thread, which reports loadProgress() about ten times a
    //    second (Downloading, then Reading, then Preparing);
    //  - back on this object's thread: the mesh replaces the previous one,
    //    readyToRender() is emitted, then, when the importer returned a code
    //    other than 0, warning("Model read with errors", the file and the
    //    importer's message) and the message on the debug output;
    //  - a failed download emits error() instead, with no readyToRender().
    // A load started while another runs cancels that one first.
    bool load(const QString& fileName) override;
    // Waits for the load to finish, running this thread's events, at most
    // msecs milliseconds. True when no load is in flight any more.
    bool waitForLoad(int msecs);
    // Stops a load in flight: no signal of it arrives afterwards, and what
    // it read is freed. Blocks until the worker has stopped, which it does at
    // its next read of the file (or after the named file it is fetching).
    void cancelLoad();
    bool isLoading() const { return _job != nullptr; }

    // Takes a mesh built in memory (generated content, tests, benchmarks) as
    // load() would take an imported one: normals, box, readyToRender(), all
    // before returning.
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
    struct LoadJob;

    void startImport();
    void finishLoad();
    void emitProgress();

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
    std::unique_ptr<LoadJob> _job; // the load in flight
    unsigned _loadGeneration = 0;  // tells a finished job from a cancelled one
    QTimer _progressTimer;
    std::vector<Batch> _batches;
    bool _buffersBuilt = false;
    // Set when the buffers could not be allocated: the model then sends its
    // primitives in immediate mode, slower but still drawn.
    bool _immediate = false;
    GlContextRef _bufferContext; // the context they live in
};
