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
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

size_t s_maxVerticesPerBuffer = size_t(1) << 22;

// A vertex with its own normal: points, and the corners of faces whose file
// gave them a normal other than their plane's (three of its own per face).
struct GpuVertex
{
    float p[3];
    float n[3];
    uint8_t c[4];
};
static_assert(sizeof(GpuVertex) == 28, "vertex layout must be packed");

// A vertex shared by the faces lit by their plane: no normal at all (they
// are drawn with the zero normal, which tells a program to use the plane).
struct PlainVertex
{
    float p[3];
    uint8_t c[4];
};
static_assert(sizeof(PlainVertex) == 16, "vertex layout must be packed");

// A corner of a textured face: its own texture coordinate, no normal (lit by
// the face's plane like shared vertices).
struct TexVertex
{
    float p[3];
    uint8_t c[4];
    float t[2];
};
static_assert(sizeof(TexVertex) == 24, "vertex layout must be packed");

// The texture unit textured faces are drawn with: the projection program
// holds the active photo on unit 0 and its depth map on unit 1.
constexpr GLenum kModelTextureUnit = GL_TEXTURE2;
constexpr GLint kModelTextureUnitIndex = 2;

// Shared vertices are indexed with 16 bits, so a part of them holds at most
// this many.
constexpr size_t kShortIndexVertices = 65536;

// Bytes written per glBufferSubData: bounds what the driver stages at once.
constexpr size_t kUploadBlock = size_t(1) << 20;

} // namespace

// The buffers' contents in host memory: parts of at most
// maxVerticesPerBuffer() vertices. A part either holds shared vertices and
// its triangles' 16-bit indices into them, or vertices with normals drawn in
// order (three a triangle, or one a point).
struct PolyGeometry
{
    struct Part
    {
        std::vector<PlainVertex> shared;
        std::vector<uint16_t> indices; // into shared
        std::vector<GpuVertex> own;
        std::vector<TexVertex> textured; // drawn in order, three a face
        int texture = -1;                // the mesh texture they show
    };
    std::vector<Part> parts;

    size_t bytes() const;
};

