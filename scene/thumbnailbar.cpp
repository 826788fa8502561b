// Thumbnail bar: input, animation, visibility and drawing.
#include "thumbnailbar.h"

#include "thumbnail.h"

#include "gl/glstate.h"

#include <GL/glew.h>
#include <QCoreApplication>
#include <algorithm>
#include <cmath>

namespace {
// The band below the inner edge that resizes the bar, in pixels.
constexpr int resizeBand = 6;
// Pointer travel (squared pixels) below which a left press stays a click.
constexpr int dragThreshold2 = 26;
} // namespace

// The shape is recomputed before any layout uses it. The connection turns each repeatKey emitted
// by the keepKeyDown loop into a keyDown call.
ThumbnailBar::ThumbnailBar()
{
    _shape.recompute();
    connect(this, &ThumbnailBar::repeatKey, this, &ThumbnailBar::keyDown);
}

ThumbnailBar::~ThumbnailBar() = default;

// Everything the old bar held is dropped before the new count is read, so nothing from an earlier
// collection survives. _weights is sized before setCurrent runs: count() is still 0 here, and
// setCurrent falls back to _weights.size() for its range.
void ThumbnailBar::setThumbnails(int count, const std::vector<int>& order,
                                 const std::vector<int>& keys)
{
    const size_t n = size_t(std::max(count, 0));
    _thumbnails.clear();
    _weights.assign(n, 0.f);
    _dragStartX.assign(n, 0.f);
    _order.resize(n);
    _keys.resize(n);
    _layout = BarLayoutResult();
    _emphasized = -1;
    _dragged = -1;
    _dragRunning = false;
    setCurrent(int(n / 2));

    // An order is used only if it is a full permutation of 0 .. n-1. For n = 3, {2, 0, 1} is used;
    // {0, 0, 1} has a duplicate, so the identity is used instead.
    bool permutation = order.size() == n;
    if (permutation) {
        std::vector<char> seen(n, 0);
        for (int v : order) {
            if (v < 0 || size_t(v) >= n || seen[size_t(v)]) {
                permutation = false;
                break;
            }
            seen[size_t(v)] = 1;
        }
    }
    for (size_t j = 0; j < n; ++j)
        _order[j] = permutation ? order[j] : int(j);
    for (size_t k = 0; k < n; ++k)
        _thumbnails.push_back(std::make_unique<Thumbnail>());
    // keys, like the thumbnails, follow the order of creation: photo i
    // shows thumbnail _order[i] and takes its key.
    for (size_t i = 0; i < n; ++i) {
        // With n = 3, order {2, 0, 1} and keys {10, 20, 30}, photo 0 shows thumbnail 2 and takes
        // key 30. That key is both stored in _keys[0] and set on thumbnail 2.
        _keys[i] = keys.size() == n ? keys[size_t(_order[i])] : int(i);
        _thumbnails[size_t(_order[i])]->setKey(_keys[i]);
    }
    // The first layout is snapped, so a new bar appears in place rather than flying in. _moving is
    // cleared because layout() filled it before the snap.
    _dirty = true;
    layout();
    for (auto& t : _thumbnails)
        t->snap();
    _moving.clear();
    _drawnStale = true;
}

Thumbnail* ThumbnailBar::thumbnail(int i) const
{
    if (i < 0 || size_t(i) >= _order.size())
        return nullptr;
    return _thumbnails[size_t(_order[size_t(i)])].get();
}

// The height is changed only when it exceeds the new maximum. It is kept at 1 pixel or more.
void ThumbnailBar::setMaxHeight(unsigned h)
{
    _shape.maxHeight = h;
    if (_shape.height > h) {
        _shape.height = std::max(h, 1u);
        _shape.recompute();
        _dirty = true;
    }
}

void ThumbnailBar::setGeometry(int width, int height)
{
    _shape.width = unsigned(std::max(width, 0));
    // hi is at least lo, so the clamp range never inverts. With min 40 and max 30, the height is
    // clamped into [40, 40].
    const int lo = int(_shape.minHeight), hi = int(std::max(_shape.maxHeight, _shape.minHeight));
    _shape.height = unsigned(std::clamp(height, lo, hi));
    _shape.recompute();
    emit heightChanged(height);
    _dirty = true;
}

