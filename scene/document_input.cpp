// Scene document: mouse, wheel and key input for the overlay and the scene.
#include "document.h"

#include "core/messagelog.h"
#include "imagecollection.h"
#include "instructions.h"
#include "settings.h"
#include "thumbnailbar.h"

#include <GL/glew.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLWidget>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace {
// The stored pointer stays this far inside the border, so that a drag that
// reached the window edge keeps producing deltas.
constexpr int dragBorder = 15;
} // namespace

// Scales the widget position by the device pixel ratio and flips y so the origin is the
// bottom-left, as GL counts. For example, ratio 2, widget (10.3, 5) and _viewHeight 800 give x 20
// and y 790. Without a view the ratio is 1.
void Document::viewPosition(const QPointF& widgetPos, int* x, int* y) const
{
    // The view's size is in device pixels; events come in widget pixels.
    const double ratio = _view ? _view->devicePixelRatioF() : 1.0;
    *x = int(std::floor(widgetPos.x() * ratio));
    *y = _viewHeight - int(std::floor(widgetPos.y() * ratio));
}

// Three places are offered the press in turn: the instructions overlay, then the bar on the
// pointer's half of the view, then the scene, which takes focus as 2.
void Document::mousePressEvent(QMouseEvent* event)
{
    int x, y;
    viewPosition(event->position(), &x, &y);
    if (_instructions->isVisible() && _instructions->mousePressed(x))
        return;
    // Because y counts from the bottom, the upper half of the window is bar 1. For example, with
    // _viewHeight 800, y 500 gives bar 1.
    const int candidate = y > _viewHeight / 2 ? 1 : 0;
    if (_bar[candidate] && _bar[candidate]->mousePressed(x, y, int(event->button()))) {
        _focus = candidate;
        return;
    }
    _focus = 2;
    // The middle button narrows the field only while held. mouseReleaseEvent clears it unless
    // Shift is down.
    if (event->button() == Qt::MiddleButton)
        _nav._zoom = true;
    // hoverPick returns at once unless no button or only the right one is held, so a left or
    // middle press keeps the highlight left by hovering.
    hoverPick(int(event->buttons()), x, y);
    // These are the base for the drag deltas that mouseMoveEvent computes.
    _lastX = x;
    _lastY = y;
    _nav.stopTransition();
}

void Document::mouseMoveEvent(QMouseEvent* event)
{
    int x, y;
    viewPosition(event->position(), &x, &y);
    if (_instructions->isVisible() && _instructions->mouseMoved(x, y))
        return;
    const int buttons = int(event->buttons());
    // Hovering means no button or the right one alone. Only then may the pointer's half choose a
    // bar. A bar that already holds focus is tried whatever the buttons.
    const bool hovering = buttons == Qt::NoButton || buttons == Qt::RightButton;
    int tried = -1;
    // A drag that began in the scene (focus 2 with a button other than the right held) tries no
    // bar. A hovering pointer exactly on the middle row also tries none.
    if (_focus == 1 || (y > _viewHeight / 2 && hovering))
        tried = 1;
    else if (_focus == 0 || (y < _viewHeight / 2 && hovering))
        tried = 0;
    // When the bar takes the move, focus and the current collection follow it. On entering the
    // bar, its collection's current shot is activated.
    if (tried >= 0 && _bar[tried] && _bar[tried]->mouseMoved(x, y, buttons)) {
        if (_focus != tried)
            _collection[tried]->activateCurrent();
        _focus = tried;
        // The bar's height is kept as a fraction of the view: 120 px of 800 gives 0.15, which
        // createBars multiplies back by the view height.
        _currCollection = tried;
        // The user may just have dragged the bar's edge.
        if (_viewHeight > 0)
            Settings::instance().barHeight[size_t(tried)] =
                float(_bar[tried]->height()) / float(_viewHeight);
        return;
    }
    // Leaving a bar for the scene resets the cursor.
    if (_focus != 2)
        emit setCursorNormal();
    _focus = 2;
    hoverPick(buttons, x, y);
    // A left or middle drag clears the highlight, so the release that ends a drag activates
    // nothing. The delta is the distance from the last stored point, for example x 300 after 290
    // gives 10.
    if (buttons & (Qt::LeftButton | Qt::MiddleButton)) {
        if (ImageCollection* c = currentCollectionPtr())
            c->setHighlighted(-1);
        // Replaces a drag no tick has consumed yet.
        _nav._dragX = float(x - _lastX);
        _nav._dragY = float(y - _lastY);
    }
    // For example, x 5 is stored as 15, and x at _viewWidth - 3 is stored as _viewWidth - 15.
    _lastX = x <= dragBorder ? dragBorder : std::min(x, _viewWidth - dragBorder);
    _lastY = y <= dragBorder ? dragBorder : std::min(y, _viewHeight - dragBorder);
}

