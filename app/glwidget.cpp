// GL view widget.
#include "glwidget.h"

#include "gl/glcontext.h"
#include "gl/glerrorlog.h"
#include "gl/glstate.h"
#include "scene/document.h"
#include "scene/settings.h"
#include "ui_messagedialog.h"

#include <QCoreApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>

#include "models/model3d.h"

namespace {
// Width over height of the splash picture.
constexpr double splashAspect = 1.2698412698412698;
// How the loading dialog ends besides accept (loaded) and reject (the user
// closed it, which cancels the load).
constexpr int loadFailed = 2;
// Ends a dialog whose load a newer loadDataset() call has taken over. This is neither accept nor
// reject, so only finished() fires, and its deleteLater connection still frees the dialog.
constexpr int loadReplaced = 3;
} // namespace

// Redraw requests, cursor shapes and debug text come from the document as signals. Mouse tracking
// makes move events reach the document even with no button held.
GLWidget::GLWidget(Document& doc) : _doc(doc)
{
    setMouseTracking(true);
    // update() has several overloads; qOverload<> picks the one without arguments, which schedules
    // a repaint of the whole widget.
    connect(&doc, &Document::redraw, this, qOverload<>(&GLWidget::update));
    connect(&doc, &Document::setCursorNormal, this, &GLWidget::setCursorNormal);
    connect(&doc, &Document::setCursorPreDrag, this, &GLWidget::setCursorPreDrag);
    connect(&doc, &Document::setCursorVResize, this, &GLWidget::setCursorVResize);
    connect(&doc, &Document::setCursorDrag, this, &GLWidget::setCursorDrag);
    connect(&doc, &Document::debugMsg, this, &GLWidget::setStatusBar);
}

GLWidget::~GLWidget()
{
    // The loading dialog has no parent (it is modal over the whole program)
    // and its progress slot calls into this view: it must not outlive it
    // while the document still reports to it.
    if (_loadingDialog) {
        QObject::disconnect(&_doc, nullptr, _loadingDialog, nullptr);
        delete _loadingDialog;
    }
    // Frees GL objects only if initializeGL() ran and no earlier release happened.
    releaseGL();
}

void GLWidget::releaseGL()
{
    // Two paths lead here, the destructor and the context teardown. The flag makes the second call
    // a no-op, so each object is deleted once.
    if (!_glReady)
        return;
    // The scene's GL objects live in this context: free them while it exists.
    makeCurrent();
    _doc.releaseGL();
    if (_splashTexture)
        glDeleteTextures(1, &_splashTexture);
    if (_quadList)
        glDeleteLists(_quadList, 1);
    // Zeroed so that the checks above skip them on a later call, and initializeGL() in a new
    // context starts from nothing.
    _splashTexture = _quadList = 0;
    doneCurrent();
    _glReady = false;
    // Emitted after the context is released and the flag cleared.
    emit glReleased();
}

void GLWidget::setCursorNormal()
{
    setCursor(Qt::ArrowCursor);
}

void GLWidget::setCursorVResize()
{
    setCursor(Qt::SizeVerCursor);
}

void GLWidget::setCursorPreDrag()
{
    setCursor(Qt::OpenHandCursor);
}

void GLWidget::setCursorDrag()
{
    setCursor(Qt::ClosedHandCursor);
}

void GLWidget::startRender()
{
    // Connected to Document::loaded. The update() makes the next paintGL() draw the scene in place
    // of the splash and restart its own redraw loop.
    _rendering = true;
    update();
}

void GLWidget::stopRender()
{
    // Schedules no frame. The next paintGL() draws the splash and no longer calls update(), so
    // continuous redrawing stops.
    _rendering = false;
}

void GLWidget::mousePressEvent(QMouseEvent* event)
{
    // Input is dropped while the splash shows, so the document sees no events before loaded() has
    // started rendering.
    if (!_rendering)
        return;
    // Clicking gives the view keyboard focus, so the key handlers below receive later key presses.
    setFocus(Qt::OtherFocusReason);
    _doc.mousePressEvent(event);
    update();
}

void GLWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (!_rendering)
        return;
    _doc.mouseReleaseEvent(event);
    update();
}

void GLWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (!_rendering)
        return;
    _doc.mouseMoveEvent(event);
    // repaint() draws at once instead of queuing a paint, so the scene follows the pointer within
    // the same event.
    repaint();
}

void GLWidget::wheelEvent(QWheelEvent* event)
{
    if (!_rendering)
        return;
    _doc.wheelEvent(event);
    update();
}

void GLWidget::keyPressEvent(QKeyEvent* event)
{
    if (!_rendering)
        return;
    _doc.keyPressEvent(event);
    update();
}

void GLWidget::keyReleaseEvent(QKeyEvent* event)
{
    if (!_rendering)
        return;
    _doc.keyReleaseEvent(event);
    update();
}

void GLWidget::loadDataset(const QString& path)
{
    // Scene drawing and input stop at once; paintGL() shows the splash until loaded() calls
    // startRender().
    _rendering = false;
    Document& doc = _doc;

    if (_loadingDialog) {
        // The document cancels the old load when it opens the new dataset;
        // its dialog goes without a word.
        QDialog* old = _loadingDialog;
        // Cut both ways. The new load's loaded, error and progress signals then skip the old
        // dialog, and the old dialog can no longer call cancelLoad on the document.
        QObject::disconnect(&doc, nullptr, old, nullptr);
        QObject::disconnect(old, nullptr, &doc, nullptr);
        old->done(loadReplaced);
    }

    // No parent: the destructor deletes it if it is still open, otherwise finished() leads to
    // deleteLater().
    auto* dialog = new QDialog();
    Ui::MessageDialog form;
    form.setupUi(dialog);
    dialog->setWindowTitle(tr("Load dataset"));
    form.message->setText(tr("Loading index from %1.\nPlease wait...").arg(path));
    // Both are children of the dialog and die with it. showProgress() touches them only after
    // checking the QPointer _loadingDialog.
    _loadingText = form.message;
    _loadingBar = new QProgressBar(dialog);
    // 1000 steps, so each step is a tenth of a percent; showProgress() scales done/total to this
    // range.
    _loadingBar->setRange(0, 1000);
    _loadingBar->setTextVisible(false);
    _loadingBar->hide(); // until the model reports
    form.verticalLayout->addWidget(_loadingBar);
    _loadingDialog = dialog;
    dialog->setModal(true);
    // Released once it has served: accepted on loaded(), ended on error(),
    // rejected by the user (Esc or the close button).
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->show();
    // Centres the dialog over the view in global coordinates. A 800x600 view at global (100,50)
    // with a 300x100 dialog gives (100+250, 50+250) = (350,300).
    const QPoint centre = mapToGlobal(QPoint(0, 0)) + QPoint((width() - dialog->width()) / 2,
                                                             (height() - dialog->height()) / 2);
    dialog->move(centre);

    connect(&doc, &Document::loaded, dialog, &QDialog::accept);
    // UniqueConnection matters because these document connections are made again on every load.
    // Without it, startRender, error and warning would fire once for each earlier load.
    connect(&doc, &Document::loaded, this, &GLWidget::startRender, Qt::UniqueConnection);
    // done(loadFailed) rather than reject(), so rejected() stays silent and cancelLoad is not sent
    // for a load that has already failed.
    connect(&doc, &Document::error, dialog, [dialog] { dialog->done(loadFailed); });
    connect(&doc, &Document::error, this, &GLWidget::error, Qt::UniqueConnection);
    connect(&doc, &Document::warning, this, &GLWidget::warning,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    // The receiver is the dialog, so this connection goes away with it, though the lambda itself
    // calls this view.
    connect(&doc, &Document::modelProgress, dialog,
            [this](int stage, qint64 done, qint64 total) { showProgress(stage, done, total); });
    // Only the user rejects: the document then stops the load.
    connect(dialog, &QDialog::rejected, &doc, &Document::cancelLoad);

    // Lets pending events, such as the dialog's first paint, run before open() is called.
    QCoreApplication::processEvents();
    doc.open(path);
}

// Converts bytes to MB with one decimal: 5242880 of 10485760 gives "5.0 of 10.0 MB". A total of 0
// or less drops the "of" part, and any stage other than Downloading or Reading reads as preparing.
QString GLWidget::progressText(int stage, qint64 done, qint64 total)
{
    const auto mb = [](qint64 bytes) { return QString::number(double(bytes) / 1048576.0, 'f', 1); };
    switch (stage) {
    case Model3D::Downloading:
        return total > 0 ? tr("Downloading the model: %1 of %2 MB").arg(mb(done), mb(total))
                         : tr("Downloading the model: %1 MB").arg(mb(done));
    case Model3D::Reading:
        return total > 0 ? tr("Reading the model: %1 of %2 MB").arg(mb(done), mb(total))
                         : tr("Reading the model: %1 MB").arg(mb(done));
    default:
        return tr("Preparing the model...");
    }
}

void GLWidget::showProgress(int stage, qint64 done, qint64 total)
{
    if (!_loadingDialog)
        return;
    _loadingText->setText(progressText(stage, done, total));
    _loadingBar->show();
    // A range of 0..0 shows a busy bar when the size is unknown or the model is preparing.
    if (stage == Model3D::Preparing || total <= 0) {
        _loadingBar->setRange(0, 0); // busy
    } else {
        _loadingBar->setRange(0, 1000);
        // std::min keeps the bar full when done overshoots total. For 3 MB of 12 MB, 1000*3/12
        // gives 250; the product is qint64 before the int cast.
        _loadingBar->setValue(int(1000 * std::min(done, total) / total));
    }
}

// Runs once for each new context, with it current. It builds the splash texture and quad list,
// then lets the document create its own GL objects at the device pixel size.
void GLWidget::initializeGL()
{
    glewInit();
    // Called once per context: a widget moved to another window gets a new
    // one, and the old one must be emptied while it still exists.
    whenCurrentContextGoes(this, [this] { releaseGL(); });
    const Settings& s = Settings::instance();
    glClearColor(s.backgroundColor[0], s.backgroundColor[1], s.backgroundColor[2],
                 s.backgroundColor[3]);
    glClearDepth(1.0);

    {
        GlStateScope keep(GlStateSave().attributes(GL_ENABLE_BIT));
        glEnable(GL_TEXTURE_2D);
        // Rows flipped so that texture row 0 is the picture's bottom, as GL
        // expects; RGBA8888 gives the bytes in the order GL_RGBA reads them.
        const QImage image = QImage(QStringLiteral(":/images/vistrel_splash.png"))
                                 .convertToFormat(QImage::Format_RGBA8888)
                                 .mirrored();
        glGenTextures(1, &_splashTexture);
        glBindTexture(GL_TEXTURE_2D, _splashTexture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width(), image.height(), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, image.constBits());
        glBindTexture(GL_TEXTURE_2D, 0);
        glFinish();
    }

    // Unit quad from (0,0) to (1,1) whose texture coordinates equal its positions; drawSplash()
    // scales and centres it.
    _quadList = glGenLists(1);
    glNewList(_quadList, GL_COMPILE);
    glNormal3f(0, 0, 1);
    glColor4f(1, 1, 1, 1);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(0, 0);
    glTexCoord2f(0, 1);
    glVertex2f(0, 1);
    glTexCoord2f(1, 1);
    glVertex2f(1, 1);
    glTexCoord2f(1, 0);
    glVertex2f(1, 0);
    glEnd();
    glEndList();

    glDisable(GL_LIGHTING);
    const qreal ratio = devicePixelRatioF();
    // Sizes are given in device pixels: a 1000x700 widget at ratio 1.5 gives 1500x1050. resizeGL()
    // does the same.
    _doc.initGL(int(width() * ratio), int(height() * ratio), this);
    // Set only after the document's objects exist, so releaseGL() frees only what was made.
    _glReady = true;

    _fpsClock.start();
    _tickClock.start();
    _ticksDone = 0;
}

void GLWidget::resizeGL(int w, int h)
{
    const qreal ratio = devicePixelRatioF();
    _doc.resizeGL(int(w * ratio), int(h * ratio));
}

int GLWidget::ticksDue(qint64 elapsedMs, int ticksDone, bool* restart)
{
    // due is the tick count a 60 Hz clock should have reached: 1000 ms gives 60, and with 57 done,
    // 3 run now. A negative gap, or one over 10 ticks (about 167 ms behind), restarts the run with
    // one tick instead of a burst.
    const qint64 due = elapsedMs * 60 / 1000;
    const qint64 n = due - ticksDone;
    *restart = n < 0 || n > 10;
    return *restart ? 1 : int(n);
}

int GLWidget::splashHeight(int width, int height)
{
    // 70% of the shorter side, capped at 640. An 800x600 view gives 420; 2000x1500 would give
    // 1050, so it gets 640.
    return std::min(640, int(0.7 * std::min(width, height)));
}

void GLWidget::paintGL()
{
    // A GL error left by the previous frame: fatal while developing, logged
    // and survived in a release build.
    const GLenum pending = glGetError();
#ifndef QT_NO_DEBUG
    Q_ASSERT_X(pending == GL_NO_ERROR, "app/glwidget", "GL_NO_ERROR == glGetError()");
#else
    if (pending != GL_NO_ERROR)
        glErrorLog("paintGL");
#endif
    Q_UNUSED(pending);

    const qreal ratio = devicePixelRatioF();
    const int w = int(width() * ratio), h = int(height() * ratio);
    const Settings& s = Settings::instance();
    // The background colour is read every frame, so a changed setting shows on the next one.
    glClearColor(s.backgroundColor[0], s.backgroundColor[1], s.backgroundColor[2],
                 s.backgroundColor[3]);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glViewport(0, 0, w, h);

    // The splash branch calls no update(), so frames stop until something else schedules one.
    if (!_rendering) {
        drawSplash(w, h);
        countFrame();
        emit frameDrawn(false);
        return;
    }

    Document& doc = _doc;
    bool restart = false;
    const int n = ticksDue(_tickClock.elapsed(), _ticksDone, &restart);
    if (restart) {
        _tickClock.restart();
        _ticksDone = 0;
    }
    for (int i = 0; i < n; ++i) {
        doc.tick();
        ++_ticksDone;
    }
    doc.render();
    // Depth is cleared after the scene so the bars and instructions draw over it whatever their
    // depth.
    glClear(GL_DEPTH_BUFFER_BIT);
    doc.renderBars();
    doc.renderInstructions();
    // Schedules the next frame at once, which keeps the scene redrawing while rendering is on.
    update();
    countFrame();
    emit frameDrawn(true);
}

void GLWidget::countFrame()
{
    // Counts frames over windows longer than 500 ms: 45 frames in 750 ms reports 60 fps. The frame
    // that closes a window is not counted in it but opens the next one as _frames = 1.
    const qint64 elapsed = _fpsClock.elapsed();
    if (elapsed <= 500) {
        ++_frames;
        return;
    }
    const int fps = int(1000.0 * _frames / double(elapsed));
    emit setStatusBar(tr("%1 fps.").arg(fps));
    _frames = 1;
    _fpsClock.restart();
}

void GLWidget::drawSplash(int width, int height)
{
    // The projection is in pixels with y pointing down. The quad is scaled to c*splashAspect by c
    // and centred. The negative y scale puts texture row 0 (the bottom of the mirrored picture) at
    // the bottom of the screen.
    const int c = splashHeight(width, height);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, width, height, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    GlStateScope keep(GlStateSave().attributes(GL_ENABLE_BIT | GL_CURRENT_BIT |
                                               GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT));
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_LIGHTING);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, _splashTexture);
    glTranslatef(float(width / 2), float(height / 2), 0);
    glScalef(float(splashAspect * c), float(-c), 1);
    glTranslatef(-0.5f, -0.5f, 0);
    glCallList(_quadList);
    glBindTexture(GL_TEXTURE_2D, 0);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
}