void ThumbnailBar::setGroupingStart(int n)
{
    _groupingStart = n;
    _dirty = true;
}

float ThumbnailBar::barX(int x) const
{
    // Maps 0 .. width pixels to -1 .. 1. With width 800, x = 600 gives 0.5. A zero width gives 0.
    return _shape.width ? 2.f * float(x) / float(_shape.width) - 1.f : 0.f;
}

int ThumbnailBar::edgeDistance(int y) const
{
    // For the top bar, y measured from the bottom becomes a distance from the top. With
    // _viewHeight 600, y = 580 gives 20.
    return _flip < 0 ? _viewHeight - y : y;
}

float ThumbnailBar::barY(int y) const
{
    return _shape.height ? 2.f * float(edgeDistance(y)) / float(_shape.height) - 1.f : 0.f;
}

bool ThumbnailBar::inside(int x, int y) const
{
    const int d = edgeDistance(y);
    const int h = int(_shape.height);
    // With height 100, distances 94 .. 100 from the attached edge count as inside even where the
    // outline does not reach.
    if (d >= h - resizeBand && d <= h)
        return true;
    return _shape.contains(barX(x), barY(y));
}

// Only drawnThumbnails() are tested, so a pile member that is not drawn can never be picked; the
// result is a photo index.
int ThumbnailBar::thumbnailAt(int x, int y) const
{
    const float X = barX(x), Y = barY(y);
    if (X < -1 || X > 1 || Y < -1 || Y > 1)
        return -1;
    // What the picture shows there: of the thumbnails drawn over the point,
    // the nearest (render() draws with a less-than depth test, so the first
    // drawn wins a tie).
    int best = -1;
    float bestZ = 0;
    for (int i : drawnThumbnails()) {
        const BarRect& r = thumbnail(i)->geometry();
        if (std::fabs(X - r.x) > r.w / 2 || std::fabs(Y - r.y) > r.h / 2)
            continue;
        // The strict less-than keeps the earlier one in drawing order on equal z, matching GL_LESS
        // in render().
        if (best < 0 || r.z < bestZ) {
            best = i;
            bestZ = r.z;
        }
    }
    return best;
}

// Inverse of barX/barY. An out-of-range i maps the default BarRect. With g.x = 0 and width 800, x
// is 400.
void ThumbnailBar::thumbnailCentre(int i, int* x, int* y) const
{
    const Thumbnail* t = thumbnail(i);
    const BarRect g = t ? t->geometry() : BarRect();
    *x = int(std::lround((g.x + 1) / 2 * float(_shape.width)));
    const int d = int(std::lround((g.y + 1) / 2 * float(_shape.height)));
    *y = _flip < 0 ? _viewHeight - d : d;
}

void ThumbnailBar::emphasize(int i)
{
    if (i == _emphasized)
        return;
    _emphasized = i;
    emit emphasizedChanged(i);
}

// A thumbnail under the pointer takes priority over the resize band. _overResize is recomputed on
// every call, so it reflects the last hover.
void ThumbnailBar::hover(int x, int y)
{
    emphasize(thumbnailAt(x, y));
    _overResize = false;
    if (_emphasized >= 0) {
        emit mouseOverThumbnail();
        return;
    }
    const int d = edgeDistance(y), h = int(_shape.height);
    if (d >= h - resizeBand && d <= h) {
        _overResize = true;
        emit mouseOverResize();
    }
}

void ThumbnailBar::leave()
{
    emphasize(-1);
    _overResize = false;
    emit focusOutside();
    setEmphasizedPreview(false);
}

// The press point is the anchor both for the click/drag threshold and for incremental resizing in
// mouseMoved.
bool ThumbnailBar::mousePressed(int x, int y, int button)
{
    if (!inside(x, y))
        return false;
    if (button == Qt::LeftButton) {
        hover(x, y);
        setEmphasizedPreview(false);
        _pressX = x;
        _pressY = y;
    } else if (button == Qt::RightButton) {
        setEmphasizedPreview(true);
    }
    return true;
}

