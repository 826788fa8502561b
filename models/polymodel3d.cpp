// Polygon model: fetching and importing on a worker thread, bounding box,
// face normals, and drawing from buffer objects.
#include <GL/glew.h>

#include "polymodel3d.h"

#include "gl/glcontext.h"
#include "gl/glstate.h"
#include "io/mdatasource.h"
#include "io/weburl.h"
#include "mesh/meshimport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

namespace {

size_t s_maxVerticesPerBuffer = size_t(1) << 22;

// One vertex as the buffers hold it. Triangles do not share vertices: each
// corner carries its face's normal, which is what flat shading needs.
struct GpuVertex
{
    float p[3];
    float n[3];
    uint8_t c[4];
};
static_assert(sizeof(GpuVertex) == 28, "vertex layout must be packed");

constexpr size_t kNormalOffset = offsetof(GpuVertex, n);
constexpr size_t kColorOffset = offsetof(GpuVertex, c);

// Vertices written per glBufferSubData: bounds the staging memory.
constexpr size_t kUploadBlock = 1 << 15;

void setVertex(GpuVertex& g, const CVertex& v, const std::array<float, 3>& n)
{
    std::memcpy(g.p, v.p.data(), sizeof g.p);
    std::memcpy(g.n, n.data(), sizeof g.n);
    std::memcpy(g.c, v.c.data(), sizeof g.c);
}

bool faceIsDrawable(const CFace& f, size_t vertexCount)
{
    if (f.isDeleted())
        return false;
    for (int i : f.v) {
        if (i < 0 || size_t(i) >= vertexCount)
            return false;
    }
    return true;
}

// Fills each face normal the file left at zero with the unit normal of the
// face's corners (counter-clockwise is the front). Without it every face of a
// lit mesh would get the zero normal and show ambient light only.
void computeMissingFaceNormals(CMesh& mesh)
{
    const size_t vn = mesh.vert.size();
    for (CFace& f : mesh.face) {
        if (f.n[0] != 0 || f.n[1] != 0 || f.n[2] != 0)
            continue;
        if (!faceIsDrawable(f, vn))
            continue;
        const auto& a = mesh.vert[size_t(f.v[0])].p;
        const auto& b = mesh.vert[size_t(f.v[1])].p;
        const auto& c = mesh.vert[size_t(f.v[2])].p;
        const double e1[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
        const double e2[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A degenerate face keeps its zero normal: it covers no pixels.
        if (len > 0 && std::isfinite(len))
            f.n = {float(n[0] / len), float(n[1] / len), float(n[2] / len)};
    }
}

void computeBox(PolyMesh& m)
{
    m.boxMin = {1, 1, 1};
    m.boxMax = {-1, -1, -1};
    for (const CVertex& v : m.mesh.vert) {
        if (v.isDeleted())
            continue;
        if (m.boxIsNull()) {
            m.boxMin = m.boxMax = v.p;
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            m.boxMin[k] = std::min(m.boxMin[k], v.p[k]);
            m.boxMax[k] = std::max(m.boxMax[k], v.p[k]);
        }
    }
}

// Missing normals, counts and box: the work between import and drawing, done
// on the loading thread.
void prepareMesh(PolyMesh& m)
{
    m.mesh.updateCounts();
    computeMissingFaceNormals(m.mesh);
    computeBox(m);
}

// The files a downloaded mesh names, fetched relative to its URL by blocking
// reads on the loading thread (each thread reading blocking gets its own
// network manager). Each file is fetched once: a library is asked whether it
// exists, then read.
class UrlResolver : public MeshResolver
{
public:
    UrlResolver(const QUrl& mesh, const ImportProgress& progress) : _mesh(mesh), _progress(progress)
    {
    }

    std::string locate(const std::string& name) const override
    {
        if (name.empty())
            return std::string();
        // Taken as a path, never as a URL of its own: a name cannot lead to
        // another scheme or host.
        QUrl relative;
        relative.setPath(QString::fromStdString(name));
        return _mesh.resolved(relative).toString(QUrl::FullyEncoded).toStdString();
    }

    bool read(const std::string& name, std::vector<char>& bytes) override
    {
        bytes.clear();
        const auto known = _fetched.find(name);
        if (known == _fetched.end()) {
            if (_progress.cancel.load())
                return false;
            const std::string url = locate(name);
            std::vector<char> fetched;
            bool ok = false;
            if (!url.empty()) {
                MHttpSource source(QString::fromStdString(url));
                source.setCancelFlag(&_progress.cancel);
                int size = 0;
                std::unique_ptr<char[]> data(source.loadBlocking(&size));
                ok = data != nullptr;
                if (ok)
                    fetched.assign(data.get(), data.get() + size);
            }
            _fetched[name] = {ok, std::move(fetched)};
        }
        const auto& entry = _fetched[name];
        if (entry.first)
            bytes = entry.second;
        return entry.first;
    }

private:
    QUrl _mesh;
    const ImportProgress& _progress;
    std::map<std::string, std::pair<bool, std::vector<char>>> _fetched;
};

} // namespace

// One load in flight. Made and destroyed on the model's thread; between
// startImport() and the posted finishLoad() the worker thread owns every
// member but progress, stage (atomics) and thread.
struct PolyModel3D::LoadJob
{
    QString location; // as given to load()
    bool remote = false;
    MHttpSource* download = nullptr; // the transfer in flight, owned
    std::unique_ptr<char[]> bytes;   // the downloaded file
    size_t size = 0;
    ImportProgress progress;
    std::atomic<int> stage{Model3D::Reading};
    std::unique_ptr<QThread> thread;
    // Written by the worker, read after it posted its end.
    std::unique_ptr<PolyMesh> mesh;
    MeshImportResult result;

    ~LoadJob()
    {
        // Deleted later: the source may be inside one of its own signals.
        if (download) {
            download->disconnect();
            // A transfer that ends before the deferred deletion still hands
            // over its bytes, which are ours to free.
            QObject::connect(download, &MDataSource::loaded, download,
                             [](char* mem, int) { delete[] mem; });
            download->deleteLater();
        }
    }

    // The worker's part: import, then the work drawing needs.
    void run()
    {
        auto m = std::make_unique<PolyMesh>();
        MeshSource source;
        std::unique_ptr<MeshResolver> resolver;
        if (remote) {
            const QUrl url = webUrl(location);
            // The URL without query or fragment names the file: its ending
            // selects the importer.
            const QString name = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
            source = MeshSource::memory(bytes.get(), size, name.toStdString());
            resolver = std::make_unique<UrlResolver>(url, progress);
        } else {
            // The file system's own encoding, so that names outside ASCII
            // are found too.
            const std::string path =
                QFile::encodeName(QFileInfo(location).absoluteFilePath()).toStdString();
            source = MeshSource::file(path);
            resolver = std::make_unique<FolderResolver>(FolderResolver::folderOf(path));
        }
        source.resolver = resolver.get();
        source.progress = &progress;
        result = importMesh(m->mesh, source);
        bytes.reset();
        if (progress.cancel.load())
            return;
        stage = Model3D::Preparing;
        prepareMesh(*m);
        for (const std::string& t : m->mesh.texturePaths)
            m->textureLocations.push_back(resolver->locate(t));
        mesh = std::move(m);
    }
};

bool PolyMesh::boxIsNull() const
{
    return boxMin[0] > boxMax[0] || boxMin[1] > boxMax[1] || boxMin[2] > boxMax[2];
}

PolyModel3D::PolyModel3D()
{
    _progressTimer.setInterval(100);
    connect(&_progressTimer, &QTimer::timeout, this, &PolyModel3D::emitProgress);
}

PolyModel3D::~PolyModel3D()
{
    cancelLoad();
    if (!_batches.empty() && _bufferContext.known() && _bufferContext.sharesWithCurrent())
        releaseGL();
}

void PolyModel3D::setMaxVerticesPerBuffer(size_t count)
{
    // A draw call counts vertices in a GLsizei.
    s_maxVerticesPerBuffer = std::clamp<size_t>(count, 3, size_t(INT32_MAX));
}

size_t PolyModel3D::maxVerticesPerBuffer()
{
    return s_maxVerticesPerBuffer;
}

bool PolyModel3D::load(const QString& fileName)
{
    cancelLoad();
    const bool remote = isHttpUrl(fileName);
    if (!remote && !QFileInfo::exists(fileName))
        return false;
    _job = std::make_unique<LoadJob>();
    _job->location = fileName;
    _job->remote = remote;
    if (!remote) {
        startImport();
        return true;
    }
    _job->stage = Downloading;
    _job->download = new MHttpSource(fileName);
    const unsigned generation = _loadGeneration;
    connect(_job->download, &MDataSource::progress, this,
            [this](qint64 done, qint64 total) { emit loadProgress(Downloading, done, total); });
    connect(_job->download, &MDataSource::error, this,
            [this, generation](const QString& title, const QString& body) {
                if (generation != _loadGeneration)
                    return;
                cancelLoad();
                emit error(title, body);
            });
    connect(_job->download, &MDataSource::loaded, this, [this, generation](char* mem, int size) {
        std::unique_ptr<char[]> bytes(mem);
        if (generation != _loadGeneration || !_job)
            return;
        _job->bytes = std::move(bytes);
        _job->size = size_t(std::max(size, 0));
        startImport();
    });
    _job->download->load();
    return true;
}

void PolyModel3D::startImport()
{
    LoadJob* job = _job.get();
    if (job->download) {
        // Its loaded() is running: delete it once that returned.
        job->download->disconnect(this);
        job->download->deleteLater();
        job->download = nullptr;
    }
    job->stage = Reading;
    const unsigned generation = _loadGeneration;
    job->thread.reset(QThread::create([this, job, generation] {
        job->run();
        // Queued to this object's thread; a cancelled load has moved the
        // generation on, and the model outlives the worker (it waits).
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == _loadGeneration && _job)
                    finishLoad();
            },
            Qt::QueuedConnection);
    }));
    job->thread->setObjectName(QStringLiteral("model loader"));
    job->thread->start();
    _progressTimer.start();
}

