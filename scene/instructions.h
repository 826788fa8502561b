// The instructions overlay: a full-height picture of the controls against the
// right edge of the view (narrower views get it scaled to their width, from
// the top right corner), with a close button in its top right corner. While
// visible it owns every mouse event whose x lies over the panel.
#pragma once

#include <GL/glew.h>
#include <QObject>
#include <QString>

class Instructions : public QObject
{
    Q_OBJECT
public:
    // Reads the pictures' sizes; no GL call.
    Instructions();
    // Textures belong to the view's context: call release() with it current
    // before the context goes. The destructor makes no GL call.
    ~Instructions() override = default;

    bool isVisible() const { return _visible; }
    // Shows or hides the panel; no signal and no GL call, so it may be
    // called from input handlers: the textures are made or freed by the next
    // render(), in the view's context.
    void setVisible(bool visible);
    void resize(int width, int height);

    // Mouse positions are view pixels, y' measured from the bottom. Each
    // returns true when the event lies over the panel and is consumed.
    bool mousePressed(int x);
    bool mouseMoved(int x, int y);
    // Over the close button: hides the panel and emits
    // visibilityChanged(false).
    bool mouseReleased(int x);

    // Draws the panel when visible, first loading the pictures into
    // textures; when hidden, frees textures left from showing it. Call once
    // per frame, visible or not, with the view's context current (asserted).
    void render();
    // Deletes the textures (the view's context must be current, asserted);
    // a later render() of the visible panel loads them again.
    void release();
    // Whether the pictures are in textures now.
    bool hasTextures() const { return _panel.texture != 0; }

    // Pixel rectangles, for tests and the pointer tests above.
    struct Picture
    {
        QString path;
        GLuint texture = 0;
        int x = 0, y = 0, w = 0, h = 0;
        float imageAspect = 1;
        int imageWidth = 0, imageHeight = 0;
    };
    const Picture& panel() const { return _panel; }
    const Picture& button() const { return _button; }
    bool overButton() const { return _overButton; }

signals:
    void visibilityChanged(bool visible);

private:
    static void readSize(Picture& p);
    void load(Picture& p);
    void layout();
    static void drawQuad(const Picture& p);

    Picture _panel;
    Picture _button;
    bool _visible = false;
    bool _overButton = false;
    int _panelLeft = 0;
    int _viewWidth = 0;
    int _viewHeight = 0;
};
