// A whole triangle mesh or point cloud drawn from buffer objects built once
// per load: shared vertices of 16 bytes and 16-bit indices, so a triangle
// of a closed mesh costs about 14 bytes. The file is fetched (from disk or
// over HTTP) and imported on a worker thread; the GUI thread only hears the
// outcome. Once the buffers exist the imported record is let go of; a new
// context rebuilds them from the file (or, for a mesh handed over in memory
// or downloaded, from a host copy of the buffers' contents).
#pragma once

#include "model3d.h"

#include "gl/glcontext.h"
#include "mesh/cmesh.h"

#include <GL/glew.h>

#include <QImage>
#include <QTimer>

#include <cstddef>
#include <memory>
#include <vector>

// What the buffers hold, as host arrays (defined with the model).
struct PolyGeometry;

// The loaded mesh with its bounding box and drawing parameters.
struct PolyMesh
{
    // The imported record until the first render() has made the buffers;
    // from then on only its counts (vn, fn), textures and camera remain:
    // vert and face are emptied to give their memory back.
    CMesh mesh;
    bool hasFaces = false; // the record had faces: triangles, else points
    int mask = 0;          // Mask::IOM_* of the import (0 for setMesh())
    // Null box (min > max on some axis) until a live vertex widens it.
    Point3f boxMin{1, 1, 1};
    Point3f boxMax{-1, -1, -1};
    // Full path or URL of each of mesh.textures, found beside the model file.
    std::vector<std::string> textureLocations;
    // Each of mesh.textures decoded (bottom row first, RGBA), null when it
    // could not be read; faces using a null one keep their vertex colours.
    // Let go of with the record once the textures are uploaded.
    std::vector<QImage> textureImages;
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
    // does not share objects with that one (reading a local file again, which
    // blocks this thread for the import; a file that has gone draws nothing,
    // with a warning on the debug output).
    //
    // Flat shading without a normal per corner: triangles whose normal is
    // the geometric one (all of them unless the file gave its own) share
    // their vertices and carry the zero normal; a program lights them by the
    // face's plane from screen-space derivatives of the eye position (the
    // projection program does). Faces whose own normal differs keep it on
    // three vertices of their own. With no program bound and fixed-function
    // lighting on, the model binds a program of its own that evaluates the
    // enabled lights' equation per fragment with that plane's normal.
    void render() override;
    Point3f center() const override;
    float radius() const override;
    size_t residentGpuBytes() const override { return bufferBytes(); }
    void nearFar(const float modelview[16], float& nearPlane, float& farPlane) const override;

    // The loaded mesh; null before load(). See PolyMesh::mesh for what is
    // left of the record after the first render().
    const PolyMesh* mesh() const { return _mesh.get(); }

    // Bytes the model holds in host memory besides the GL objects (the
    // record before the first render, a host copy of the buffers' contents
    // when kept), and bytes in buffer objects and textures. For budgets and
    // benchmarks.
    size_t hostBytes() const;
    size_t bufferBytes() const;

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

    struct Batch
    {
        GLuint vertexBuffer = 0;
        GLuint indexBuffer = 0; // 0 for points
        GLsizei count = 0;      // indices, else vertices
        int texture = -1;       // index into _textures for textured faces
        size_t bytes = 0;
    };

    void startImport();
    void finishLoad();
    void emitProgress();

    void adopt(std::unique_ptr<PolyMesh> mesh, QString location, bool remote);
    void buildBuffers();
    bool makeGeometry();
    void forgetBuffers();
    bool buffersUsableHere() const;
    bool upload(const PolyGeometry& geometry);
    void drawBatches(GLenum mode);
    void uploadTextures();
    void drawHost(GLenum mode);
    void drawTriangles();
    void drawPoints();
    bool bindLightingProgram();

    std::unique_ptr<PolyMesh> _mesh;
    // Where the buffers' contents come from again: the local file the mesh
    // was read from (empty for setMesh() and downloads, which keep _geometry).
    QString _reloadPath;
    std::unique_ptr<PolyGeometry> _geometry; // host copy, when kept
    GLuint _lightingProgram = 0;             // in _bufferContext
    std::vector<GLuint> _textures;           // one per mesh texture, 0 if unread
    size_t _textureBytes = 0;
    bool _lightingFailed = false;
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