void PolyModel3D::emitProgress()
{
    if (!_job || _job->stage == Downloading)
        return;
    const int stage = _job->stage;
    if (stage == Preparing)
        emit loadProgress(stage, 0, 0);
    else
        emit loadProgress(stage, qint64(_job->progress.bytesRead.load()),
                          qint64(_job->progress.bytesTotal.load()));
}

void PolyModel3D::finishLoad()
{
    std::unique_ptr<LoadJob> job = std::move(_job);
    _progressTimer.stop();
    job->thread->wait(); // it has posted its end: only returning is left
    const MeshImportResult r = job->result;
    const QString location = job->location;
    std::unique_ptr<PolyMesh> mesh = std::move(job->mesh);
    job.reset();
    if (r.code != 0)
        qDebug() << importerMessage(r.kind, r.code).c_str();
    adopt(std::move(mesh));
    if (r.code != 0) {
        QString message = QString::fromStdString(importerMessage(r.kind, r.code));
        if (r.kind == ImporterUnknown)
            message = tr("%1: the model endings read are %2")
                          .arg(message, QString::fromStdString(meshEndings()));
        emit warning(tr("Model read with errors"),
                     tr("Error while reading the model %1:\n%2").arg(location, message));
    }
}

bool PolyModel3D::waitForLoad(int msecs)
{
    if (!_job)
        return true;
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &Model3D::readyToRender, &loop, &QEventLoop::quit);
    connect(this, &Model3D::error, &loop, &QEventLoop::quit);
    timeout.start(msecs);
    loop.exec();
    return !_job;
}