namespace {

GpuVertex gpuVertex(const CVertex& v, const std::array<float, 3>& n)
{
    GpuVertex g;
    std::memcpy(g.p, v.p.data(), sizeof g.p);
    std::memcpy(g.n, n.data(), sizeof g.n);
    std::memcpy(g.c, v.c.data(), sizeof g.c);
    return g;
}

PlainVertex plainVertex(const CVertex& v)
{
    PlainVertex g;
    std::memcpy(g.p, v.p.data(), sizeof g.p);
    std::memcpy(g.c, v.c.data(), sizeof g.c);
    return g;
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
    m.hasFaces = !m.mesh.face.empty();
    computeMissingFaceNormals(m.mesh);
    computeBox(m);
}

// Decodes the textures of a mesh whose faces have texture coordinates, as
// the GL wants them: RGBA, bottom row first. One that cannot be read stays
// null (the importer has said so where the format defines a message).
void loadTextures(PolyMesh& m, MeshResolver& resolver)
{
    m.textureImages.clear();
    if (!(m.mask & Mask::IOM_WEDGETEXCOORD))
        return;
    for (const std::string& t : m.mesh.texturePaths) {
        std::vector<char> bytes;
        QImage image;
        if (resolver.read(t, bytes) && bytes.size() <= size_t(INT_MAX))
            image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
        if (!image.isNull())
            image = image.convertToFormat(QImage::Format_RGBA8888).mirrored();
        m.textureImages.push_back(image);
    }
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
        m->mask = result.mask;
        loadTextures(*m, *resolver);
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
    if ((!_batches.empty() || _lightingProgram) && _bufferContext.known() &&
        _bufferContext.sharesWithCurrent())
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
    if (stage == Preparing) {
        emit loadProgress(stage, 0, 0);
        return;
    }
    // Until the importer has opened the file its size is unknown: a tick
    // then has nothing to say (the bar would jump back to empty).
    const qint64 total = qint64(_job->progress.bytesTotal.load());
    if (total > 0)
        emit loadProgress(stage, qint64(_job->progress.bytesRead.load()), total);
}

void PolyModel3D::finishLoad()
{
    std::unique_ptr<LoadJob> job = std::move(_job);
    _progressTimer.stop();
    job->thread->wait(); // it has posted its end: only returning is left
    const MeshImportResult r = job->result;
    const QString location = job->location;
    const bool remote = job->remote;
    std::unique_ptr<PolyMesh> mesh = std::move(job->mesh);
    job.reset();
    if (r.code != 0)
        qDebug() << importerMessage(r.kind, r.code).c_str();
    adopt(std::move(mesh), location, remote);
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
    adopt(std::move(m), QString(), false);
}

void PolyModel3D::adopt(std::unique_ptr<PolyMesh> mesh, QString location, bool remote)
{
    _mesh = std::move(mesh);
    _geometry.reset();
    // A download is not fetched again for a new context: its buffers'
    // contents stay in host memory instead.
    _reloadPath = remote ? QString() : location;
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

namespace {

// Whether a face's normal is the one its plane gives, so that it can share
// its vertices and be lit by the plane. A face whose normal the model
// computed passes; one whose file gave another normal (another direction,
// or the same plane facing the other way) keeps it. The tolerance is far
// below a grey level of diffuse light.
bool normalIsGeometric(const CMesh& mesh, const CFace& f)
{
    const double len =
        std::sqrt(double(f.n[0]) * f.n[0] + double(f.n[1]) * f.n[1] + double(f.n[2]) * f.n[2]);
    if (len == 0)
        return true; // degenerate: covers no pixels either way
    const auto& a = mesh.vert[size_t(f.v[0])].p;
    const auto& b = mesh.vert[size_t(f.v[1])].p;
    const auto& c = mesh.vert[size_t(f.v[2])].p;
    const double e1[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double e2[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    const double g[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                         e1[0] * e2[1] - e1[1] * e2[0]};
    const double glen = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    if (!(glen > 0) || !std::isfinite(glen))
        return true;
    const double cosine = (g[0] * f.n[0] + g[1] * f.n[1] + g[2] * f.n[2]) / (glen * len);
    return cosine > 1 - 2e-6;
}

// Triangles: faces lit by their plane go, in order, into parts of shared
// vertices while their new vertices fit (a vertex used by several faces of
// a part is stored once in it); faces with their own normal go into parts of
// their own, three vertices each.
void buildTriangles(const CMesh& mesh, const std::vector<bool>& textures, size_t perBuffer,
                    PolyGeometry& out)
{
    const size_t vn = mesh.vert.size();
    const size_t sharedLimit = std::min(perBuffer, kShortIndexVertices);
    const size_t ownLimit = std::max<size_t>(perBuffer / 3, 1) * 3;
    // local[v] is v's index in the shared part numbered stamp[v].
    std::vector<uint32_t> stamp(vn, 0);
    std::vector<uint16_t> local(vn, 0);
    uint32_t sharedNumber = 0;
    size_t sharedPart = SIZE_MAX, ownPart = SIZE_MAX; // in out.parts
    std::vector<size_t> texturedPart(textures.size(), SIZE_MAX);
    for (const CFace& f : mesh.face) {
        if (!faceIsDrawable(f, vn))
            continue;
        const int t = f.wt[0].n;
        if (t >= 0 && size_t(t) < textures.size() && textures[size_t(t)]) {
            size_t& at = texturedPart[size_t(t)];
            if (at == SIZE_MAX || out.parts[at].textured.size() + 3 > ownLimit) {
                at = out.parts.size();
                out.parts.emplace_back();
                out.parts.back().texture = t;
            }
            for (size_t k = 0; k < 3; ++k) {
                const CVertex& v = mesh.vert[size_t(f.v[k])];
                TexVertex g;
                std::memcpy(g.p, v.p.data(), sizeof g.p);
                std::memcpy(g.c, v.c.data(), sizeof g.c);
                g.t[0] = f.wt[k].u;
                g.t[1] = f.wt[k].v;
                out.parts[at].textured.push_back(g);
            }
            continue;
        }
        if (!normalIsGeometric(mesh, f)) {
            if (ownPart == SIZE_MAX || out.parts[ownPart].own.size() + 3 > ownLimit) {
                ownPart = out.parts.size();
                out.parts.emplace_back();
            }
            for (int v : f.v)
                out.parts[ownPart].own.push_back(gpuVertex(mesh.vert[size_t(v)], f.n));
            continue;
        }
        size_t fresh = 3;
        if (sharedPart != SIZE_MAX) {
            fresh = 0;
            for (int v : f.v)
                fresh += stamp[size_t(v)] == sharedNumber ? 0 : 1;
        }
        if (sharedPart == SIZE_MAX || out.parts[sharedPart].shared.size() + fresh > sharedLimit) {
            sharedPart = out.parts.size();
            out.parts.emplace_back();
            ++sharedNumber;
        }
        PolyGeometry::Part& part = out.parts[sharedPart];
        for (int v : f.v) {
            const size_t i = size_t(v);
            if (stamp[i] != sharedNumber) {
                stamp[i] = sharedNumber;
                local[i] = uint16_t(part.shared.size());
                part.shared.push_back(plainVertex(mesh.vert[i]));
            }
            part.indices.push_back(local[i]);
        }
    }
    for (PolyGeometry::Part& p : out.parts) {
        p.shared.shrink_to_fit();
        p.indices.shrink_to_fit();
        p.own.shrink_to_fit();
        p.textured.shrink_to_fit();
    }
}

void buildPoints(const CMesh& mesh, size_t perBuffer, PolyGeometry& out)
{
    for (const CVertex& v : mesh.vert) {
        if (v.isDeleted())
            continue;
        if (out.parts.empty() || out.parts.back().own.size() >= perBuffer) {
            out.parts.emplace_back();
            out.parts.back().own.reserve(std::min(perBuffer, size_t(std::max(mesh.vn, 1))));
        }
        out.parts.back().own.push_back(gpuVertex(v, v.n));
    }
    for (PolyGeometry::Part& p : out.parts)
        p.own.shrink_to_fit();
}

std::unique_ptr<PolyGeometry> buildGeometry(const PolyMesh& m, size_t perBuffer)
{
    auto g = std::make_unique<PolyGeometry>();
    // Faces show a texture when the file gave them coordinates and the
    // texture could be read.
    std::vector<bool> textures;
    if (m.mask & Mask::IOM_WEDGETEXCOORD)
        for (const QImage& image : m.textureImages)
            textures.push_back(!image.isNull());
    if (m.hasFaces)
        buildTriangles(m.mesh, textures, perBuffer, *g);
    else
        buildPoints(m.mesh, perBuffer, *g);
    return g;
}

// Gives the record's arrays back; its counts, textures and camera stay.
void releaseRecord(CMesh& mesh)
{
    std::vector<CVertex>().swap(mesh.vert);
    std::vector<CFace>().swap(mesh.face);
#ifdef __GLIBC__
    // Freed blocks below the heap's top stay mapped otherwise; a big mesh
    // would keep the process that much larger for nothing.
    malloc_trim(0);
#endif
}

// Fixed-function lighting for faces whose vertices carry no normal. Where
// geometry shaders exist (GLSL 1.50, compatibility profile), each triangle's
// corners are lit exactly as the fixed pipeline lights a vertex, with the
// face's normal from its corners, and the lit colours are interpolated: the
// fixed pipeline's own picture. Elsewhere the lights are evaluated per
// fragment with the face's plane from screen-space derivatives, which agrees
// except where a corner's lit colour saturates. Both use the front material
// for back faces of two-sided lighting and ignore spot cones.
#define VISTREL_LIGHT_FUNCTION                                                                     \
    "vec3 lightAt(vec3 eye, vec3 n, vec4 amb, vec4 dif)\n"                                         \
    "{\n"                                                                                          \
    "    vec3 c = gl_FrontMaterial.emission.rgb + gl_LightModel.ambient.rgb * amb.rgb;\n"          \
    "    for (int i = 0; i < 8; ++i) {\n"                                                          \
    "        if (lightOn[i] == 0.0)\n"                                                             \
    "            continue;\n"                                                                      \
    "        vec4 pos = gl_LightSource[i].position;\n"                                             \
    "        vec3 l = normalize(pos.xyz);\n"                                                       \
    "        float att = 1.0;\n"                                                                   \
    "        if (pos.w != 0.0) {\n"                                                                \
    "            vec3 d = pos.xyz / pos.w - eye;\n"                                                \
    "            float dist = length(d);\n"                                                        \
    "            l = d / max(dist, 1e-30);\n"                                                      \
    "            att = 1.0 / (gl_LightSource[i].constantAttenuation +\n"                           \
    "                         gl_LightSource[i].linearAttenuation * dist +\n"                      \
    "                         gl_LightSource[i].quadraticAttenuation * dist * dist);\n"            \
    "        }\n"                                                                                  \
    "        float nl = max(dot(n, l), 0.0);\n"                                                    \
    "        c += att * (gl_LightSource[i].ambient.rgb * amb.rgb +\n"                              \
    "                    nl * gl_LightSource[i].diffuse.rgb * dif.rgb);\n"                         \
    "        if (nl > 0.0) {\n"                                                                    \
    "            vec3 h = normalize(l + vec3(0.0, 0.0, 1.0));\n"                                   \
    "            c += att * pow(max(dot(n, h), 0.0), gl_FrontMaterial.shininess) *\n"              \
    "                 gl_LightSource[i].specular.rgb * gl_FrontMaterial.specular.rgb;\n"           \
    "        }\n"                                                                                  \
    "    }\n"                                                                                      \
    "    return clamp(c, 0.0, 1.0);\n"                                                             \
    "}\n"

const char* const kCornerVertex = R"(#version 150 compatibility
out vec3 eyeV;
out vec3 normalV;
out vec4 colorV;
out vec2 texV;
void main()
{
    texV = gl_MultiTexCoord2.st;
    gl_Position = ftransform();
    vec4 eye = gl_ModelViewMatrix * gl_Vertex;
    gl_ClipVertex = eye;
    eyeV = eye.xyz / eye.w;
    normalV = gl_NormalMatrix * gl_Normal;
    colorV = gl_Color;
}
)";

const char* const kCornerGeometry = "#version 150 compatibility\n"
                                    "layout(triangles) in;\n"
                                    "layout(triangle_strip, max_vertices = 3) out;\n"
                                    "uniform float lightOn[8];\n"
                                    "uniform int colorMaterial;\n"
                                    "in vec3 eyeV[];\n"
                                    "in vec3 normalV[];\n"
                                    "in vec4 colorV[];\n"
                                    "in vec2 texV[];\n"
                                    "out vec4 front;\n"
                                    "out vec4 back;\n"
                                    "out vec2 tex;\n" VISTREL_LIGHT_FUNCTION R"(
void main()
{
    vec3 face = cross(eyeV[1] - eyeV[0], eyeV[2] - eyeV[0]);
    for (int k = 0; k < 3; ++k) {
        vec3 n = dot(normalV[k], normalV[k]) > 0.0 ? normalV[k] : face;
        float len = length(n);
        n = len > 0.0 ? n / len : vec3(0.0);
        vec4 amb = colorMaterial != 0 ? colorV[k] : gl_FrontMaterial.ambient;
        vec4 dif = colorMaterial != 0 ? colorV[k] : gl_FrontMaterial.diffuse;
        front = vec4(lightAt(eyeV[k], n, amb, dif), dif.a);
        back = vec4(lightAt(eyeV[k], -n, amb, dif), dif.a);
        tex = texV[k];
        gl_Position = gl_in[k].gl_Position;
        gl_ClipVertex = gl_in[k].gl_ClipVertex;
        EmitVertex();
    }
    EndPrimitive();
}
)";

const char* const kCornerFragment = R"(#version 150 compatibility
uniform int twoSide;
uniform int modelTextured;
uniform sampler2D modelTexture;
in vec4 front;
in vec4 back;
in vec2 tex;
void main()
{
    gl_FragColor = twoSide != 0 && !gl_FrontFacing ? back : front;
    if (modelTextured != 0)
        gl_FragColor *= texture2D(modelTexture, tex);
}
)";

const char* const kPlaneVertex = R"(#version 120
varying vec3 eyePosition;
varying vec3 eyeNormal;
varying vec2 tex;
void main()
{
    tex = gl_MultiTexCoord2.st;
    gl_Position = ftransform();
    vec4 eye = gl_ModelViewMatrix * gl_Vertex;
    gl_ClipVertex = eye;
    eyePosition = eye.xyz / eye.w;
    eyeNormal = gl_NormalMatrix * gl_Normal;
    gl_FrontColor = gl_Color;
    gl_BackColor = gl_Color;
}
)";

const char* const kPlaneFragment = "#version 120\n"
                                   "uniform float lightOn[8];\n"
                                   "uniform int colorMaterial;\n"
                                   "uniform int twoSide;\n"
                                   "uniform int modelTextured;\n"
                                   "uniform sampler2D modelTexture;\n"
                                   "varying vec3 eyePosition;\n"
                                   "varying vec3 eyeNormal;\n"
                                   "varying vec2 tex;\n" VISTREL_LIGHT_FUNCTION R"(
void main()
{
    // Points towards the viewer on either side of the face.
    vec3 plane = cross(dFdx(eyePosition), dFdy(eyePosition));
    vec3 n = dot(eyeNormal, eyeNormal) > 0.0 ? eyeNormal : (gl_FrontFacing ? plane : -plane);
    float len = length(n);
    n = len > 0.0 ? n / len : vec3(0.0);
    if (twoSide != 0 && !gl_FrontFacing)
        n = -n;
    vec4 amb = colorMaterial != 0 ? gl_Color : gl_FrontMaterial.ambient;
    vec4 dif = colorMaterial != 0 ? gl_Color : gl_FrontMaterial.diffuse;
    gl_FragColor = vec4(lightAt(eyePosition, n, amb, dif), dif.a);
    if (modelTextured != 0)
        gl_FragColor *= texture2D(modelTexture, tex);
}
)";

