// Image collection: shot matching, projection maths and shot frames.
#include "imagecollection.h"

#include "gl/glstate.h"
#include "gl/technique.h"
#include "photos/caches.h"

#include <QCoreApplication>
#include <algorithm>
#include <cmath>

namespace {
// A shot matches a pose only when their views differ by less than this.
constexpr float matchDegrees = 60.f;

// One corner of a shot frame; prepare() writes four per projectable shot, so frame f owns vertices
// 4f to 4f+3, and drawShots() reads pos and dir from one interleaved buffer with this struct's
// size as the stride.
struct FrameVertex
{
    float pos[3];
    float dir[3]; // the shot's backward direction, sent as the normal
};
} // namespace

ImageCollection::ImageCollection() = default;

ImageCollection::~ImageCollection() = default;

// Each call appends one entry to every per-shot vector, so a shot's id is its index in all of
// them; frame quads and spheres exist only after the next prepare().
void ImageCollection::addShot(const QString& hiPath, const QString& loPath,
                              const TarnelCamera& camera, const std::array<float, 3>& up,
                              float depth, bool projectable)
{
    _hiRes.push_back(std::make_unique<ImageToken>(hiPath, 0));
    _loRes.push_back(std::make_unique<ImageToken>(loPath, 4, thumbnailDrawnSize));
    _cameras.push_back(camera);
    Avatar viewpoint(up);
    viewpoint.setFromView(camera.viewMatrix());
    _viewpoints.push_back(viewpoint);
    _depths.push_back(depth);
    // A shot counts as projectable only with a valid camera and a finite, positive depth, so the
    // divisions by depth in projectionAlpha(), backgroundAlpha() and prepare() never see zero or
    // NaN.
    _projectable.push_back(projectable && camera.isValid() && std::isfinite(depth) && depth > 0);
}

ImageToken* ImageCollection::loRes(int id) const
{
    return id >= 0 && id < count() ? _loRes[size_t(id)].get() : nullptr;
}

ImageToken* ImageCollection::hiRes(int id) const
{
    return id >= 0 && id < count() ? _hiRes[size_t(id)].get() : nullptr;
}

Avatar ImageCollection::viewpoint(int id) const
{
    return id >= 0 && id < count() ? _viewpoints[size_t(id)] : Avatar();
}

bool ImageCollection::isProjectable(int id) const
{
    return id >= 0 && id < count() && _projectable[size_t(id)];
}

// Maps an id of the linked collection to the matching shot here; ids beyond the table built by
// linkTo(), and shots that had no match, give -1.
int ImageCollection::fromOther(int otherId) const
{
    return otherId >= 0 && size_t(otherId) < _fromOther.size() ? _fromOther[size_t(otherId)] : -1;
}