void PolyModel3D::cancelLoad()
{
    if (!_job)
        return;
    ++_loadGeneration;
    _progressTimer.stop();
    _job->progress.cancel = true;
    if (_job->thread)
        _job->thread->wait();
    _job.reset();
}

void PolyModel3D::setMesh(CMesh mesh)
{
    cancelLoad();
    auto m = std::make_unique<PolyMesh>();
    m->mesh = std::move(mesh);
    prepareMesh(*m);
    adopt(std::move(m));
}

void PolyModel3D::adopt(std::unique_ptr<PolyMesh> mesh)
{
    _mesh = std::move(mesh);
    // The old buffers are freed at the next build, in the drawing context.
    _buffersBuilt = false;
    emit readyToRender();
}

Point3f PolyModel3D::center() const
{
    const PolyMesh fallback;
    const PolyMesh& m = _mesh ? *_mesh : fallback;
    return {(m.boxMin[0] + m.boxMax[0]) * 0.5f, (m.boxMin[1] + m.boxMax[1]) * 0.5f,
            (m.boxMin[2] + m.boxMax[2]) * 0.5f};
}

float PolyModel3D::radius() const
{
    const PolyMesh fallback;
    const PolyMesh& m = _mesh ? *_mesh : fallback;
    const float d[3] = {m.boxMax[0] - m.boxMin[0], m.boxMax[1] - m.boxMin[1],
                        m.boxMax[2] - m.boxMin[2]};
    return 0.5f * std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

void PolyModel3D::nearFar(const float modelview[16], float& nearPlane, float& farPlane) const
{
    const PolyMesh fallback;
    const PolyMesh& m = _mesh ? *_mesh : fallback;
    // Row r, column c of the column-major input is modelview[4 * c + r].
    for (int i = 0; i < 8; ++i) {
        const float x = (i & 1) ? m.boxMax[0] : m.boxMin[0];
        const float y = (i & 2) ? m.boxMax[1] : m.boxMin[1];
        const float z = i > 3 ? m.boxMax[2] : m.boxMin[2];
        float p[4];
        for (int r = 0; r < 4; ++r)
            p[r] =
                modelview[r] * x + modelview[4 + r] * y + modelview[8 + r] * z + modelview[12 + r];
        if (p[3] != 0)
            p[2] /= p[3];
        nearPlane = std::min(nearPlane, p[2]);
        farPlane = std::max(farPlane, p[2]);
    }
}

void PolyModel3D::releaseGL()
{
    for (const Batch& b : _batches)
        glDeleteBuffers(1, &b.buffer);
    forgetBuffers();
}

void PolyModel3D::forgetBuffers()
{
    _batches.clear();
    _buffersBuilt = false;
    _bufferContext = GlContextRef();
}

bool PolyModel3D::buffersUsableHere() const
{
    // Buffers made under a context Qt does not know cannot be checked and are
    // trusted; a destroyed context reads as gone: not usable.
    return !_bufferContext.known() || _bufferContext.sharesWithCurrent();
}

void PolyModel3D::buildBuffers()
{
    // Names from another context must not be deleted here: in this one they
    // may name someone else's objects.
    if (buffersUsableHere())
        releaseGL();
    else
        forgetBuffers();
    _buffersBuilt = true;
    _immediate = false;
    _bufferContext = GlContextRef::current();
    const bool ok = _mesh->mesh.face.empty() ? uploadPoints() : uploadTriangles();
    if (!ok) {
        qWarning("PolyModel3D: not enough memory for the buffer objects; drawing in "
                 "immediate mode");
        releaseGL();
        _buffersBuilt = true;
        _immediate = true;
        _bufferContext = GlContextRef::current();
    }
}

namespace {

// Streams `total` vertices, produced in order by fill(begin, count, out),
// into buffers of at most `perBuffer` vertices each. False when the driver
// ran out of memory.
template <typename Fill>
bool upload(size_t total, size_t perBuffer, std::vector<GLuint>& buffers,
            std::vector<GLsizei>& counts, Fill fill)
{
    GlStateScope keep(GlStateSave().bufferBindings());
    std::vector<GpuVertex> staging(std::min(total, kUploadBlock));
    bool ok = true;
    for (size_t begin = 0; begin < total && ok; begin += perBuffer) {
        const size_t count = std::min(perBuffer, total - begin);
        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        buffers.push_back(buffer);
        counts.push_back(GLsizei(count));
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(count * sizeof(GpuVertex)), nullptr,
                     GL_STATIC_DRAW);
        // This also takes an error the caller left pending; the view treats a
        // pending error as fatal anyway, and running out of memory for a huge
        // mesh must not be.
        if (glGetError() == GL_OUT_OF_MEMORY) {
            ok = false;
            break;
        }
        for (size_t done = 0; done < count; done += staging.size()) {
            const size_t n = std::min(staging.size(), count - done);
            fill(begin + done, n, staging.data());
            glBufferSubData(GL_ARRAY_BUFFER, GLintptr(done * sizeof(GpuVertex)),
                            GLsizeiptr(n * sizeof(GpuVertex)), staging.data());
        }
    }
    return ok;
}

} // namespace