#undef VISTREL_LIGHT_FUNCTION

GLuint compileStage(GLenum type, const char* source, bool quiet)
{
    const GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        if (!quiet) {
            char log[1024] = {};
            glGetShaderInfoLog(shader, sizeof log, nullptr, log);
            qWarning("PolyModel3D: lighting program does not compile: %s", log);
        }
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// A program of the given stages (geometry may be null); 0 when a stage does
// not compile or the program does not link. quiet: a failure is expected on
// some drivers and not worth a warning.
GLuint linkProgram(const char* vertex, const char* geometry, const char* fragment, bool quiet)
{
    std::vector<GLuint> stages = {compileStage(GL_VERTEX_SHADER, vertex, quiet),
                                  compileStage(GL_FRAGMENT_SHADER, fragment, quiet)};
    if (geometry)
        stages.push_back(compileStage(GL_GEOMETRY_SHADER, geometry, quiet));
    GLuint program = 0;
    if (std::find(stages.begin(), stages.end(), 0u) == stages.end()) {
        program = glCreateProgram();
        for (GLuint s : stages)
            glAttachShader(program, s);
        glLinkProgram(program);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (!ok) {
            if (!quiet)
                qWarning("PolyModel3D: lighting program does not link");
            glDeleteProgram(program);
            program = 0;
        }
    }
    // Flagged for deletion with the program.
    for (GLuint s : stages)
        if (s)
            glDeleteShader(s);
    return program;
}

GLuint linkLightingProgram()
{
    // Compiling a stage the driver lacks may leave an error behind; it is
    // not the caller's.
    const bool geometryShaders = GLEW_VERSION_3_2 != 0;
    GLuint program = 0;
    if (geometryShaders)
        program = linkProgram(kCornerVertex, kCornerGeometry, kCornerFragment, true);
    if (!program)
        program = linkProgram(kPlaneVertex, nullptr, kPlaneFragment, false);
    return program;
}

} // namespace

