// Scene document: the photo side. Bars and collections built from the
// dataset and wired together, the photo priority controller, the placeholder
// texture, the flight to a photo, and the pick pass that finds the shot
// frame under the mouse.
#include "document.h"

#include "dataset/vistrelindex.h"
#include "gl/glstate.h"
#include "gl/technique.h"
#include "imagecollection.h"
#include "models/model3d.h"
#include "multires/vcontroller.h"
#include "photos/pccontroller.h"
#include "settings.h"
#include "thumbnail.h"
#include "thumbnailbar.h"

#include <GL/glew.h>

#include <QFont>
#include <QImage>
#include <QOpenGLWidget>
#include <QPainter>
#include <algorithm>

// Only positions 0 and 1 exist. Any other value, such as a _currCollection of -1, yields null.
ThumbnailBar* Document::bar(int position) const
{
    return position == 0 || position == 1 ? _bar[position].get() : nullptr;
}

ImageCollection* Document::collection(int position) const
{
    return position == 0 || position == 1 ? _collection[position].get() : nullptr;
}

ImageCollection* Document::currentCollectionPtr() const
{
    return collection(_currCollection);
}

// Forwarded only once the photo controller exists; otherwise the value is dropped.
void Document::setRAMcapacity(int sizeMB)
{
    if (_pcController)
        _pcController->setRAMcapacity(sizeMB);
}

void Document::setGPUcapacity(int sizeMB)
{
    if (_pcController)
        _pcController->setGPUcapacity(sizeMB);
}

// Keeps a copy of the camera, or none when the optional is empty.
void Document::setViewCamera(const std::optional<TarnelCamera>& camera)
{
    if (camera)
        _viewCamera = std::make_unique<TarnelCamera>(*camera);
    else
        _viewCamera.reset();
}

void Document::resetPhotoSide()
{
    // Every photo of the old dataset leaves the chain before its collection
    // destroys its tokens.
    _pcController->reset();
}

// Runs at most once per chain, since it returns once the controller has an image controller. The
// order matters: initialize must give the controller its image controller before
// connectPhotoController can add photos, and start precedes adding them.
void Document::setUpPhotoController()
{
    // Without streaming (the render tool) photos are loaded by hand.
    if (!_streaming || !_view || _pcController->imageController())
        return;
    // Uploads run in a context of their own that shares this view's
    // textures.
    const Settings& s = Settings::instance();
    // The model chain uploads patches in a context of its own too.
    auto modelChain = std::make_unique<vor::VortanController>();
    // The model chain is bound to the view's context before the controller takes ownership of it.
    modelChain->shareContext(_view->context());
    _pcController->initialize(s.ramUsage, s.gpuUsage, _view->context(), std::move(modelChain));
    connect(_pcController.get(), &PCController::updated, this, &Document::redraw);
    connect(_pcController.get(), &PCController::loadError, this, &Document::photoLoadError);
    _pcController->start();
    // A dataset shown in an earlier context, or loaded before the view
    // existed: its photos join the new chain, the active ones forced again.
    connectPhotoController();
    // A shot is forced at high resolution only when its collection has an active one (active not
    // -1).
    if (_collection[0] && _collection[0]->active() >= 0)
        _pcController->forceVisibleHiRes_A(_collection[0]->active());
    if (_collection[1] && _collection[1]->active() >= 0)
        _pcController->forceVisibleHiRes_B(_collection[1]->active());
}