bool PolyModel3D::uploadTriangles()
{
    const CMesh& mesh = _mesh->mesh;
    const size_t vn = mesh.vert.size();
    // Faces in drawing order; a vertex range of the buffers maps to a face
    // range of this list, so filling can start anywhere.
    std::vector<size_t> faces;
    faces.reserve(size_t(std::max(mesh.fn, 0)));
    for (size_t i = 0; i < mesh.face.size(); ++i) {
        if (faceIsDrawable(mesh.face[i], vn))
            faces.push_back(i);
    }
    // Whole triangles per buffer.
    const size_t perBuffer = std::max<size_t>(s_maxVerticesPerBuffer / 3, 1) * 3;
    std::vector<GLuint> buffers;
    std::vector<GLsizei> counts;
    const bool ok = upload(faces.size() * 3, perBuffer, buffers, counts,
                           [&](size_t first, size_t count, GpuVertex* out) {
                               // first and count are multiples of 3: blocks and buffers
                               // both hold whole triangles.
                               for (size_t k = 0; k < count; ++k) {
                                   const CFace& f = mesh.face[faces[(first + k) / 3]];
                                   setVertex(out[k], mesh.vert[size_t(f.v[(first + k) % 3])], f.n);
                               }
                           });
    for (size_t i = 0; i < buffers.size(); ++i)
        _batches.push_back({buffers[i], counts[i]});
    return ok;
}