size_t PolyGeometry::bytes() const
{
    size_t n = 0;
    for (const Part& p : parts)
        n += p.shared.capacity() * sizeof(PlainVertex) + p.indices.capacity() * sizeof(uint16_t) +
             p.own.capacity() * sizeof(GpuVertex) + p.textured.capacity() * sizeof(TexVertex);
    return n;
}

size_t PolyModel3D::hostBytes() const
{
    size_t n = _geometry ? _geometry->bytes() : 0;
    if (_mesh) {
        n += _mesh->mesh.vert.capacity() * sizeof(CVertex) +
             _mesh->mesh.face.capacity() * sizeof(CFace);
        for (const QImage& image : _mesh->textureImages)
            n += size_t(image.sizeInBytes());
    }
    return n;
}

size_t PolyModel3D::bufferBytes() const
{
    size_t n = 0;
    for (const Batch& b : _batches)
        n += b.bytes;
    return n + _textureBytes;
}

void PolyModel3D::releaseGL()
{
    for (const Batch& b : _batches) {
        glDeleteBuffers(1, &b.vertexBuffer);
        if (b.indexBuffer)
            glDeleteBuffers(1, &b.indexBuffer);
    }
    if (_lightingProgram)
        glDeleteProgram(_lightingProgram);
    for (GLuint t : _textures)
        if (t)
            glDeleteTextures(1, &t);
    forgetBuffers();
}