bool ThumbnailBar::mouseMoved(int x, int y, int buttons)
{
    // Hovering, with or without the right button held, updates emphasis. Any other button
    // combination except the left button alone is consumed and ignored.
    if (buttons == Qt::NoButton || buttons == Qt::RightButton) {
        if (!inside(x, y)) {
            leave();
            return false;
        }
        hover(x, y);
        setEmphasizedPreview(buttons == Qt::RightButton);
        return true;
    }
    if (buttons != Qt::LeftButton)
        return true;
    if (_overResize) {
        // _flip makes a move away from the attached edge grow the bar. On the bottom bar, height
        // 100 pressed at y = 100 and moved to y = 110 gives 110. The anchor then moves, so each
        // event applies only its own delta.
        const int grown = int(_shape.height) + _flip * (y - _pressY);
        setGeometry(int(_shape.width), std::max(grown, 0));
        _pressX = x;
        _pressY = y;
        return true;
    }
    // Measured from the press point, which stays put during a drag. A move of (5, 0) is 25 and
    // stays a click; (5, 1) is 26 and starts a drag.
    const int dx = x - _pressX, dy = y - _pressY;
    if (dx * dx + dy * dy < dragThreshold2)
        return true;
    if (!_dragRunning)
        startDrag();
    _dragPosX = barX(x);
    _dragPosY = barY(y);
    return true;
}

// The dragged photo is the one under the press point, not the current pointer, and may be -1. In
// that case only the signal is sent. Each photo's drawn x at drag start is recorded for
// dragScroll.
void ThumbnailBar::startDrag()
{
    _drawnStale = true;
    _dragRunning = true;
    _dragged = thumbnailAt(_pressX, _pressY);
    emphasize(_dragged);
    if (_dragged >= 0) {
        _dragStartCurrent = _current;
        _dragPosX = barX(_pressX);
        _dragPosY = barY(_pressY);
        for (int i = 0; i < count(); ++i)
            _dragStartX[size_t(i)] = thumbnail(i)->geometry().x;
    }
    emit dragging();
}

bool ThumbnailBar::mouseReleased(int x, int y, int button)
{
    if (button == Qt::LeftButton) {
        if (_dragRunning) {
            _dragRunning = false;
            _dragged = -1;
            _drawnStale = true;
            emit draggingStopped();
        } else if (!_overResize) {
            const int i = thumbnailAt(x, y);
            if (i >= 0 && setCurrent(i))
                emit currentChanged(i);
        }
    } else if (button == Qt::RightButton) {
        setEmphasizedPreview(false);
    }
    return true;
}

// Finds the photo j whose drag-start x is nearest the pointer and shifts the current photo by
// _dragged - j. For example, start current 10, dragged 12 and nearest 14 give current 8, clamped
// to the bar.
void ThumbnailBar::dragScroll()
{
    if (!_dragRunning || _dragged < 0 || count() == 0)
        return;
    int j = 0;
    float best = std::fabs(_dragStartX[0] - _dragPosX);
    for (int i = 1; i < count(); ++i) {
        const float d = std::fabs(_dragStartX[size_t(i)] - _dragPosX);
        if (d < best) {
            best = d;
            j = i;
        }
    }
    setCurrent(std::clamp(_dragStartCurrent + _dragged - j, 0, count() - 1));
}

bool ThumbnailBar::setCurrent(int ith)
{
    // The weights form a triangle around the current photo. With n = 5 and ith = 2, they are 0.6,
    // 0.8, 1, 0.8, 0.6. Asking for the same index returns false and leaves the layout clean.
    const int n = count() > 0 ? count() : int(_weights.size());
    if (ith < 0 || ith >= n || ith == _current)
        return false;
    _current = ith;
    for (int k = 0; k < n; ++k)
        _weights[size_t(k)] = 1.f - float(std::abs(k - ith)) / float(n);
    _dirty = true;
    return true;
}

