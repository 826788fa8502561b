// Polygon model: import, bounding box, face normals, and drawing from buffer
// objects.
#include <GL/glew.h>

#include "polymodel3d.h"

#include "glcontextcheck.h"
#include "meshimport.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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

} // namespace

bool PolyMesh::boxIsNull() const
{
    return boxMin[0] > boxMax[0] || boxMin[1] > boxMax[1] || boxMin[2] > boxMax[2];
}

PolyModel3D::PolyModel3D() = default;

PolyModel3D::~PolyModel3D()
{
    if (!_batches.empty() && _bufferContextKnown &&
        glContextsShareObjects(currentGlContext(), _bufferContext))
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
    const QFileInfo info(fileName);
    if (!info.exists())
        return false;

    const QString previousDir = QDir::currentPath();
    QDir::setCurrent(info.absolutePath());

    auto mesh = std::make_unique<PolyMesh>();
    // The file system's own encoding, so that the importer's fopen finds
    // names outside ASCII too.
    const std::string bareName = QFile::encodeName(info.fileName()).toStdString();
    const MeshImportResult r = importMesh(mesh->mesh, bareName);
    if (r.code != 0)
        qDebug() << importerMessage(r.kind, r.code).c_str();

    QDir::setCurrent(previousDir);
    adopt(std::move(mesh));
    return true;
}

void PolyModel3D::setMesh(CMesh mesh)
{
    auto m = std::make_unique<PolyMesh>();
    m->mesh = std::move(mesh);
    adopt(std::move(m));
}

void PolyModel3D::adopt(std::unique_ptr<PolyMesh> mesh)
{
    mesh->mesh.updateCounts();
    computeMissingFaceNormals(mesh->mesh);
    computeBox(*mesh);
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
    _bufferContext = nullptr;
    _bufferContextKnown = false;
}

bool PolyModel3D::buffersUsableHere() const
{
    // Buffers made under a context Qt does not know cannot be checked and are
    // trusted; the context of a destroyed QPointer reads as null: not usable.
    return !_bufferContextKnown || glContextsShareObjects(currentGlContext(), _bufferContext);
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
    _bufferContext = currentGlContext();
    _bufferContextKnown = _bufferContext != nullptr;
    const bool ok = _mesh->mesh.face.empty() ? uploadPoints() : uploadTriangles();
    if (!ok) {
        qWarning("PolyModel3D: not enough memory for the buffer objects; drawing in "
                 "immediate mode");
        releaseGL();
        _buffersBuilt = true;
        _immediate = true;
        _bufferContext = currentGlContext();
        _bufferContextKnown = _bufferContext != nullptr;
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
    GLint previous = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previous);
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
    glBindBuffer(GL_ARRAY_BUFFER, GLuint(previous));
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
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glEnable(GL_NORMALIZE);
    if (!_mesh) {
        glPopAttrib();
        return;
    }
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
    glPopAttrib();
}

void PolyModel3D::drawBatches(GLenum mode)
{
    glPushClientAttrib(GL_CLIENT_VERTEX_ARRAY_BIT);
    GLint previous = 0;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previous);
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
    glBindBuffer(GL_ARRAY_BUFFER, GLuint(previous));
    glPopClientAttrib();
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
    glPushAttrib(GL_POINT_BIT | GL_ENABLE_BIT);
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
    glPopAttrib();
}