void PolyModel3D::forgetBuffers()
{
    _batches.clear();
    _textures.clear();
    _textureBytes = 0;
    _lightingProgram = 0;
    _lightingFailed = false;
    _buffersBuilt = false;
    _bufferContext = GlContextRef();
}

bool PolyModel3D::buffersUsableHere() const
{
    // Buffers made under a context Qt does not know cannot be checked and are
    // trusted; a destroyed context reads as gone: not usable.
    return !_bufferContext.known() || _bufferContext.sharesWithCurrent();
}

bool PolyModel3D::makeGeometry()
{
    if (_geometry)
        return true;
    if (_mesh->mesh.vert.empty() && !_reloadPath.isEmpty()) {
        // The record was let go of: read the file again, as the load did.
        auto again = std::make_unique<PolyMesh>();
        const std::string path =
            QFile::encodeName(QFileInfo(_reloadPath).absoluteFilePath()).toStdString();
        FolderResolver resolver(FolderResolver::folderOf(path));
        MeshSource source = MeshSource::file(path);
        source.resolver = &resolver;
        again->mask = importMesh(again->mesh, source).mask;
        prepareMesh(*again);
        loadTextures(*again, resolver);
        if (again->mesh.vn != _mesh->mesh.vn || again->mesh.fn != _mesh->mesh.fn) {
            qWarning("PolyModel3D: %s changed since it was loaded; not drawn",
                     qPrintable(_reloadPath));
            return false;
        }
        _mesh->mesh.vert = std::move(again->mesh.vert);
        _mesh->mesh.face = std::move(again->mesh.face);
        _mesh->textureImages = std::move(again->textureImages);
    }
    _geometry = buildGeometry(*_mesh, s_maxVerticesPerBuffer);
    releaseRecord(_mesh->mesh);
    return true;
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
    if (!makeGeometry()) {
        _geometry = std::make_unique<PolyGeometry>();
        return;
    }
    uploadTextures();
    if (!upload(*_geometry)) {
        qWarning("PolyModel3D: not enough memory for the buffer objects; drawing from "
                 "host memory");
        releaseGL();
        _buffersBuilt = true;
        _immediate = true;
        _bufferContext = GlContextRef::current();
        return;
    }
    // A model read from a local file reads it again for another context;
    // the rest keep the host copy for that.
    if (!_reloadPath.isEmpty()) {
        _geometry.reset();
        _mesh->textureImages.clear();
    }
}