// Picks the nearest projectable shot whose viewpoint lies within that shot's own depth of the pose
// and whose view turns less than matchDegrees away. With strict comparisons an equal distance
// keeps the lower index. Example: a shot 2 away with depth 5 at 30 degrees wins over one 1 away
// with depth 0.5, which fails the depth test.
int ImageCollection::bestShot(const Avatar& a) const
{
    int best = -1;
    float bestDistance = 1e9f;
    for (int i = 0; i < count(); ++i) {
        if (!_projectable[size_t(i)])
            continue;
        const Avatar& v = _viewpoints[size_t(i)];
        const float d = a.positionDistance(v);
        if (d < _depths[size_t(i)] && d < bestDistance && a.angularDistance(v) < matchDegrees) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

// Drops the signal link to the previous partner before anything else, so at most one partner
// receives activeChanged. The table is filled from the other collection's shots as they stand now;
// shots it adds later map to -1 until linkTo() runs again.
void ImageCollection::linkTo(ImageCollection* other)
{
    if (_other)
        disconnect(this, &ImageCollection::activeChanged, _other,
                   &ImageCollection::setCurrentFromIC);
    _other = other;
    _fromOther.clear();
    if (!other)
        return;
    // Indexed by the other collection's ids; -1 stays for its unprojectable or unmatched shots.
    _fromOther.resize(size_t(other->count()), -1);
    for (int j = 0; j < other->count(); ++j)
        if (other->isProjectable(j))
            _fromOther[size_t(j)] = bestShot(other->viewpoint(j));
    connect(this, &ImageCollection::activeChanged, other, &ImageCollection::setCurrentFromIC);
}

void ImageCollection::setCurrent(int id)
{
    // Ids at or past count() are ignored; any negative id clears the current shot to -1. The
    // signal is emitted even when the value does not change.
    if (id >= count())
        return;
    _current = id < 0 ? -1 : id;
    emit currentChanged(_current);
}

void ImageCollection::setCurrent(Avatar a)
{
    // A pose that matches no shot leaves the current one as it was.
    const int id = bestShot(a);
    if (id >= 0)
        setCurrent(id);
}

void ImageCollection::setCurrentFromIC(int otherId)
{
    const int id = fromOther(otherId);
    if (id >= 0)
        setCurrent(id);
}

void ImageCollection::setActive(int id)
{
    // A shot that cannot be projected never becomes active: the bar still
    // centres on it, but the projected photo stays what it was.
    if (!isProjectable(id))
        return;
    // Activation also moves the current shot, so both point at the projected photo.
    _current = _active = id;
    emit activeChanged(id);
    if (_other)
        _other->setCurrentFromIC(id);
}

void ImageCollection::setHighlighted(int id)
{
    _highlighted = id >= 0 && id < count() ? id : -1;
    emit highlightedChanged(_highlighted);
}

void ImageCollection::activateCurrent()
{
    setActive(_current);
}

void ImageCollection::activateHighlighted()
{
    // The current shot follows the highlight even when it cannot be projected; setActive() then
    // ignores it. A highlight of -1 clears the current shot.
    const int id = _highlighted;
    setCurrent(id);
    setActive(id);
}

// Composes on GL's modelview stack, which is pushed and popped, and restores the previous matrix
// mode, so the caller's matrices are left untouched; it needs a current GL context. The result is
// bias times frustum times the shot's view, returned row-major, and gives texture coordinates of
// the shot's image for a world point.
vistrel::Mat4 ImageCollection::textureMatrix(int id, float zNear, float zFar) const
{
    if (!isProjectable(id))
        return vistrel::identityMatrix();
    const std::optional<TarnelCamera::Frustum> fr = camera(id).frustum(zNear, zFar);
    // glFrustum refuses these with a GL error; there is nothing to project.
    if (!fr || !(zNear > 0) || !(zFar > zNear))
        return vistrel::identityMatrix();
    Q_ASSERT_X(glGetError() == GL_NO_ERROR, "scene/imagecollection", "glGetError()==0");
    GLint mode = GL_MODELVIEW;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    // The translate and scale map clip x from -1..1 to 0..1 and flip y, so clip y = +1 lands on t
    // = 0.
    glTranslatef(0.5f, 0.5f, 0);
    glScalef(0.5f, -0.5f, 1);
    glFrustum(fr->left, fr->right, fr->bottom, fr->top, fr->nearPlane, fr->farPlane);
    Q_ASSERT_X(glGetError() == GL_NO_ERROR, "scene/imagecollection", "glGetError()==0");
    // GL matrices are column-major: the transpose of our row-major ones.
    const vistrel::Mat4 view = vistrel::transpose(camera(id).viewMatrix());
    glMultMatrixf(view.data());
    vistrel::Mat4 m;
    glGetFloatv(GL_MODELVIEW_MATRIX, m.data());
    glPopMatrix();
    glMatrixMode(GLenum(mode));
    return vistrel::transpose(m);
}

// Fades linearly with the distance from the active shot's viewpoint, measured in depth times
// reliability. Example: depth 10, reliability 0.5 and distance 2 give 1 - 2/10/0.5 = 0.6; distance
// 5 or more gives 0. A reliability that is zero, negative or NaN gives 0.
float ImageCollection::projectionAlpha(const Avatar& a) const
{
    if (!isProjectable(_active) || !(_projectionReliability > 0))
        return 0.f;
    const float d = a.positionDistance(_viewpoints[size_t(_active)]);
    const float depth = _depths[size_t(_active)];
    return std::clamp(1.f - d / depth / _projectionReliability, 0.f, 1.f);
}

// Falls with the distance times the square of zFar over depth, so a far plane beyond the shot's
// depth fades the photo quickly. Example: zFar 20, depth 10 and distance 0.1 give r = 2 and 1 -
// 0.01 * 4 = 0.96.
float ImageCollection::backgroundAlpha(const Avatar& a, float zFar) const
{
    if (!isProjectable(_active))
        return 0.f;
    const float d = a.positionDistance(_viewpoints[size_t(_active)]);
    const float depth = _depths[size_t(_active)];
    const float r = zFar / depth;
    const float v = 1.f - (d / depth) * (r * r);
    return std::isfinite(v) ? std::clamp(v, 0.f, 1.f) : 0.f;
}

// Rebuilds all frame data from scratch and deletes the old buffers first. Each projectable shot
// gets a quad at _frameletsScale times its depth in front of its camera, sized by the pinhole
// model to fill the camera's field there. Example: distance 2, 4000 px of 0.005 mm and focal 20 mm
// give a half-width of 0.5 * 2 * 4000 * 0.005 / 20 = 1.
void ImageCollection::prepare()
{
    releaseGL();
    _frameOf.assign(size_t(count()), -1);
    _shotOfFrame.clear();
    _frameSpheres.clear();
    _drawnFrames.clear();
    std::vector<FrameVertex> vertices;
    // In the camera's own coordinates the corners run counter-clockwise as seen from the camera,
    // which looks down -z at the plane z = -fd.
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int i = 0; i < count(); ++i) {
        if (!_projectable[size_t(i)])
            continue;
        const TarnelCamera& c = _cameras[size_t(i)];
        const float fd = _frameletsScale * _depths[size_t(i)];
        const float sx = 0.5f * fd * float(c.ViewportPx[0]) * c.PixelSizeMm[0] / c.FocalMm;
        const float sy = 0.5f * fd * float(c.ViewportPx[1]) * c.PixelSizeMm[1] / c.FocalMm;
        const vistrel::Mat4 pose = c.poseMatrix();
        const vistrel::Vec3 dir = vistrel::normalized(_viewpoints[size_t(i)].viewDirection());
        _frameOf[size_t(i)] = int(_shotOfFrame.size());
        _shotOfFrame.push_back(i);
        for (const auto& k : corners) {
            const float local[4] = {k[0] * sx, k[1] * sy, -fd, 1};
            float world[4];
            vistrel::transformPoint(pose, local, world);
            vertices.push_back({{world[0], world[1], world[2]}, {dir[0], dir[1], dir[2]}});
        }
        // The centroid of the four corners, with the radius of the farthest corner, is the
        // bounding sphere that selectFrames() culls and piles by.
        FrameSphere sphere;
        const FrameVertex* quad = &vertices[vertices.size() - 4];
        for (int v = 0; v < 4; ++v) {
            sphere.x += quad[v].pos[0] / 4;
            sphere.y += quad[v].pos[1] / 4;
            sphere.z += quad[v].pos[2] / 4;
        }
        for (int v = 0; v < 4; ++v) {
            const float dx = quad[v].pos[0] - sphere.x, dy = quad[v].pos[1] - sphere.y,
                        dz = quad[v].pos[2] - sphere.z;
            sphere.r = std::max(sphere.r, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
        _frameSpheres.push_back(sphere);
    }
    // Without a projectable shot no buffer is made, and drawShots() then skips drawing because
    // _vertexBuffer stays 0.
    if (vertices.empty())
        return;
    glGenBuffers(1, &_vertexBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, _vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(FrameVertex)),
                 vertices.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void ImageCollection::bindPickColours(int idBase)
{
    // Rebuilt only when the buffer is missing or the id base changed; releaseGL() zeroes it, so
    // every prepare() forces a rebuild.
    if (!_pickColourBuffer || idBase != _pickColourBase) {
        std::vector<GLubyte> colours;
        colours.reserve(_shotOfFrame.size() * 16);
        for (int shot : _shotOfFrame) {
            // Ids are shifted by one so that the zero the pick pass clears to means no shot. They
            // are stored low byte first: shot 2 with base 256 gives id 259, bytes 3, 1, 0, 0.
            const quint32 id = quint32(shot + idBase + 1);
            for (int v = 0; v < 4; ++v)
                for (int b = 0; b < 4; ++b)
                    colours.push_back(GLubyte((id >> (8 * b)) & 0xff));
        }
        if (!_pickColourBuffer)
            glGenBuffers(1, &_pickColourBuffer);
        glBindBuffer(GL_ARRAY_BUFFER, _pickColourBuffer);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(colours.size()), colours.data(), GL_STATIC_DRAW);
        _pickColourBase = idBase;
    }
    glBindBuffer(GL_ARRAY_BUFFER, _pickColourBuffer);
    glColorPointer(4, GL_UNSIGNED_BYTE, 0, nullptr);
    glEnableClientState(GL_COLOR_ARRAY);
}

// Reads the matrices and viewport GL holds at this moment, so it must run inside the transform the
// frames are drawn with. Each selected frame f becomes the vertex indices 4f to 4f+3 for
// glDrawElements.
void ImageCollection::selectDrawnFrames()
{
    FrameView view;
    glGetFloatv(GL_MODELVIEW_MATRIX, view.modelview);
    glGetFloatv(GL_PROJECTION_MATRIX, view.projection);
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    view.width = viewport[2];
    view.height = viewport[3];
    _drawnFrames.clear();
    selectFrames(_frameSpheres, view, _drawnFrames, _pixelScratch);
    _drawnIndices.resize(_drawnFrames.size() * 4);
    GLuint* index = _drawnIndices.data();
    for (int frame : _drawnFrames)
        for (GLuint v = 0; v < 4; ++v)
            *index++ = GLuint(frame) * 4 + v;
}

// Shot ids of the frames chosen by the last selectDrawnFrames(), in frame order.
std::vector<int> ImageCollection::drawnShots() const
{
    std::vector<int> shots;
    shots.reserve(_drawnFrames.size());
    for (int frame : _drawnFrames)
        if (frame >= 0 && size_t(frame) < _shotOfFrame.size())
            shots.push_back(_shotOfFrame[size_t(frame)]);
    return shots;
}

void ImageCollection::releaseGL()
{
    if (_vertexBuffer)
        glDeleteBuffers(1, &_vertexBuffer);
    if (_pickColourBuffer)
        glDeleteBuffers(1, &_pickColourBuffer);
    _vertexBuffer = _pickColourBuffer = 0;
    if (_frameletShader)
        _frameletShader->release();
}

// In pick mode the colour and depth buffers are cleared to 0, and with GL_GREATER a fragment wins
// only at a greater depth, so where frames overlap the farthest one's id stays. In normal mode
// outlines are blended without a depth test, then the highlighted frame is drawn filled. The saved
// GL attributes come back when the scope ends.
void ImageCollection::drawShots(const Avatar& avatar, bool pickMode, int idBase, bool outlines)
{
    Q_ASSERT_X(glGetError() == GL_NO_ERROR, "scene/imagecollection", "GL_NO_ERROR == glGetError()");
    GlStateScope keep(GlStateSave()
                          .attributes(GL_POINT_BIT | GL_LINE_BIT | GL_POLYGON_BIT |
                                      GL_DEPTH_BUFFER_BIT | GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT |
                                      GL_CURRENT_BIT)
                          .clientAttributes(GL_CLIENT_VERTEX_ARRAY_BIT));
    glDisable(GL_TEXTURE_GEN_S);
    glDisable(GL_TEXTURE_GEN_T);
    glDisable(GL_TEXTURE_GEN_Q);
    glDisable(GL_TEXTURE_2D);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);

    // The shader is created on the first draw from files beside the executable. If it fails to
    // bind, program stays 0: no uniform is set and the frames are drawn with the fixed pipeline.
    if (!_frameletShader) {
        const QByteArray dir = QCoreApplication::applicationDirPath().toLocal8Bit();
        _frameletShader = std::make_unique<Technique>((dir + "/shaders/framelet.vp").constData(),
                                                      (dir + "/shaders/framelet.fp").constData());
    }
    const bool bound = _frameletShader->bind();
    const GLuint program = bound ? _frameletShader->program() : 0;
    auto uniform = [program](const char* name) {
        return program ? glGetUniformLocation(program, name) : -1;
    };
    const vistrel::Vec3 viewDir = vistrel::normalized(avatar.viewDirection());
    if (program) {
        glUniform3f(uniform("viewDir"), viewDir[0], viewDir[1], viewDir[2]);
        // Every frame carries its own direction as its normal, so that all
        // are drawn in one call.
        glUniform1i(uniform("batched"), 1);
        glUniform1i(uniform("highlighted"), 0);
    }

    if (pickMode) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_DEPTH_TEST);
        glClearDepth(0);
        glClear(GL_DEPTH_BUFFER_BIT);
        glDepthFunc(GL_GREATER);
        // Ids must reach the buffer exactly.
        glDisable(GL_BLEND);
        glDisable(GL_DITHER);
        glDisable(GL_LINE_SMOOTH);
        glDisable(GL_MULTISAMPLE);
    } else {
        glEnable(GL_LINE_SMOOTH);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glDisable(GL_DEPTH_TEST);
    }

    const int frames = int(_shotOfFrame.size());
    if (_vertexBuffer && frames > 0) {
        glBindBuffer(GL_ARRAY_BUFFER, _vertexBuffer);
        glVertexPointer(3, GL_FLOAT, sizeof(FrameVertex), nullptr);
        glNormalPointer(GL_FLOAT, sizeof(FrameVertex),
                        reinterpret_cast<const void*>(offsetof(FrameVertex, dir)));
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_NORMAL_ARRAY);
        if (pickMode) {
            glLineWidth(6);
            glPolygonMode(GL_FRONT_AND_BACK, outlines ? GL_LINE : GL_FILL);
            bindPickColours(idBase);
        } else {
            glLineWidth(2);
            glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
            glColor4f(_shotColor[0], _shotColor[1], _shotColor[2], 1.f);
        }
        // The selection must follow the pointer setup, because the draw call below reads the
        // indices it writes.
        selectDrawnFrames();
        // Client-side indices: no element buffer may be bound.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        if (!_drawnIndices.empty())
            glDrawElements(GL_QUADS, GLsizei(_drawnIndices.size()), GL_UNSIGNED_INT,
                           _drawnIndices.data());

        // A highlight on an unprojectable shot has no frame (-1) and is not drawn again.
        const int frame =
            _highlighted >= 0 && _highlighted < count() ? _frameOf[size_t(_highlighted)] : -1;
        if (!pickMode && frame >= 0) {
            // The highlighted frame once more, filled and on top.
            if (program) {
                const vistrel::Vec3 d =
                    vistrel::normalized(_viewpoints[size_t(_highlighted)].viewDirection());
                glUniform1i(uniform("batched"), 0);
                glUniform3f(uniform("shotDir"), d[0], d[1], d[2]);
                glUniform1i(uniform("highlighted"), 1);
            }
            glLineWidth(6);
            glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
            // A frame's four vertices are contiguous, so the frame starts at vertex 4 * frame.
            glDrawArrays(GL_QUADS, 4 * frame, 4);
        }
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
}
