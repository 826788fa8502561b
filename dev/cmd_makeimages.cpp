// vistrel-dev make-images: draws the pictures compiled into the viewer
// (splash, instructions sheet, close button, icon) with QPainter and writes them as
// PNG files. The viewer loads them from ":/images/"; resources/images holds
// the committed output. Fonts are DejaVu (fonts-dejavu-core), sized in
// pixels so that the result does not depend on a screen.
#include "tool/command.h"

#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Colours shared by the instructions sheet and the mouse drawing: panelText for body text and
// outlines, panelMuted for the subtitle, the "or" words and an unlit wheel.
const QColor panelText(232, 236, 242);
const QColor panelMuted(160, 172, 188);
const QColor accentAmber(255, 199, 64); // shot frames of the bottom bar's collection
const QColor accentBlue(90, 191, 255);  // shot frames of the top bar's collection

// Sizes are in pixels, not points, so the result does not depend on a screen's DPI. With hinting
// off, glyph outlines are not snapped to the pixel grid. If the family is not installed, Qt
// substitutes another font and the pictures change.
QFont font(int pixels, bool bold = false, const char* family = "DejaVu Sans")
{
    QFont f(QString::fromLatin1(family));
    f.setPixelSize(pixels);
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

// Every picture starts fully transparent, so anything outside the drawn shapes (the rounded
// corners, for example) stays transparent in the PNG.
QImage blank(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

// ---- splash ----

// A photo frame in perspective: the viewer's picture of a registered shot.
void drawFrame(QPainter& p, QPointF centre, double w, double h, double skew, const QColor& c)
{
    // Corners: a is top-left, b top-right, d bottom-left and e bottom-right. Skew moves only the
    // left corners towards the vertical centre. For example, h = 64 and skew = 10 give a left edge
    // 44 px tall against a right edge of 64 px, so the left side looks farther away. A negative
    // skew makes the left edge longer instead.
    const QPointF a = centre + QPointF(-w / 2, -h / 2 + skew), b = centre + QPointF(w / 2, -h / 2),
                  d = centre + QPointF(-w / 2, h / 2 - skew), e = centre + QPointF(w / 2, h / 2);
    QPolygonF quad;
    // The order a, b, e, d walks round the outline, so the polygon does not cross itself.
    quad << a << b << e << d;
    QColor fill = c;
    // The fill is mostly transparent, so the mesh and the rays show through the frame.
    fill.setAlpha(45);
    p.setBrush(fill);
    p.setPen(QPen(c, 2.5));
    p.drawPolygon(quad);
}

QImage splash()
{
    const int w = 800, h = 630;
    QImage img = blank(w, h);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    QPainterPath card;
    // The rectangle is inset by half a pixel so the final 1.5 px border sits inside the image. The
    // clip keeps the background, mesh and text inside the rounded card, so the corners stay
    // transparent.
    card.addRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 28, 28);
    p.setClipPath(card);
    // The stops at 0.55 and 0.56 almost coincide, which gives a hard change from sky to ground
    // near y = 0.555 * 630 ≈ 350, the same height as horizon below.
    QLinearGradient sky(0, 0, 0, h);
    sky.setColorAt(0, QColor(22, 44, 86));
    sky.setColorAt(0.55, QColor(58, 104, 160));
    sky.setColorAt(0.56, QColor(44, 62, 52));
    sky.setColorAt(1, QColor(16, 22, 20));
    p.fillPath(card, sky);
    // The glow is centred on the horizon with a radius of 440 px and fades to alpha 0, so its edge
    // does not show.
    QRadialGradient glow(QPointF(w * 0.5, h * 0.55), w * 0.55);
    glow.setColorAt(0, QColor(255, 226, 160, 90));
    glow.setColorAt(1, QColor(255, 226, 160, 0));
    p.fillRect(0, 0, w, h, glow);

    // A wire-frame hill: the model, as a mesh seen at an angle.
    const double horizon = h * 0.555;
    // The ground is a perspective projection: x and y are divided by depth, which runs from 1 (v =
    // 0) to 6 (v = 1). Worked point: at u = 0, v = 0.45, depth is 3.25 and hill ≈ 89.85, so y ≈
    // 350 + 280.35 * 1.1 / 3.25 − 89.85 / 3.25 * 1.6 ≈ 400. Near points (v = 0) project below the
    // image bottom and beyond its sides; the card clip cuts them off.
    auto ground = [&](double u, double v) {
        // u across (-1 .. 1), v into the distance (0 near .. 1 far).
        const double depth = 1 + 5 * v;
        const double x = w / 2 + u * w * 0.9 / depth;
        const double hill = 90 * std::exp(-(u * u * 2.2 + (v - 0.45) * (v - 0.45) * 9)) +
                            18 * std::sin(u * 5 + v * 7);
        const double y = horizon + (h - horizon) * 1.1 / depth - hill / depth * 1.6;
        return QPointF(x, y);
    };
    p.setPen(QPen(QColor(150, 220, 170, 110), 1.2));
    // The grid has nu + 1 = 25 lines across and nv + 1 = 15 into the distance. u is sampled from
    // −1.6 to 1.6, wider than the −1 .. 1 range, so the mesh reaches past the picture's sides.
    const int nu = 24, nv = 14;
    // Lines of constant v run across the picture. The next loop draws lines of constant u,
    // receding from the viewer. Both loops use the same sample points, so the lines meet at the
    // grid's nodes.
    for (int j = 0; j <= nv; ++j) {
        QPolygonF line;
        for (int i = 0; i <= nu; ++i)
            line << ground(-1.6 + 3.2 * i / nu, double(j) / nv);
        p.drawPolyline(line);
    }
    for (int i = 0; i <= nu; ++i) {
        QPolygonF line;
        for (int j = 0; j <= nv; ++j)
            line << ground(-1.6 + 3.2 * i / nu, double(j) / nv);
        p.drawPolyline(line);
    }

    // Photo frames around it, with rays to the spot each one shows.
    struct F
    {
        // x, y: the frame's centre in pixels. fw, fh: its size. skew: passed to drawFrame. tu, tv:
        // the ground coordinates where its two rays meet.
        double x, y, fw, fh, skew, tu, tv;
        QColor c;
    };
    // Lower, larger frames point at nearer ground (smaller tv). Frames on the left have a positive
    // skew and those on the right a negative one, so the outer edge of each is the shorter.
    const F frames[] = {{130, 395, 86, 64, 10, -0.55, 0.35, accentAmber},
                        {670, 385, 92, 68, -10, 0.5, 0.3, accentAmber},
                        {255, 300, 60, 45, 6, -0.25, 0.6, accentBlue},
                        {560, 292, 64, 48, -6, 0.3, 0.65, accentBlue},
                        {405, 268, 52, 39, 0, 0.02, 0.75, accentAmber}};
    for (const F& f : frames) {
        QColor ray = f.c;
        ray.setAlpha(70);
        p.setPen(QPen(ray, 1.2, Qt::DashLine));
        const QPointF t = ground(f.tu, f.tv);
        // The rays run from the frame's two bottom corners and are drawn before the frame, so the
        // frame's fill covers their ends.
        p.drawLine(QPointF(f.x - f.fw / 2, f.y + f.fh / 2), t);
        p.drawLine(QPointF(f.x + f.fw / 2, f.y + f.fh / 2), t);
        drawFrame(p, QPointF(f.x, f.y), f.fw, f.fh, f.skew, f.c);
    }

    // The name.
    const QFont title = font(118, true);
    p.setFont(title);
    const QRectF titleBox(0, 48, w, 150);
    // A translucent black copy offset by (3, 4) is drawn first, as a shadow under the title.
    p.setPen(QColor(0, 0, 0, 110));
    p.drawText(titleBox.translated(3, 4), Qt::AlignHCenter | Qt::AlignVCenter,
               QStringLiteral("Vistrel"));
    // The gradient runs from y = 78 to y = 178, white at the top shading to amber. QPainter fills
    // text with the pen's brush, so the gradient goes on the pen.
    QLinearGradient ink(0, titleBox.top() + 30, 0, titleBox.bottom() - 20);
    ink.setColorAt(0, QColor(255, 255, 255));
    ink.setColorAt(1, QColor(255, 214, 120));
    p.setPen(QPen(QBrush(ink), 1));
    p.drawText(titleBox, Qt::AlignHCenter | Qt::AlignVCenter, QStringLiteral("Vistrel"));
    p.setFont(font(24));
    p.setPen(QColor(225, 235, 248));
    p.drawText(QRectF(0, 192, w, 40), Qt::AlignHCenter | Qt::AlignVCenter,
               QStringLiteral("3D models with registered photographs"));

    p.setFont(font(15));
    p.setPen(QColor(200, 210, 200, 210));
    p.drawText(QRectF(0, h - 56, w, 30), Qt::AlignHCenter | Qt::AlignVCenter,
               QStringLiteral("Fly around the model \u00b7 browse the photos \u00b7 see them "
                              "projected where they were taken"));
    // The clip is turned off before the border is stroked. A stroke is centred on the path, so
    // with the clip on, the outer half of the border would be cut away.
    p.setClipping(false);
    p.setPen(QPen(QColor(255, 255, 255, 60), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(card);
    return img;
}

// ---- instructions ----

enum class Mouse
{
    // None together with an empty key list still draws a mouse, with no button lit (see
    // layoutColumn).
    None,
    Left,
    Right,
    Middle,
    Wheel
};

// Only r's top, height and horizontal centre are used. The body is 0.66 × r's height wide and
// centred in r; with r 39 px high, the body is about 25.7 px wide.
void drawMouse(QPainter& p, QRectF r, Mouse which)
{
    // A mouse seen from above; the button in use is lit.
    const QRectF body(r.center().x() - r.height() * 0.33, r.top(), r.height() * 0.66, r.height());
    QPainterPath shell;
    // A corner radius of 0.48 of the width makes the ends almost fully round.
    shell.addRoundedRect(body, body.width() * 0.48, body.width() * 0.48);
    p.setPen(QPen(panelText, 1.6));
    p.setBrush(QColor(255, 255, 255, 18));
    p.drawPath(shell);
    // The buttons take the top 42 % of the body; the line at split divides them from the palm.
    const double split = body.top() + body.height() * 0.42;
    const QRectF left(body.left(), body.top(), body.width() / 2, split - body.top());
    const QRectF right(body.center().x(), body.top(), body.width() / 2, split - body.top());
    if (which == Mouse::Left || which == Mouse::Right) {
        QPainterPath lit;
        lit.addRect(which == Mouse::Left ? left : right);
        // The lit rectangle is clipped to the shell, so its outer top corner follows the rounded
        // outline. save() and restore() keep that clip from reaching the strokes that follow.
        p.save();
        p.setClipPath(shell);
        p.fillPath(lit, accentAmber);
        p.restore();
    }
    // The divider lines are drawn after the amber fill, so they stay visible over it.
    p.setPen(QPen(panelText, 1.4));
    p.drawLine(QPointF(body.left(), split), QPointF(body.right(), split));
    p.drawLine(QPointF(body.center().x(), body.top()), QPointF(body.center().x(), split));
    const QRectF wheel(body.center().x() - 3.5, body.top() + body.height() * 0.12, 7,
                       body.height() * 0.2);
    // Middle and Wheel both light the wheel; only Wheel adds the arrows.
    p.setBrush(which == Mouse::Middle || which == Mouse::Wheel ? accentAmber : panelMuted);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(wheel, 3.5, 3.5);
    if (which == Mouse::Wheel) {
        // Up and down arrows beside the wheel.
        p.setPen(QPen(accentAmber, 2, Qt::SolidLine, Qt::RoundCap));
        // A single vertical shaft from y0 to y1, with an arrowhead at each end made of two 4 px
        // strokes.
        const double x = body.right() + 8, y0 = body.top() + 1,
                     y1 = body.top() + body.height() * 0.55;
        p.drawLine(QPointF(x, y0), QPointF(x, y1));
        p.drawLine(QPointF(x - 4, y0 + 5), QPointF(x, y0));
        p.drawLine(QPointF(x + 4, y0 + 5), QPointF(x, y0));
        p.drawLine(QPointF(x - 4, y1 - 5), QPointF(x, y1));
        p.drawLine(QPointF(x + 4, y1 - 5), QPointF(x, y1));
    }
}

// A key cap; returns its width.
double drawKey(QPainter& p, QPointF topLeft, const QString& label, double height, bool paint)
{
    // The label font is half the key's height. The width is at least the height, so a one-letter
    // key is square (33 × 33 at body 22). Longer labels get 0.3 × height of padding on each side.
    // With paint false, only the width is measured, and it is the same width the painting pass
    // uses.
    const QFont f = font(int(height * 0.5), true);
    const double w = std::max(height, QFontMetricsF(f).horizontalAdvance(label) + height * 0.6);
    if (paint) {
        const QRectF r(topLeft, QSizeF(w, height));
        p.setPen(QPen(QColor(255, 255, 255, 150), 1.3));
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, QColor(92, 102, 120));
        g.setColorAt(1, QColor(58, 66, 80));
        p.setBrush(g);
        // The rectangle is shrunk by half a pixel so its outline stays within r.
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        p.setFont(f);
        p.setPen(QColor(250, 250, 252));
        p.drawText(r, Qt::AlignCenter, label);
    }
    return w;
}

// One line of the sheet: what to press (keys and/or a mouse button) and what
// it does.
struct Item
{
    QStringList keys; // drawn as key caps; "or" and "+" are drawn as words
    // mouseFirst true draws the mouse before any keys. Otherwise the mouse comes after the keys,
    // with the word "or" between them when there are keys.
    Mouse mouse = Mouse::None;
    bool mouseFirst = false;
    QString text;
};

struct Section
{
    QString title;
    QString intro;
    std::vector<Item> items;
};

// The sheet's two columns: what moves the viewer, then what browses photos.
std::vector<Section> sheetColumn(int column)
{
    const QString up = QStringLiteral("\u2191"), down = QStringLiteral("\u2193"),
                  left = QStringLiteral("\u2190"), right = QStringLiteral("\u2192");
    const QString orWord = QStringLiteral("or");
    std::vector<Section> s;
    if (column == 0) {
        s.push_back(
            {QStringLiteral("Look and move"),
             QString(),
             {{{}, Mouse::Left, true, QStringLiteral("Drag to look around.")},
              {{QStringLiteral("W"), QStringLiteral("A"), QStringLiteral("S"), QStringLiteral("D")},
               Mouse::None,
               false,
               QStringLiteral("Move; hold to go on.")},
              {{up, left, down, right},
               Mouse::None,
               false,
               QStringLiteral("The same with the arrows.")},
              {{}, Mouse::Wheel, true, QStringLiteral("Rise or sink.")},
              {{QStringLiteral("Ctrl")},
               Mouse::None,
               false,
               QStringLiteral("Hold: four times faster.")},
              {{QStringLiteral("Shift")}, Mouse::Middle, false, QStringLiteral("Hold to zoom in.")},
              {{QStringLiteral("I")},
               Mouse::None,
               false,
               QStringLiteral("Write log.txt; go home.")}}});
        s.push_back({QStringLiteral("Photographs"),
                     QString(),
                     {{{QStringLiteral("Space")},
                       Mouse::None,
                       false,
                       QStringLiteral("Show or hide photo frames.")},
                      {{}, Mouse::None, true, QStringLiteral("Point at a frame: highlight.")},
                      {{}, Mouse::Left, true, QStringLiteral("Click a frame to fly there.")},
                      {{}, Mouse::Right, true, QStringLiteral("Hold on a frame: preview.")}}});
        return s;
    }
    s.push_back({QStringLiteral("Thumbnail bars"),
                 QString(),
                 {{{},
                   Mouse::Left,
                   true,
                   QStringLiteral("Click: fly there. Drag: scroll, or resize at the inner edge.")},
                  {{}, Mouse::Wheel, true, QStringLiteral("Next or previous photo.")},
                  {{}, Mouse::Right, true, QStringLiteral("Hold on a photo: enlarge.")},
                  {{left, right}, Mouse::None, false, QStringLiteral("Browse the bar.")},
                  {{QStringLiteral("PgUp"), QStringLiteral("PgDn")},
                   Mouse::None,
                   false,
                   QStringLiteral("Six photos at a time.")},
                  {{QStringLiteral("Home"), QStringLiteral("End"), QStringLiteral("F5")},
                   Mouse::None,
                   false,
                   QStringLiteral("First, last, middle.")}}});
    s.push_back({QStringLiteral("Window"),
                 QString(),
                 {{{QStringLiteral("F1"), orWord, QStringLiteral("Ctrl+H")},
                   Mouse::None,
                   false,
                   QStringLiteral("Show or hide this sheet.")},
                  {{QStringLiteral("Ctrl+O")},
                   Mouse::None,
                   false,
                   QStringLiteral("Open (Ctrl+N: network).")},
                  {{QStringLiteral("Ctrl+F")}, Mouse::None, false, QStringLiteral("Full screen.")},
                  {{QStringLiteral("Esc")}, Mouse::None, false, QStringLiteral("Quit.")}}});
    return s;
}

// The rectangle text takes when wrapped into box with the painter's font.
// Measured with font metrics rather than the painter, whose measurements
// depend on its current pen.
QRectF wrapped(const QPainter& p, const QRectF& box, int flags, const QString& text)
{
    return QFontMetricsF(p.font()).boundingRect(box, flags, text);
}

// Lays out (and, with paint, draws) one column of sections in the horizontal
// band [left, right) from y down; returns the y below it.
double layoutColumn(QPainter& p, const std::vector<Section>& sections, double left, double right,
                    double y, int body, bool paint)
{
    // At body 22: the text starts at least 180.4 px from left so that item texts line up, unless
    // the keys are wider; the gap after the keys is 11 px; key caps are 33 px high.
    const double keyColumn = body * 8.2, gap = body * 0.5;
    const double keyH = body * 1.5;
    for (const Section& sec : sections) {
        if (paint) {
            p.setPen(QPen(QColor(255, 255, 255, 40), 1));
            p.drawLine(QPointF(left, y), QPointF(right, y));
        }
        // Each section has a separator line, 0.4 × body of space, then a bold title 27 px high
        // (int(27.5)), with 1.7 × body taken before the first item.
        y += body * 0.4;
        p.setFont(font(int(body * 1.25), true));
        if (paint) {
            p.setPen(accentAmber);
            p.drawText(QRectF(left, y, right - left, body * 2), Qt::AlignLeft, sec.title);
        }
        y += body * 1.7;
        for (const Item& it : sec.items) {
            // Left column: mouse and/or keys.
            double x = left;
            auto mouse = [&]() {
                if (paint)
                    drawMouse(p, QRectF(x, y - 3, keyH, keyH + 6), it.mouse);
                // The advance (34.75 px at body 22) is a little less than the drawing's right
                // edge, so the next element starts close beside the mouse.
                x += keyH * 0.75 + 10;
            };
            // An item with no keys always gets a mouse, even with Mouse::None. "Point at a frame:
            // highlight." uses this to draw a mouse with nothing lit.
            const bool hasMouse = it.mouse != Mouse::None || (it.keys.isEmpty());
            if (hasMouse && it.mouseFirst)
                mouse();
            for (int k = 0; k < it.keys.size(); ++k) {
                const QString& key = it.keys[k];
                if (key == QLatin1String("or")) {
                    p.setFont(font(body - 4));
                    if (paint) {
                        p.setPen(panelMuted);
                        p.drawText(QRectF(x, y, body * 1.3, keyH), Qt::AlignCenter, key);
                    }
                    x += body * 1.3;
                    continue;
                }
                x += drawKey(p, QPointF(x, y), key, keyH, paint) + 5;
            }
            // Example, Shift with Middle: first the Shift cap plus 5 px, then "or" taking 28.6 px,
            // then the mouse with its wheel lit.
            if (hasMouse && !it.mouseFirst) {
                if (!it.keys.isEmpty()) {
                    p.setFont(font(body - 4));
                    if (paint) {
                        p.setPen(panelMuted);
                        p.drawText(QRectF(x, y, body * 1.3, keyH), Qt::AlignCenter,
                                   QStringLiteral("or"));
                    }
                    x += body * 1.3;
                }
                mouse();
            }
            const double textLeft = std::max(left + keyColumn, x + gap);
            p.setFont(font(body));
            // The offset (33 − 26.4) / 2 = 3.3 px centres a text line of about 1.2 × body on the
            // key row. The height of 400 is only a generous bound for wrapping.
            const QRectF box(textLeft, y + (keyH - body * 1.2) / 2, right - textLeft, 400);
            const QRectF used = wrapped(p, box, Qt::TextWordWrap, it.text);
            if (paint) {
                p.setPen(panelText);
                p.drawText(box, Qt::TextWordWrap, it.text);
            }
            // When the wrapped text is no taller than keyH − 3.3, the row advances keyH + 0.35 ×
            // body = 40.7 px. Longer text that wraps makes the row taller.
            y += std::max(keyH, used.height() + (keyH - body * 1.2) / 2) + body * 0.35;
        }
        y += body * 0.3;
    }
    return y;
}

// Lays out (and, with paint, draws) the whole sheet, width pixels wide;
// returns the height used.
double layoutSheet(QPainter& p, int width, int body, bool paint)
{
    // At width 1060 and body 22, each column is (1060 − 52.8 − 35.2) / 2 = 486 px wide. The title
    // box leaves 3 × body free on the right for the close button.
    const double margin = body * 1.2, columnGap = body * 1.6;
    const double columnWidth = (width - 2 * margin - columnGap) / 2;
    double y = body * 0.8;
    p.setFont(font(body * 2, true));
    if (paint) {
        p.setPen(panelText);
        p.drawText(QRectF(margin, y, width - 2 * margin - body * 3, body * 2.5), Qt::AlignLeft,
                   QStringLiteral("Controls"));
    }
    // The subtitle sits beside the title, clear of the close button.
    const double titleWidth =
        QFontMetricsF(font(body * 2, true)).horizontalAdvance(QStringLiteral("Controls"));
    p.setFont(font(body));
    if (paint) {
        p.setPen(panelMuted);
        p.drawText(QRectF(margin + titleWidth + body, y + body * 0.85,
                          width - 2 * margin - titleWidth - body * 4, body * 1.5),
                   Qt::AlignLeft,
                   QStringLiteral("Vistrel: a 3D model and the photographs taken of it"));
    }
    // Both columns start at the same y. The sheet's height is that of the deeper column.
    y += body * 2.5;
    double bottom = y;
    for (int c = 0; c < 2; ++c) {
        const double left = margin + c * (columnWidth + columnGap);
        bottom = std::max(
            bottom, layoutColumn(p, sheetColumn(c), left, left + columnWidth, y, body, paint));
    }
    return bottom;
}

QImage instructions()
{
    // The panel always fills the view's height, so the text's size on screen
    // is body * view height / picture height. Two columns of short lines keep
    // the picture low: at the default 600 x 400 window the body text is about
    // 11 pixels high on screen.
    const int w = 1060, body = 22;
    // First pass: a painter on a 1 × 1 image measures the sheet without drawing. The block ends
    // that painter before the real image is made. The height adds 0.6 × body of bottom margin,
    // rounded up.
    QImage probe = blank(1, 1);
    int h = 0;
    {
        QPainter measure(&probe);
        h = int(std::ceil(layoutSheet(measure, w, body, false) + body * 0.6));
    }
    QImage img = blank(w, h);
    // Read by the viewer's tests to check the text stays legible.
    img.setText(QStringLiteral("BodyTextPx"), QString::number(body));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // The panel stands against the right edge of the view: rounded on its
    // left side only, slightly see-through.
    QPainterPath panel;
    // The rectangle is 40 px wider than the image, so its right-hand corners and right border fall
    // outside and are cut off.
    panel.addRoundedRect(QRectF(0, 0, w + 40, h), 22, 22);
    QLinearGradient bg(0, 0, w, h);
    bg.setColorAt(0, QColor(24, 32, 46, 240));
    bg.setColorAt(1, QColor(14, 18, 26, 240));
    p.fillPath(panel, bg);
    p.setPen(QPen(QColor(255, 255, 255, 50), 1.5));
    p.drawPath(panel);
    // The sheet is painted over the background, with the same layout as the measuring pass.
    layoutSheet(p, w, body, true);
    return img;
}

// ---- application icon ----

// The program's icon for desktops and the window: a hill under a sky with
// two registered photo frames hovering over it.
QImage appIcon()
{
    const int s = 256;
    QImage img = blank(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // The card is inset by 8 px. The sky stops at 0.6 and 0.61 put a hard horizon near y = 8 + 0.6
    // × 240 = 152.
    card.addRoundedRect(QRectF(8, 8, s - 16, s - 16), 44, 44);
    QLinearGradient sky(0, 8, 0, s - 8);
    sky.setColorAt(0, QColor(22, 44, 86));
    sky.setColorAt(0.6, QColor(58, 104, 160));
    sky.setColorAt(0.61, QColor(44, 62, 52));
    sky.setColorAt(1, QColor(16, 22, 20));
    p.fillPath(card, sky);
    // The clip is set after the card is filled, so it only limits the hill and the frames drawn
    // next.
    p.setClipPath(card);
    QPainterPath hill;
    // The hill's bottom and sides run along the card's edges; the clip trims their stroke there.
    hill.moveTo(8, 200);
    hill.cubicTo(70, 120, 120, 110, 150, 150);
    hill.cubicTo(175, 180, 210, 150, 248, 170);
    hill.lineTo(248, 248);
    hill.lineTo(8, 248);
    hill.closeSubpath();
    p.fillPath(hill, QColor(70, 120, 84));
    p.setPen(QPen(QColor(150, 220, 170, 150), 3));
    p.setBrush(Qt::NoBrush);
    p.drawPath(hill);
    drawFrame(p, QPointF(92, 92), 84, 62, 10, accentAmber);
    drawFrame(p, QPointF(178, 70), 62, 46, -8, accentBlue);
    // As in the splash, clipping is turned off so the whole width of the border stroke shows.
    p.setClipping(false);
    p.setPen(QPen(QColor(255, 255, 255, 70), 3));
    p.setBrush(Qt::NoBrush);
    p.drawPath(card);
    return img;
}

// ---- close button ----

// Light grey on transparent: the viewer tints it (1, c, c), so it turns red
// under the pointer.
QImage closeButton()
{
    const int s = 57;
    QImage img = blank(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The disc is 45 px across, centred at 28.5. The gradient's bright spot is moved 6 px up and
    // left, as a highlight.
    const QRectF disc(6, 6, s - 12, s - 12);
    QRadialGradient g(disc.center() - QPointF(6, 6), disc.width());
    g.setColorAt(0, QColor(255, 255, 255));
    g.setColorAt(1, QColor(205, 205, 210));
    p.setBrush(g);
    p.setPen(QPen(QColor(255, 255, 255, 230), 2));
    p.drawEllipse(disc);
    p.setPen(QPen(QColor(40, 44, 52), 5, Qt::SolidLine, Qt::RoundCap));
    // The cross runs from 18.5 to 38.5 on each axis, symmetric about 28.5, so it is centred on the
    // disc. Each arm is 20 px long, with round caps.
    const double a = 18.5, b = s - 18.5;
    p.drawLine(QPointF(a, a), QPointF(b, b));
    p.drawLine(QPointF(a, b), QPointF(b, a));
    return img;
}

bool save(const QImage& img, const QDir& dir, const char* name)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    // The image is converted from premultiplied to plain RGBA before it is written as PNG. On
    // failure, the path goes to stderr and the function returns false. On success, the path and
    // size are printed.
    if (!img.convertToFormat(QImage::Format_RGBA8888).save(path, "PNG")) {
        std::fprintf(stderr, "make-images: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s (%d x %d)\n", qPrintable(path), img.width(), img.height());
    return true;
}

int runMakeImages(int argc, char** argv)
{
    // Exactly one argument, the output directory, is accepted. An argument beginning with '-' is
    // treated as a usage error rather than as a directory name.
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: vistrel-dev make-images <dir>\n");
        return toolUsageError;
    }
    QDir dir(QString::fromLocal8Bit(argv[1]));
    // mkpath creates the directory and any missing parents, and also succeeds if the directory
    // already exists.
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "make-images: cannot create %s\n", argv[1]);
        return 1;
    }
    // The && chain stops at the first failed write, so the pictures after it are not written, and
    // the command returns 1.
    const bool ok = save(splash(), dir, "vistrel_splash.png") &&
                    save(instructions(), dir, "instructions.png") &&
                    save(closeButton(), dir, "button.png") && save(appIcon(), dir, "vistrel.png");
    return ok ? 0 : 1;
}

// Pairs the name "make-images" and its usage text with runMakeImages.
const ToolCommand makeImages("make-images", "make-images <dir>", runMakeImages, true);

} // namespace