void PolyModel3D::uploadTextures()
{
    GlStateScope keep(GlStateSave().attributes(GL_TEXTURE_BIT));
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    glActiveTexture(kModelTextureUnit);
    for (const QImage& original : _mesh->textureImages) {
        GLuint name = 0;
        if (!original.isNull()) {
            QImage image = original;
            // A picture beyond what the driver takes is drawn smaller
            // rather than not at all.
            if (largest > 0 && (image.width() > largest || image.height() > largest))
                image = image.scaled(std::min(image.width(), largest),
                                     std::min(image.height(), largest), Qt::IgnoreAspectRatio,
                                     Qt::SmoothTransformation);
            glGenTextures(1, &name);
            glBindTexture(GL_TEXTURE_2D, name);
            const bool mipmaps = glGenerateMipmap != nullptr;
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                            mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width(), image.height(), 0, GL_RGBA,
                         GL_UNSIGNED_BYTE, image.constBits());
            if (mipmaps)
                glGenerateMipmap(GL_TEXTURE_2D);
            const size_t level0 = size_t(image.width()) * size_t(image.height()) * 4;
            _textureBytes += mipmaps ? level0 * 4 / 3 : level0;
        }
        _textures.push_back(name);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
}

namespace {

// Creates a buffer of `bytes` bytes bound to target and fills it from data
// in blocks. False (the buffer left for the caller to delete) when the
// driver ran out of memory.
bool fillBuffer(GLenum target, GLuint buffer, const void* data, size_t bytes)
{
    glBindBuffer(target, buffer);
    glBufferData(target, GLsizeiptr(bytes), nullptr, GL_STATIC_DRAW);
    // This also takes an error the caller left pending; the view treats a
    // pending error as fatal anyway, and running out of memory for a huge
    // mesh must not be.
    if (glGetError() == GL_OUT_OF_MEMORY)
        return false;
    const char* at = static_cast<const char*>(data);
    for (size_t done = 0; done < bytes; done += kUploadBlock)
        glBufferSubData(target, GLintptr(done), GLsizeiptr(std::min(kUploadBlock, bytes - done)),
                        at + done);
    return true;
}

} // namespace