// Does nothing before the chain exists or once it already holds photos, so calling it from both
// setUpPhotoController and setupCollections adds each photo once. Collection A's photos go in
// first, so with 40 shots in A the offset given for B is 40.
void Document::connectPhotoController()
{
    PCController* pc = _pcController.get();
    // Photos join the chain once it is set up (setUpPhotoController).
    if (!pc->imageController() || pc->photoCount() > 0)
        return;
    for (int p = 0; p < 2; ++p)
        if (ImageCollection* c = _collection[p].get())
            for (int i = 0; i < c->count(); ++i)
                pc->addImagePair(c->loRes(i), c->hiRes(i));
    if (_collection[0] && _collection[1])
        pc->setOffsetB(_collection[0]->count());
    // Per bar: an emphasized thumbnail forces its low-resolution photo, the visible thumbnails set
    // priorities, and the collection's active shot forces its high-resolution photo. Each uses the
    // A or B slot by position.
    for (int p = 0; p < 2; ++p) {
        ThumbnailBar* b = _bar[p].get();
        ImageCollection* c = _collection[p].get();
        if (!b || !c)
            continue;
        connect(b, &ThumbnailBar::emphasizedChanged, pc,
                p == 0 ? &PCController::forceVisibleLoRes_A : &PCController::forceVisibleLoRes_B);
        connect(b, &ThumbnailBar::thumbnailsVisibilityChanged, pc,
                p == 0 ? &PCController::setImagesPriorities_A
                       : &PCController::setImagesPriorities_B);
        connect(c, &ImageCollection::activeChanged, pc,
                p == 0 ? &PCController::forceVisibleHiRes_A : &PCController::forceVisibleHiRes_B);
    }
}

// Both collection slots are always cleared. GL objects are released first only when _glReady says
// they were made.
void Document::deletePhotoSide()
{
    // The controller has let go of the tokens (reset or stop) by now.
    // GL objects exist only after initGL, and the context is current then
    // (loading and releaseGL make it so).
    for (auto& c : _collection) {
        if (c && _glReady)
            c->releaseGL();
        c.reset();
    }
}

// The first record naming a bar creates it and its collection at the same position. Later records
// for that bar are skipped here. Any thumbnailBar value other than 1 means position 0. For
// example, _viewHeight 800 and barHeight 0.15 give a bar 120 px high, at most 400.
void Document::createBars(const VistrelIndex& index)
{
    const Settings& s = Settings::instance();
    for (int r = 0; r < index.collectionCount(); ++r) {
        const int p = index.collection(r).thumbnailBar() == 1 ? 1 : 0;
        if (_bar[p])
            continue;
        _bar[p] = std::make_unique<ThumbnailBar>();
        ThumbnailBar* b = _bar[p].get();
        b->setViewHeight(_viewHeight);
        b->setMaxHeight(unsigned(std::max(_viewHeight / 2, 0)));
        b->setGeometry(_viewWidth, int(float(_viewHeight) * s.barHeight[size_t(p)]));
        Thumbnail::setCropResize(0.5f);
        b->setGroupingStart(0);
        // Bar 1, the upper one, is flipped.
        if (p == 1)
            b->setFlipped();
        _collection[p] = std::make_unique<ImageCollection>();
        connect(b, &ThumbnailBar::focusOutside, this, &Document::setCursorNormal);
        connect(b, &ThumbnailBar::mouseOverThumbnail, this, &Document::setCursorPreDrag);
        connect(b, &ThumbnailBar::mouseOverResize, this, &Document::setCursorVResize);
        connect(b, &ThumbnailBar::dragging, this, &Document::setCursorDrag);
        connect(b, &ThumbnailBar::draggingStopped, this, &Document::setCursorPreDrag);
    }
}