bool PolyModel3D::uploadPoints()
{
    const CMesh& mesh = _mesh->mesh;
    std::vector<size_t> live;
    live.reserve(size_t(std::max(mesh.vn, 0)));
    for (size_t i = 0; i < mesh.vert.size(); ++i) {
        if (!mesh.vert[i].isDeleted())
            live.push_back(i);
    }
    std::vector<GLuint> buffers;
    std::vector<GLsizei> counts;
    const bool ok = upload(live.size(), s_maxVerticesPerBuffer, buffers, counts,
                           [&](size_t first, size_t count, GpuVertex* out) {
                               for (size_t k = 0; k < count; ++k) {
                                   const CVertex& v = mesh.vert[live[first + k]];
                                   setVertex(out[k], v, v.n);
                               }
                           });
    for (size_t i = 0; i < buffers.size(); ++i)
        _batches.push_back({buffers[i], counts[i]});
    return ok;
}

void PolyModel3D::render()
{
    GlStateScope keep(GlStateSave().attributes(GL_ALL_ATTRIB_BITS));
    glEnable(GL_NORMALIZE);
    if (!_mesh)
        return;
    _mesh->pointSize = pointSize;
    // A view whose context was recreated (moved to another window) draws
    // with buffers built anew in its new context.
    if (!_buffersBuilt || !buffersUsableHere())
        buildBuffers();

    glPushMatrix();
    if (_mesh->mesh.face.empty())
        drawPoints();
    else if (_mesh->mesh.fn > 0)
        drawTriangles();
    glPopMatrix();
}