bool PolyModel3D::upload(const PolyGeometry& geometry)
{
    GlStateScope keep(GlStateSave().bufferBindings());
    for (const PolyGeometry::Part& part : geometry.parts) {
        Batch b;
        glGenBuffers(1, &b.vertexBuffer);
        const bool indexed = !part.indices.empty();
        const bool textured = !part.textured.empty();
        if (indexed)
            glGenBuffers(1, &b.indexBuffer);
        b.texture = textured ? part.texture : -1;
        b.count = GLsizei(indexed    ? part.indices.size()
                          : textured ? part.textured.size()
                                     : part.own.size());
        const size_t vertexBytes = indexed    ? part.shared.size() * sizeof(PlainVertex)
                                   : textured ? part.textured.size() * sizeof(TexVertex)
                                              : part.own.size() * sizeof(GpuVertex);
        const size_t indexBytes = part.indices.size() * sizeof(uint16_t);
        b.bytes = vertexBytes + indexBytes;
        _batches.push_back(b);
        const void* vertices = indexed    ? static_cast<const void*>(part.shared.data())
                               : textured ? static_cast<const void*>(part.textured.data())
                                          : static_cast<const void*>(part.own.data());
        if (!fillBuffer(GL_ARRAY_BUFFER, b.vertexBuffer, vertices, vertexBytes))
            return false;
        if (indexed &&
            !fillBuffer(GL_ELEMENT_ARRAY_BUFFER, b.indexBuffer, part.indices.data(), indexBytes))
            return false;
    }
    return true;
}

void PolyModel3D::render()
{
    GlStateScope keep(GlStateSave().attributes(GL_ALL_ATTRIB_BITS).program());
    glEnable(GL_NORMALIZE);
    if (!_mesh)
        return;
    _mesh->pointSize = pointSize;
    // A view whose context was recreated (moved to another window) draws
    // with buffers built anew in its new context.
    if (!_buffersBuilt || !buffersUsableHere())
        buildBuffers();

    glPushMatrix();
    if (!_mesh->hasFaces)
        drawPoints();
    else if (_mesh->mesh.fn > 0)
        drawTriangles();
    glPopMatrix();
}

bool PolyModel3D::bindLightingProgram()
{
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    if (current != 0 || !glIsEnabled(GL_LIGHTING))
        return false;
    if (!_lightingProgram && !_lightingFailed) {
        _lightingProgram = linkLightingProgram();
        _lightingFailed = _lightingProgram == 0;
    }
    if (!_lightingProgram)
        return false;
    glUseProgram(_lightingProgram);
    GLfloat on[8];
    for (int i = 0; i < 8; ++i)
        on[i] = glIsEnabled(GLenum(GL_LIGHT0 + i)) ? 1.0f : 0.0f;
    glUniform1fv(glGetUniformLocation(_lightingProgram, "lightOn"), 8, on);
    glUniform1i(glGetUniformLocation(_lightingProgram, "colorMaterial"),
                glIsEnabled(GL_COLOR_MATERIAL) ? 1 : 0);
    GLint twoSide = 0;
    glGetIntegerv(GL_LIGHT_MODEL_TWO_SIDE, &twoSide);
    glUniform1i(glGetUniformLocation(_lightingProgram, "twoSide"), twoSide ? 1 : 0);
    return true;
}

namespace {

enum class PartKind
{
    Shared,   // PlainVertex, indexed
    Own,      // GpuVertex with normals
    Textured, // TexVertex
};

// The client arrays over one part's vertices, from a bound buffer (base 0)
// or from host memory. Shared and textured vertices have no normal array:
// they are drawn with the zero normal (the caller's current normal comes
// back with the attributes render() pushed).
void vertexPointers(const char* base, PartKind kind)
{
    glClientActiveTexture(kModelTextureUnit);
    if (kind == PartKind::Textured) {
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glTexCoordPointer(2, GL_FLOAT, sizeof(TexVertex), base + offsetof(TexVertex, t));
    } else {
        glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    }
    glClientActiveTexture(GL_TEXTURE0);
    if (kind == PartKind::Own) {
        glEnableClientState(GL_NORMAL_ARRAY);
        glVertexPointer(3, GL_FLOAT, sizeof(GpuVertex), base);
        glNormalPointer(GL_FLOAT, sizeof(GpuVertex), base + offsetof(GpuVertex, n));
        glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(GpuVertex), base + offsetof(GpuVertex, c));
        return;
    }
    glDisableClientState(GL_NORMAL_ARRAY);
    glNormal3f(0, 0, 0);
    const GLsizei stride = kind == PartKind::Shared ? sizeof(PlainVertex) : sizeof(TexVertex);
    glVertexPointer(3, GL_FLOAT, stride, base);
    glColorPointer(4, GL_UNSIGNED_BYTE, stride, base + offsetof(PlainVertex, c));
}
static_assert(offsetof(PlainVertex, c) == offsetof(TexVertex, c), "colours at one offset");

