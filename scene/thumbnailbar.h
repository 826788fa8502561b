// A strip of thumbnails across the full width of the 3D view, along the
// bottom edge or (flipped) hanging from the top edge. A lens, not a scroll
// list: the current photo sits large in the middle and far photos are piled
// (barlayout.h). Not a widget: the scene document hands it mouse and key
// events (positions in view pixels, y measured from the bottom), asks it to
// draw itself over the scene and advances it once per 60 Hz tick. GUI thread
// only.
#pragma once

#include "barlayout.h"

#include <QObject>
#include <memory>
#include <vector>

class Thumbnail;

class ThumbnailBar : public QObject
{
    Q_OBJECT
public:
    ThumbnailBar();
    ~ThumbnailBar() override;

    // Rebuilds the bar for count photos (negative counts as 0): thumbnails
    // with the placeholder texture, count / 2 current. order maps photo
    // index -> thumbnail index (creation order) and keys are the grouping
    // keys in creation order; either is ignored (identity; the photo index
    // as key) unless it has count entries. An order that is not a
    // permutation is ignored too.
    void setThumbnails(int count, const std::vector<int>& order, const std::vector<int>& keys);
    int count() const { return int(_thumbnails.size()); }
    // The thumbnail of photo index i; null out of range.
    Thumbnail* thumbnail(int i) const;

    void setMaxHeight(unsigned h);
    // Width and height in view pixels; the height is clamped to the shape's
    // range; heightChanged reports the height asked for.
    void setGeometry(int width, int height);
    int height() const { return int(_shape.height); }
    int width() const { return int(_shape.width); }
    void setFlipped() { _flip = -1; }
    bool flipped() const { return _flip < 0; }
    void setGroupingStart(int n);

    // Input; true when the bar consumed the event. y is measured from the
    // bottom of the view; viewHeight is the view's height in pixels (the top
    // bar hangs from it).
    bool mousePressed(int x, int y, int button);
    bool mouseMoved(int x, int y, int buttons);
    bool mouseReleased(int x, int y, int button);
    void setViewHeight(int h) { _viewHeight = h; }

    // Draws the bar over the scene; needs the view's context current and
    // the depth buffer cleared.
    void render();
    // One tick; true while anything moves.
    bool animate();

    // State, for the document and tests.
    int current() const { return _current; }
    int emphasized() const { return _emphasized; }
    bool preview() const { return _preview; }
    int step() const { return _step; }
    bool dirty() const { return _dirty; }
    bool overResize() const { return _overResize; }
    bool isDragging() const { return _dragRunning; }
    float weight(int i) const { return _weights.at(size_t(i)); }
    const BarShape& shape() const { return _shape; }
    const BarLayoutResult& layoutResult() const { return _layout; }
    // Window pixel position (y from the bottom) of photo i's drawn centre.
    void thumbnailCentre(int i, int* x, int* y) const;
    // Photo index under (x, y) (view pixels, y from the bottom), or -1.
    int thumbnailAt(int x, int y) const;
    // Whether (x, y) lies inside the bar (outline or resize band).
    bool inside(int x, int y) const;
    // The visibility values of the last animate() that moved.
    std::vector<float> visibility() const;
    // Per photo: whether render() draws its thumbnail. A pile draws its
    // leader, its last member and the members between that stick out at
    // least pileStepPx beyond the last one drawn in front of them: a far
    // pile of hundreds is summarised by a few, and the bar's cost follows
    // what the screen shows rather than the collection.
    std::vector<char> visibleThumbnails() const;
    static constexpr float pileStepPx = 4.f;
    // The photos render() draws, in drawing order (visibleThumbnails() as a
    // list, kept until something moves).
    const std::vector<int>& drawnThumbnails() const;

signals:
    void repeatKey(int key);
    void heightChanged(int height);
    void currentChanged(int ith);
    void emphasizedChanged(int ith);
    void previewChanged(bool enable);
    void thumbnailsVisibilityChanged(std::vector<float> visibility);
    void dragging();
    void draggingStopped();
    void focusOutside();
    void mouseOverResize();
    void mouseOverThumbnail();

public slots:
    bool setCurrent(int ith);
    void shiftCurrent(int var);
    bool setEmphasized(int ith);
    void setEmphasizedPreview(bool status);
    bool keyDown(int key);
    bool keepKeyDown(int key);
    bool keyUp(int key);
    void setUpperShape(BezierCurve* c);
    void setLowerShape(BezierCurve* c);
    void updateShape();

private:
    // Bar coordinates of a view position.
    float barX(int x) const;
    float barY(int y) const;
    // Distance in pixels from the edge the bar is attached to.
    int edgeDistance(int y) const;
    void hover(int x, int y);
    void leave();
    void emphasize(int i);
    void startDrag();
    void dragScroll();
    void layout();
    // Thumbnails away from their targets, from the layout's targets.
    void collectMoving();

    BarShape _shape;
    std::vector<std::unique_ptr<Thumbnail>> _thumbnails;
    std::vector<int> _order;
    std::vector<int> _keys; // by photo index
    BarLayoutResult _layout;
    std::vector<float> _weights;
    // Photo indices still animating: a settled bar's tick costs nothing per
    // photo.
    std::vector<int> _moving;
    // drawnThumbnails(), rebuilt when _drawnStale.
    mutable std::vector<int> _drawnList;
    mutable bool _drawnStale = true;
    int _current = 0;
    float _animFactor = 0.05f;
    int _emphasized = -1;
    bool _preview = false;
    int _keyRepeat = -1;
    int _step = 1;
    int _dragged = -1;
    bool _dragRunning = false;
    int _dragStartCurrent = 0;
    float _dragPosX = 0, _dragPosY = 0;
    std::vector<float> _dragStartX;
    int _pressX = 0, _pressY = 0;
    bool _overResize = false;
    int _flip = 1;
    int _groupingStart = 0;
    float _scrollLeft = 0, _scrollRight = 0;
    bool _dirty = true;
    int _heldKey = 0;
    int _viewHeight = 0;
};