// Three passes follow: thumbnail order and keys to each bar, shots to each collection, then the
// signal wiring between bars, collections, controller and this document. Each shot id is its index
// across every record of one bar.
void Document::setupCollections(const VistrelIndex& index)
{
    _placeholderNeeded = true;

    // Several records may name one bar: their photos follow each other in
    // it, with order indices and keys moved past the earlier records'.
    for (int p = 0; p < 2; ++p) {
        if (!_bar[p])
            continue;
        Q_ASSERT_X(_collection[p], "scene/document", "_collection[barId]");
        std::vector<int> order, keys;
        int keyBase = 0;
        // Example: record one has positionOfId {1,0,2} and sems {0,2,2}, giving order 1,0,2 and
        // keys 0,2,2, so the next keyBase is 3. Record two's {1,0} and {0,1} then give order 4,3
        // and keys 3,4.
        for (int r = 0; r < index.collectionCount(); ++r) {
            const IndexCollection& c = index.collection(r);
            if ((c.thumbnailBar() == 1 ? 1 : 0) != p)
                continue;
            const int base = int(order.size());
            // Starting at keyBase means a record with no sems still moves the next keyBase up by
            // one.
            int lastKey = keyBase;
            for (int v : c.positionOfId())
                order.push_back(base + v);
            for (int k : c.sems()) {
                keys.push_back(keyBase + k);
                lastKey = std::max(lastKey, keyBase + k);
            }
            keyBase = lastKey + 1;
        }
        _bar[p]->setThumbnails(int(order.size()), order, keys);
    }

    const std::array<float, 3> up = index.upDirection();
    for (int p = 0; p < 2; ++p) {
        if (!_collection[p])
            continue;
        Q_ASSERT_X(_bar[p], "scene/document", "_bar[barId]");
        ImageCollection* coll = _collection[p].get();
        ThumbnailBar* b = _bar[p].get();
        // The scale, reliability and colour setters run once for each record that names this bar.
        for (int r = 0; r < index.collectionCount(); ++r) {
            const IndexCollection& c = index.collection(r);
            if ((c.thumbnailBar() == 1 ? 1 : 0) != p)
                continue;
            coll->setFrameletsScale(c.frameletsScale());
            coll->setProjectionReliability(c.projectionReliability());
            coll->setShotColor(c.shotColor());
            for (int k = 0; k < c.imageCount(); ++k) {
                // The shot's index in the whole bar, not inside its record.
                const int id = coll->count();
                coll->addShot(c.colormap(k), c.thumbnail(k), c.camera(k), up, c.depth(k),
                              c.isProjectable(k));
                ImageToken* lo = coll->loRes(id);
                // Connections are made only for ids the bar has a thumbnail for. The aspect change
                // is queued to the thumbnail's thread, while the texture change runs at once in
                // the emitter's thread.
                if (Thumbnail* t = b->thumbnail(id)) {
                    connect(lo, &ImageToken::aspectChanged, t, &Thumbnail::setAspect,
                            Qt::QueuedConnection);
                    connect(lo, &ImageToken::GPUchanged, t, &Thumbnail::setTex,
                            Qt::DirectConnection);
                }
            }
        }
    }

    // Each collection is linked to the other only when both bars exist.
    if (_collection[0] && _collection[1]) {
        _collection[0]->linkTo(_collection[1].get());
        _collection[1]->linkTo(_collection[0].get());
    }
    // Every photo to the controller (collection A first), the offset of B
    // and the rows of the table that reach the controller.
    connectPhotoController();

    // Bar and collection mirror each other's current and highlighted shot in both directions. A
    // new current thumbnail also starts the flight to its shot through setDestCamera.
    for (int p = 0; p < 2; ++p) {
        if (!_bar[p])
            continue;
        ThumbnailBar* b = _bar[p].get();
        ImageCollection* c = _collection[p].get();
        connect(b, &ThumbnailBar::currentChanged, c, &ImageCollection::setActive);
        connect(b, &ThumbnailBar::emphasizedChanged, c, &ImageCollection::setHighlighted);
        connect(b, &ThumbnailBar::currentChanged, this, &Document::setDestCamera);
        connect(c, &ImageCollection::currentChanged, b, &ThumbnailBar::setCurrent);
        connect(c, &ImageCollection::highlightedChanged, b, &ThumbnailBar::setEmphasized);
        connect(c, &ImageCollection::previewRequested, b, &ThumbnailBar::setEmphasizedPreview);
        connect(this, &Document::currCameraChanged, c,
                qOverload<Avatar>(&ImageCollection::setCurrent));
    }

    // The first bar that exists becomes current, or -1 when there is none. The navigator then
    // starts from the stored pose, and the signal gives every collection the avatar.
    _currCollection = _bar[0] ? 0 : (_bar[1] ? 1 : -1);
    _nav.start(Settings::instance().startPose);
    emit currCameraChanged(_nav.avatar());
}