// Shows texture `name` on the faces drawn next (0: none). A bound program
// that draws textured models declares "modelTextured" (int) and
// "modelTexture" (sampler on unit 2); without a program the fixed pipeline
// modulates the colours by it.
void useModelTexture(GLuint name)
{
    glActiveTexture(kModelTextureUnit);
    glBindTexture(GL_TEXTURE_2D, name);
    GLint program = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    if (program) {
        const GLint on = glGetUniformLocation(GLuint(program), "modelTextured");
        if (on >= 0)
            glUniform1i(on, name ? 1 : 0);
        const GLint sampler = glGetUniformLocation(GLuint(program), "modelTexture");
        if (sampler >= 0)
            glUniform1i(sampler, kModelTextureUnitIndex);
    } else if (name) {
        glEnable(GL_TEXTURE_2D);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    } else {
        glDisable(GL_TEXTURE_2D);
    }
    glActiveTexture(GL_TEXTURE0);
}

void enableVertexArrays()
{
    // Arrays the caller left enabled would be read alongside ours.
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glDisableClientState(GL_SECONDARY_COLOR_ARRAY);
    glDisableClientState(GL_FOG_COORD_ARRAY);
    glDisableClientState(GL_INDEX_ARRAY);
    glDisableClientState(GL_EDGE_FLAG_ARRAY);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_COLOR_ARRAY);
}

} // namespace

void PolyModel3D::drawBatches(GLenum mode)
{
    GlStateScope keep(GlStateSave().clientAttributes(GL_CLIENT_VERTEX_ARRAY_BIT).bufferBindings());
    enableVertexArrays();
    bool textured = false;
    for (const Batch& b : _batches) {
        glBindBuffer(GL_ARRAY_BUFFER, b.vertexBuffer);
        const GLuint texture = b.texture >= 0 ? _textures[size_t(b.texture)] : 0;
        if (texture || textured)
            useModelTexture(texture);
        textured = texture != 0;
        if (b.indexBuffer) {
            vertexPointers(nullptr, PartKind::Shared);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, b.indexBuffer);
            glDrawElements(mode, b.count, GL_UNSIGNED_SHORT, nullptr);
        } else {
            vertexPointers(nullptr, b.texture >= 0 ? PartKind::Textured : PartKind::Own);
            glDrawArrays(mode, 0, b.count);
        }
    }
    if (textured)
        useModelTexture(0);
}

// The fallback when the buffers could not be allocated: the same arrays,
// read from host memory at every draw (textures as they were uploaded).
void PolyModel3D::drawHost(GLenum mode)
{
    GlStateScope keep(GlStateSave().clientAttributes(GL_CLIENT_VERTEX_ARRAY_BIT).bufferBindings());
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    enableVertexArrays();
    bool textured = false;
    for (const PolyGeometry::Part& part : _geometry->parts) {
        const GLuint texture = part.texture >= 0 && size_t(part.texture) < _textures.size()
                                   ? _textures[size_t(part.texture)]
                                   : 0;
        if (texture || textured)
            useModelTexture(texture);
        textured = texture != 0;
        if (!part.indices.empty()) {
            vertexPointers(reinterpret_cast<const char*>(part.shared.data()), PartKind::Shared);
            glDrawElements(mode, GLsizei(part.indices.size()), GL_UNSIGNED_SHORT,
                           part.indices.data());
        } else if (!part.textured.empty()) {
            vertexPointers(reinterpret_cast<const char*>(part.textured.data()), PartKind::Textured);
            glDrawArrays(mode, 0, GLsizei(part.textured.size()));
        } else {
            vertexPointers(reinterpret_cast<const char*>(part.own.data()), PartKind::Own);
            glDrawArrays(mode, 0, GLsizei(part.own.size()));
        }
    }
    if (textured)
        useModelTexture(0);
}

void PolyModel3D::drawTriangles()
{
    bindLightingProgram();
    if (_immediate)
        drawHost(GL_TRIANGLES);
    else
        drawBatches(GL_TRIANGLES);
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
    if (_immediate)
        drawHost(GL_POINTS);
    else
        drawBatches(GL_POINTS);
}