void ThumbnailBar::shiftCurrent(int var)
{
    if (count() == 0)
        return;
    const int target = std::clamp(_current + var, 0, count() - 1);
    setCurrent(target);
    emphasize(target);
}

// Unlike emphasize(), this sends no signal. A negative index also ends the preview.
bool ThumbnailBar::setEmphasized(int ith)
{
    const bool changed = ith != _emphasized;
    _emphasized = ith;
    if (ith < 0)
        setEmphasizedPreview(false);
    return changed;
}

void ThumbnailBar::setEmphasizedPreview(bool status)
{
    if (status == _preview)
        return;
    _preview = status;
    emit previewChanged(status);
}

bool ThumbnailBar::keyDown(int key)
{
    int shift = 0;
    switch (key) {
    case Qt::Key_Plus:
    case Qt::Key_Up:
    case Qt::Key_Right:
        shift = _step;
        break;
    case Qt::Key_Minus:
    case Qt::Key_Left:
    case Qt::Key_Down:
        shift = -_step;
        break;
    case Qt::Key_PageUp:
        shift = 6;
        break;
    case Qt::Key_PageDown:
        shift = -6;
        break;
    // Digits 1 .. 5 set the arrow step while held; keyUp resets it to 1.
    case Qt::Key_1:
    case Qt::Key_2:
    case Qt::Key_3:
    case Qt::Key_4:
    case Qt::Key_5:
        _step = key - Qt::Key_0;
        return true;
    case Qt::Key_Home:
        setCurrent(0);
        return true;
    case Qt::Key_End:
        setCurrent(count() - 1);
        _dirty = true;
        return true;
    case Qt::Key_F5:
        setCurrent(count() / 2);
        _dirty = true;
        return true;
    default:
        return false;
    }
    shiftCurrent(shift);
    // _keyRepeat starts at -1, so the first press brings it to 0 and animates normally. From the
    // second repeat on it is above 0, and animate() snaps the current thumbnail so held keys do
    // not lag.
    ++_keyRepeat;
    _dirty = true;
    return true;
}

bool ThumbnailBar::keyUp(int key)
{
    if (key == _heldKey)
        _heldKey = 0;
    // In Qt, Key_Left .. Key_PageDown spans the four arrows and both page keys. Releasing any of
    // them ends the repeat count.
    if (key == Qt::Key_Plus || key == Qt::Key_Minus ||
        (key >= Qt::Key_Left && key <= Qt::Key_PageDown)) {
        _keyRepeat = -1;
        return true;
    }
    if (key >= Qt::Key_1 && key <= Qt::Key_5) {
        _step = 1;
        return true;
    }
    return false;
}

// A second call while a key is held returns at once. Otherwise this runs a nested event loop that
// emits repeatKey, and so calls keyDown, until keyUp clears _heldKey.
bool ThumbnailBar::keepKeyDown(int key)
{
    if (_heldKey != 0)
        return true;
    _heldKey = key;
    while (_heldKey != 0) {
        emit repeatKey(_heldKey);
        QCoreApplication::processEvents();
    }
    return true;
}

void ThumbnailBar::setUpperShape(BezierCurve* c)
{
    // A null curve is ignored. Nothing is recomputed here; updateShape() does that and marks the
    // layout dirty.
    if (c)
        _shape.upper = *c;
}

void ThumbnailBar::setLowerShape(BezierCurve* c)
{
    if (c)
        _shape.lower = *c;
}

void ThumbnailBar::updateShape()
{
    _shape.recompute();
    _dirty = true;
}