// Draws a 256×256 black square with centred white text and uploads it, deleting any earlier
// placeholder first. The view's context must be current.
void Document::makePlaceholder()
{
    QImage image(256, 256, QImage::Format_ARGB32);
    {
        QPainter painter(&image);
        painter.setPen(Qt::black);
        painter.setBrush(Qt::black);
        painter.drawRect(0, 0, 256, 256);
        QFont font = painter.font();
        font.setPixelSize(48);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 0, 256, 256), Qt::AlignCenter, tr("Loading\nimage..."));
    }
    if (_placeholder)
        glDeleteTextures(1, &_placeholder);
    glGenTextures(1, &_placeholder);
    glBindTexture(GL_TEXTURE_2D, _placeholder);
    // GLEW leaves the function pointer null when mipmap generation is unavailable, so the filter
    // falls back to plain linear.
    const bool mipmaps = glGenerateMipmap != nullptr;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Format_ARGB32 is stored as 32-bit 0xAARRGGBB words, so on little-endian machines the bytes
    // are B, G, R, A, which is why the source format is GL_BGRA.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 256, 256, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                 image.constBits());
    if (mipmaps)
        glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The upload completes before the texture name is handed to every thumbnail.
    glFinish();
    Thumbnail::setPlaceholder(_placeholder);
}

// Shots that are not projectable are ignored, including ids that none of the shown code checks
// against the collection's size.
void Document::setDestCamera(int id)
{
    Q_ASSERT_X(_currCollection >= 0, "scene/document", "_currCollection >= 0");
    const ImageCollection* c = currentCollectionPtr();
    // A shot without a usable camera has no place to fly to.
    if (!c || !c->isProjectable(id))
        return;
    _nav.flyTo(c->viewpoint(id));
}

// The s, t and q planes are rows 0, 1 and 3 of the texture matrix (elements 0–3, 4–7 and 12–15).
// Row 2 is not needed for projective lookup. color_tex samples unit 0, where the photo is bound.
// When neither resolution is on the GPU, no texture is bound here and *photoOnGpu stays false.
void Document::renderPhotoSetup(bool* photoOnGpu)
{
    *photoOnGpu = false;
    ImageCollection* c = currentCollectionPtr();
    if (!c || !c->isProjectable(c->active()))
        return;
    const int id = c->active();
    const vistrel::Mat4 m = c->textureMatrix(id, _zNear, _zFar);
    const GLuint program = _projShader ? _projShader->program() : 0;
    if (program) {
        glUniform4f(glGetUniformLocation(program, "s"), m[0], m[1], m[2], m[3]);
        glUniform4f(glGetUniformLocation(program, "t"), m[4], m[5], m[6], m[7]);
        glUniform4f(glGetUniformLocation(program, "q"), m[12], m[13], m[14], m[15]);
        glUniform1i(glGetUniformLocation(program, "color_tex"), 0);
    }
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    ImageToken* hi = c->hiRes(id);
    ImageToken* lo = c->loRes(id);
    // The sharper photo when it is there.
    if (hi->onGpu)
        glBindTexture(GL_TEXTURE_2D, hi->texture());
    else if (lo->onGpu)
        glBindTexture(GL_TEXTURE_2D, lo->texture());
    *photoOnGpu = hi->onGpu || lo->onGpu;
}