void PolyModel3D::drawBatches(GLenum mode)
{
    GlStateScope keep(GlStateSave().clientAttributes(GL_CLIENT_VERTEX_ARRAY_BIT).bufferBindings());
    // Arrays the caller left enabled would be read alongside ours.
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glDisableClientState(GL_SECONDARY_COLOR_ARRAY);
    glDisableClientState(GL_FOG_COORD_ARRAY);
    glDisableClientState(GL_INDEX_ARRAY);
    glDisableClientState(GL_EDGE_FLAG_ARRAY);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_NORMAL_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
    const auto offset = [](size_t bytes) { return reinterpret_cast<const void*>(bytes); };
    for (const Batch& b : _batches) {
        glBindBuffer(GL_ARRAY_BUFFER, b.buffer);
        glVertexPointer(3, GL_FLOAT, sizeof(GpuVertex), offset(0));
        glNormalPointer(GL_FLOAT, sizeof(GpuVertex), offset(kNormalOffset));
        glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(GpuVertex), offset(kColorOffset));
        glDrawArrays(mode, 0, b.count);
    }
}

void PolyModel3D::drawTriangles()
{
    if (!_immediate) {
        drawBatches(GL_TRIANGLES);
        return;
    }
    const CMesh& mesh = _mesh->mesh;
    const size_t vn = mesh.vert.size();
    glBegin(GL_TRIANGLES);
    for (const CFace& f : mesh.face) {
        if (!faceIsDrawable(f, vn))
            continue;
        glNormal3fv(f.n.data());
        for (int i : f.v) {
            glColor4ubv(mesh.vert[size_t(i)].c.data());
            glVertex3fv(mesh.vert[size_t(i)].p.data());
        }
    }
    glEnd();
}

void PolyModel3D::drawPoints()
{
    const PolyMesh& m = *_mesh;
    GlStateScope keep(GlStateSave().attributes(GL_POINT_BIT | GL_ENABLE_BIT));
    if (m.pointSmooth)
        glEnable(GL_POINT_SMOOTH);
    else
        glDisable(GL_POINT_SMOOTH);
    glPointSize(m.pointSize);
    // A bound program that writes gl_PointSize keeps the attenuation below.
    glEnable(GL_VERTEX_PROGRAM_POINT_SIZE);
    if (m.pointAttenuation && glPointParameterfv) {
        // Points at the distance of the box centre keep pointSize; nearer
        // ones grow and farther ones shrink in proportion to distance.
        GLfloat mv[16];
        glGetFloatv(GL_MODELVIEW_MATRIX, mv);
        const Point3f c = center();
        float e[4];
        for (int r = 0; r < 4; ++r)
            e[r] = mv[r] * c[0] + mv[4 + r] * c[1] + mv[8 + r] * c[2] + mv[12 + r];
        const double d2 = double(e[0]) * e[0] + double(e[1]) * e[1] + double(e[2]) * e[2];
        // With the eye at the centre (or a degenerate matrix) 1 / d^2 is not a
        // number the rasteriser can use: no attenuation then.
        const GLfloat quadratic = d2 > 0 ? GLfloat(1.0 / d2) : 0.0f;
        const bool usable = quadratic > 0 && std::isfinite(quadratic);
        const GLfloat attenuation[3] = {usable ? 0.0f : 1.0f, 0.0f, usable ? quadratic : 0.0f};
        glPointParameterfv(GL_POINT_DISTANCE_ATTENUATION, attenuation);
        glPointParameterf(GL_POINT_SIZE_MAX, 16.0f);
        glPointParameterf(GL_POINT_SIZE_MIN, 1.0f);
    }
    if (!_immediate) {
        drawBatches(GL_POINTS);
    } else {
        glBegin(GL_POINTS);
        for (const CVertex& v : m.mesh.vert) {
            if (v.isDeleted())
                continue;
            glNormal3fv(v.n.data());
            glColor4ubv(v.c.data());
            glVertex3fv(v.p.data());
        }
        glEnd();
    }
}