void ThumbnailBar::layout()
{
    const int n = count();
    if (n == 0) {
        _dirty = false;
        return;
    }
    std::vector<float> drawnY(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        drawnY[size_t(i)] = thumbnail(i)->geometry().y;
    // The photos' current drawn y positions go into the layout. Its return becomes _dirty, so a
    // true result makes the next animate() lay out again.
    _dirty = layoutBar(_shape, _keys, drawnY, _current, _groupingStart, _scrollLeft, _scrollRight,
                       _layout);
    for (int i = 0; i < n; ++i) {
        Thumbnail* t = thumbnail(i);
        t->setTarget(_layout.targets[size_t(i)]);
        t->setSlot(_layout.slot[size_t(i)]);
        t->setRow(_layout.row[size_t(i)]);
        t->setStackedOn(_layout.stackedOn[size_t(i)]);
    }
    collectMoving();
}

// _moving holds indices into _thumbnails (creation order), which is why animate() indexes
// _thumbnails directly. Any difference in any field, however small, counts as moving.
void ThumbnailBar::collectMoving()
{
    _moving.clear();
    for (int i = 0; i < count(); ++i) {
        const BarRect &g = _thumbnails[size_t(i)]->geometry(),
                      &t = _thumbnails[size_t(i)]->target();
        if (g.x != t.x || g.y != t.y || g.z != t.z || g.w != t.w || g.h != t.h)
            _moving.push_back(i);
    }
    _drawnStale = true;
}

std::vector<float> ThumbnailBar::visibility() const
{
    const int n = count();
    std::vector<float> v(size_t(n), 0.f);
    // All zeros until a layout has produced groups for every photo.
    if (_layout.groups.size() != size_t(n))
        return v;
    for (int i = 0; i < n; ++i) {
        const float w = _weights[size_t(i)];
        const int under = _layout.stackedOn[size_t(i)];
        if (_layout.groups[size_t(i)].leader == i || under == i) {
            v[size_t(i)] = w;
            continue;
        }
        const BarRect& a = thumbnail(i)->geometry();
        const BarRect& b = thumbnail(under)->geometry();
        const float area = a.w * a.h;
        // Overlap with the thumbnail this one is stacked on. For a 0.2 × 0.2 rect offset 0.05 in
        // x, covered is 0.15 × 0.2 = 0.03 of area 0.04, so visibility is 0.25 × the weight.
        const float covered =
            std::max(0.f, a.w - std::fabs(a.x - b.x)) * std::max(0.f, a.h - std::fabs(a.y - b.y));
        v[size_t(i)] = area > 0 ? std::clamp(w * (1 - covered / area), 0.f, 1.f) : 0.f;
    }
    return v;
}

std::vector<char> ThumbnailBar::visibleThumbnails() const
{
    // A pile fans its members out behind its leader, each a little further
    // out and up than the one before. Far from the centre a pile holds
    // hundreds of photos within a few pixels: drawing each member that
    // shows a sliver would make the bar cost grow with the collection
    // rather than with what the screen shows, so a pile shows a member
    // every few pixels of its fan.
    const int n = count();
    std::vector<char> drawn(size_t(n), 1);
    if (_layout.groups.size() != size_t(n) || n == 0)
        return drawn;
    // Half the bar's size in pixels per bar unit. With width 800, an x step of 0.005 is 2 pixels,
    // below pileStepPx.
    const float sx = float(_shape.width) / 2, sy = float(_shape.height) / 2;
    auto walk = [&](int direction) {
        int pile = -1;
        BarRect last;
        // Each walk starts at the current photo. Because pile begins at -1, the first photo
        // visited and every pile leader are always drawn.
        for (int i = std::clamp(_current, 0, n - 1); i >= 0 && i < n; i += direction) {
            const BarRect& r = thumbnail(i)->geometry();
            const int leader = _layout.groups[size_t(i)].leader;
            if (leader == i || leader != pile) {
                pile = leader;
                last = r;
                continue;
            }
            // The pile's last member always shows: it marks how far the pile
            // reaches.
            const int next = i + direction;
            const bool lastOfPile =
                next < 0 || next >= n || _layout.groups[size_t(next)].leader != leader;
            if (!lastOfPile && std::fabs(r.x - last.x) * sx < pileStepPx &&
                std::fabs(r.y - last.y) * sy < pileStepPx &&
                std::fabs(r.w - last.w) * sx < pileStepPx &&
                std::fabs(r.h - last.h) * sy < pileStepPx)
                drawn[size_t(i)] = 0;
            else
                last = r;
        }
    };
    walk(-1);
    walk(+1);
    // The dragged thumbnail is always drawn, even inside a pile.
    if (_dragged >= 0 && _dragged < n)
        drawn[size_t(_dragged)] = 1;
    return drawn;
}

bool ThumbnailBar::animate()
{
    if (_dirty)
        layout();
    bool moved = false;
    size_t still = 0;
    // _moving is compacted in place, keeping only entries whose animate() has not yet snapped.
    for (int i : _moving) {
        if (_thumbnails[size_t(i)]->animate(_animFactor)) {
            moved = true;
            _moving[still++] = i;
        }
    }
    _moving.resize(still);
    if (_keyRepeat > 0 && count() > 0)
        thumbnail(_current)->snap();
    // While dragging, the dragged thumbnail follows the pointer. It is kept in _moving so it
    // animates back to its target after release. dragScroll runs on every tick in both branches.
    if (_dragRunning && _dragged >= 0) {
        Thumbnail* t = thumbnail(_dragged);
        t->setPosition(_dragPosX, _dragPosY);
        // Back to its target once the drag ends.
        if (std::find(_moving.begin(), _moving.end(), _order[size_t(_dragged)]) == _moving.end())
            _moving.push_back(_order[size_t(_dragged)]);
        dragScroll();
        moved = true;
    } else {
        dragScroll();
        // When nothing moved, no visibility signal is sent.
        if (!moved)
            return false;
    }
    _drawnStale = true;
    emit thumbnailsVisibilityChanged(visibility());
    return true;
}

const std::vector<int>& ThumbnailBar::drawnThumbnails() const
{
    // The list is rebuilt only after something set _drawnStale. The returned reference changes on
    // the next rebuild.
    if (_drawnStale) {
        const std::vector<char> drawn = visibleThumbnails();
        _drawnList.clear();
        for (int i = 0; i < count(); ++i)
            if (drawn[size_t(i)])
                _drawnList.push_back(i);
        _drawnStale = false;
    }
    return _drawnList;
}

void ThumbnailBar::render()
{
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    // The view's top in pixels. Flipped input mapping uses the value from the last render().
    _viewHeight = viewport[1] + viewport[3];
    const float H = float(std::max(viewport[3], 1));
    const float h = float(_shape.height);

    GlStateScope keep(GlStateSave()
                          .attributes(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_COLOR_BUFFER_BIT |
                                      GL_POLYGON_BIT | GL_LINE_BIT | GL_TEXTURE_BIT |
                                      GL_DEPTH_BUFFER_BIT)
                          .viewport());
    glDisable(GL_LIGHTING);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glScalef(1, float(_flip), 1);
    // Vertices are scaled by h/H, lowered by (H - h)/H and then mirrored by _flip. With H = 600
    // and h = 100, bar y = -1 lands at -1 and y = 1 lands at -2/3, which is 100 pixels up.
    glTranslatef(0, -(H - h) / H, 0);
    glScalef(1, h / H, 1);

    if (_overResize && h > 0) {
        glDisable(GL_TEXTURE_2D);
        glColor4f(0.8f, 0.8f, 0.8f, 1);
        glLineWidth(3);
        glBegin(GL_LINES);
        glVertex3f(-1, 1, 0.9f);
        glVertex3f(1, 1, 0.9f);
        glEnd();
        glLineWidth(1);
        // The second line sits 4 pixels inside the edge. With h = 100 that is y = 0.92.
        const float inner = 1 - 2 * 4 / h;
        glBegin(GL_LINES);
        glVertex3f(-1, inner, 0.9f);
        glVertex3f(1, inner, 0.9f);
        glEnd();
    }

    glEnable(GL_TEXTURE_2D);
    for (int i : drawnThumbnails())
        thumbnail(i)->render(_shape.aspect, _flip);
    // The emphasized thumbnail is drawn again after all the others. It is null when _emphasized is
    // -1.
    if (const Thumbnail* e = thumbnail(_emphasized))
        e->renderEmphasized(_preview, _shape.aspect, _flip);
    glBindTexture(GL_TEXTURE_2D, 0);

    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
}