// Draws the shot frames with their ids as colours into an offscreen buffer the size of the view,
// then reads up to a 5×5 window around (x,y). A colour is id + 1 and 0 is background: red 4 with
// green and blue 0 means shot 3. Returns -1 when shots are hidden or nothing is found.
int Document::pick(int x, int y, bool outlines)
{
    ImageCollection* c = currentCollectionPtr();
    if (!_showShots || !c || !_model || _viewWidth <= 0 || _viewHeight <= 0)
        return -1;
    const bool viewCurrent = makeViewCurrent();
    Q_UNUSED(viewCurrent);
    // Frames are prepared on the first pick after _framesNeeded is set, for every collection, not
    // only the current one.
    if (_framesNeeded) {
        for (auto& coll : _collection)
            if (coll)
                coll->prepare();
        _framesNeeded = false;
    }
    // The ids go into a framebuffer of our own: never into what the user
    // sees.
    if (!_pickFbo || _pickWidth != _viewWidth || _pickHeight != _viewHeight) {
        if (!_pickFbo)
            glGenFramebuffers(1, &_pickFbo);
        if (!_pickColour)
            glGenRenderbuffers(1, &_pickColour);
        if (!_pickDepth)
            glGenRenderbuffers(1, &_pickDepth);
        glBindRenderbuffer(GL_RENDERBUFFER, _pickColour);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, _viewWidth, _viewHeight);
        glBindRenderbuffer(GL_RENDERBUFFER, _pickDepth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, _viewWidth, _viewHeight);
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        _pickWidth = _viewWidth;
        _pickHeight = _viewHeight;
    }
    // The caller's framebuffer and viewport come back when this scope ends, including on the early
    // return for an incomplete buffer.
    GlStateScope keep(GlStateSave().framebuffer().viewport());
    glBindFramebuffer(GL_FRAMEBUFFER, _pickFbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, _pickColour);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, _pickDepth);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return -1;
    glViewport(0, 0, _viewWidth, _viewHeight);

    setupProjection();
    // Drawn from the navigator's avatar, so the ids line up with what the view shows under the
    // pointer.
    c->drawShots(_nav.avatar(), true, 0, outlines);
    glUseProgram(0);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glFlush();

    // The window is clipped to the view: x 1 gives columns 0 to 3, four pixels wide.
    const int x0 = std::max(0, x - 2), x1 = std::min(x + 2, _viewWidth - 1);
    const int y0 = std::max(0, y - 2), y1 = std::min(y + 2, _viewHeight - 1);
    int result = -1;
    if (x0 <= x1 && y0 <= y1) {
        const int w = x1 - x0 + 1, h = y1 - y0 + 1;
        std::vector<quint32> pixels(size_t(w * h), 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(x0, y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        for (quint32& p : pixels) {
            // Little-endian RGBA bytes: red is the lowest byte, alpha the top.
            const uchar* b = reinterpret_cast<const uchar*>(&p);
            p = quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16;
        }
        // The middle element wins, which is the pointer's own pixel for a full 5×5 window.
        // Otherwise the first non-zero pixel is taken, scanning rows from the bottom.
        const quint32 middle = pixels[pixels.size() / 2];
        if (middle)
            result = int(middle) - 1;
        else
            for (quint32 p : pixels)
                if (p) {
                    result = int(p) - 1;
                    break;
                }
    }
    // An id outside the collection would be a stray colour, not a shot.
    return result < c->count() ? result : -1;
}

// Works only while hovering (no button or the right alone). Outlines are tried first, then filled
// frames. A hit highlights the shot, and the right button also asks for its preview; a miss clears
// both.
void Document::hoverPick(int buttons, int x, int y)
{
    ImageCollection* c = currentCollectionPtr();
    if (!c || (buttons != Qt::NoButton && buttons != Qt::RightButton))
        return;
    int id = pick(x, y, true);
    if (id == -1)
        id = pick(x, y, false);
    if (id < 0) {
        c->setHighlighted(-1);
        c->setPreview(false);
    } else {
        c->setHighlighted(id);
        c->setPreview(buttons == Qt::RightButton);
    }
}