void Document::mouseReleaseEvent(QMouseEvent* event)
{
    int x, y;
    viewPosition(event->position(), &x, &y);
    if (_instructions->isVisible() && _instructions->mouseReleased(x))
        return;
    // A focused bar takes the release. If that bar is missing, focus falls back to the scene.
    if (_focus == 0 || _focus == 1) {
        if (_bar[_focus]) {
            _bar[_focus]->mouseReleased(x, y, int(event->button()));
            return;
        }
        _focus = 2;
    }
    ImageCollection* c = currentCollectionPtr();
    if (c)
        c->setPreview(false);
    // Shift keeps the narrow field after the middle button is let go.
    if (event->button() == Qt::MiddleButton && !(event->modifiers() & Qt::ShiftModifier))
        _nav._zoom = false;
    // Only a left click that did not move (the highlight is still the one hover set) activates the
    // shot and starts the flight to it.
    if (event->button() == Qt::LeftButton && c && c->highlighted() >= 0) {
        c->activateHighlighted();
        setDestCamera(c->active());
    }
}

// In a bar each event moves one step whatever its size, and a zero delta counts as -1. In the
// scene one notch of 120 units gives 1.0, replacing any value the navigator has not yet consumed.
void Document::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y();
    if ((_focus == 0 || _focus == 1) && _bar[_focus]) {
        _bar[_focus]->shiftCurrent(delta > 0 ? 1 : -1);
        return;
    }
    _nav._wheel = float(delta) / 120.0f;
}

void Document::keyPressEvent(QKeyEvent* event)
{
    if ((_focus == 0 || _focus == 1) && _bar[_focus] && _bar[_focus]->keyDown(event->key()))
        return;
    switch (event->key()) {
    case Qt::Key_A:
    case Qt::Key_Left:
        _nav._left = 1;
        break;
    case Qt::Key_D:
    case Qt::Key_Right:
        _nav._right = 1;
        break;
    case Qt::Key_W:
    case Qt::Key_Up:
        _nav._forward = 1;
        break;
    case Qt::Key_S:
    case Qt::Key_Down:
        _nav._backward = 1;
        break;
    case Qt::Key_Shift:
        _nav._zoom = true;
        break;
    case Qt::Key_Control:
        Avatar::boost = 4.0f;
        break;
    case Qt::Key_I:
        if (!event->isAutoRepeat())
            MessageLog::write(QStringLiteral("log.txt"));
        break;
    default:
        break;
    }
}

void Document::keyReleaseEvent(QKeyEvent* event)
{
    // Auto-repeat sends release/press pairs while a key is held: they must
    // not stop the motion of a held key or fire one-shot actions.
    if (event->isAutoRepeat())
        return;
    if ((_focus == 0 || _focus == 1) && _bar[_focus] && _bar[_focus]->keyUp(event->key()))
        return;
    switch (event->key()) {
    case Qt::Key_A:
    case Qt::Key_Left:
        _nav._left = 0;
        break;
    case Qt::Key_D:
    case Qt::Key_Right:
        _nav._right = 0;
        break;
    case Qt::Key_W:
    case Qt::Key_Up:
        _nav._forward = 0;
        break;
    case Qt::Key_S:
    case Qt::Key_Down:
        _nav._backward = 0;
        break;
    case Qt::Key_Shift:
        _nav._zoom = false;
        break;
    case Qt::Key_Control:
        Avatar::boost = 1.0f;
        break;
    case Qt::Key_I:
        _nav.avatar().reset();
        break;
    case Qt::Key_Space:
        _showShots = !_showShots;
        break;
    default:
        break;
    }
}
