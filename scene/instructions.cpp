// Instructions overlay.
#include "instructions.h"

#include "gl/glcontext.h"
#include "gl/glstate.h"

#include <QImage>
#include <QImageReader>

Instructions::Instructions()
{
    _panel.path = QStringLiteral(":/images/instructions.png");
    _button.path = QStringLiteral(":/images/button.png");
    readSize(_panel);
    readSize(_button);
}

void Instructions::readSize(Picture& p)
{
    // The layout needs only the sizes; the pixels wait for the first frame
    // that shows the panel.
    const QSize size = QImageReader(p.path).size();
    p.imageWidth = std::max(0, size.width());
    p.imageHeight = std::max(0, size.height());
    p.w = p.imageWidth;
    p.h = p.imageHeight;
    p.imageAspect = p.imageHeight > 0 ? float(p.imageWidth) / float(p.imageHeight) : 1.f;
}

void Instructions::setVisible(bool visible)
{
    if (visible == _visible)
        return;
    _visible = visible;
    if (visible)
        layout();
}

void Instructions::release()
{
    Q_ASSERT_X(glContextIsCurrent(), "scene/instructions", "a current GL context");
    for (Picture* p : {&_panel, &_button}) {
        if (p->texture)
            glDeleteTextures(1, &p->texture);
        p->texture = 0;
    }
}

void Instructions::load(Picture& p)
{
    // ARGB32 is stored as B, G, R, A bytes on the little-endian machines we
    // run on: uploaded as GL_BGRA without a conversion pass. Rows go up
    // unmirrored; the quads' texture coordinates put row 0 at the top.
    const QImage image = QImage(p.path).convertToFormat(QImage::Format_ARGB32);
    glGenTextures(1, &p.texture);
    glBindTexture(GL_TEXTURE_2D, p.texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, GL_BGRA,
                 GL_UNSIGNED_BYTE, image.constBits());
    if (glGenerateMipmap)
        glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void Instructions::resize(int width, int height)
{
    _viewWidth = width;
    _viewHeight = height;
    if (_visible)
        layout();
}

void Instructions::layout()
{
    // Full height, unless the view is too narrow for the sheet at that
    // height: then it shrinks to the view's width, hanging from the top
    // right corner, so that no part of it is cut off.
    _panel.h = _viewHeight;
    _panel.w = int(float(_panel.h) * _panel.imageAspect);
    if (_panel.w > _viewWidth && _panel.imageAspect > 0) {
        _panel.w = _viewWidth;
        _panel.h = int(float(_viewWidth) / _panel.imageAspect);
    }
    _panel.x = _viewWidth - _panel.w;
    _panel.y = _viewHeight - _panel.h;
    _panelLeft = _panel.x;

    // The button keeps its size relative to the panel.
    _button.h = _panel.imageHeight > 0
                    ? int(float(_panel.h) * float(_button.imageHeight) / float(_panel.imageHeight))
                    : 0;
    _button.w = int(float(_button.h) * _button.imageAspect);
    _button.x = _viewWidth - _button.w;
    _button.y = _viewHeight - _button.h;
}

bool Instructions::mousePressed(int x)
{
    return x >= _panelLeft;
}

bool Instructions::mouseMoved(int x, int y)
{
    _overButton = x >= _button.x && x <= _button.x + _button.w && y >= _button.y &&
                  y <= _button.y + _button.h;
    return x >= _panelLeft;
}

bool Instructions::mouseReleased(int x)
{
    if (x < _panelLeft)
        return false;
    if (_overButton) {
        setVisible(false);
        _overButton = false;
        emit visibilityChanged(false);
    }
    return true;
}

void Instructions::drawQuad(const Picture& p)
{
    glBindTexture(GL_TEXTURE_2D, p.texture);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 1);
    glVertex2i(p.x, p.y);
    glTexCoord2f(1, 1);
    glVertex2i(p.x + p.w, p.y);
    glTexCoord2f(1, 0);
    glVertex2i(p.x + p.w, p.y + p.h);
    glTexCoord2f(0, 0);
    glVertex2i(p.x, p.y + p.h);
    glEnd();
}

void Instructions::render()
{
    Q_ASSERT_X(glContextIsCurrent(), "scene/instructions", "a current GL context");
    if (!_visible) {
        if (hasTextures())
            release();
        return;
    }
    if (!hasTextures()) {
        load(_panel);
        load(_button);
    }
    if (_viewWidth <= 0 || _viewHeight <= 0)
        return;
    GlStateScope keep(GlStateSave().attributes(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_TEXTURE_BIT));
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_TEXTURE_2D);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_LIGHTING);
    glDisable(GL_CULL_FACE);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glTranslatef(-1, -1, 0);
    glScalef(2.0f / float(_viewWidth), 2.0f / float(_viewHeight), 1);

    glColor4f(1, 1, 1, 1);
    drawQuad(_panel);
    // The close button turns red under the pointer.
    const float c = _overButton ? 0.f : 1.f;
    glColor4f(1, c, c, 1);
    drawQuad(_button);
    glBindTexture(GL_TEXTURE_2D, 0);

    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
}
