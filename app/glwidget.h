// The OpenGL view: owns the GL context, runs the frame loop with its fixed
// 60 Hz simulation tick, hands input to the scene document, shows the splash
// while no dataset is shown and the loading dialog while one is fetched.
#pragma once

// GLEW must come before any Qt OpenGL header.
#include <GL/glew.h>

#include <QDialog>
#include <QElapsedTimer>
#include <QOpenGLWidget>
#include <QPointer>

class QLabel;
class QProgressBar;

class Document;

class GLWidget : public QOpenGLWidget
{
    Q_OBJECT
public:
    // The view draws and forwards input to doc, which must outlive it.
    explicit GLWidget(Document& doc);
    ~GLWidget() override;

    // Opens a dataset (local index path or "http://" or "https://" URL):
    // stops rendering, shows the modal loading dialog and asks the document
    // to open it. The dialog shows the model's progress once its file is
    // being read, and closing it (Esc) cancels the load; the view then stays
    // idle. A load started while another runs replaces it, dialog and all.
    void loadDataset(const QString& path);
    // The loading dialog while one is shown, else null. For tests.
    QDialog* loadingDialog() const { return _loadingDialog; }
    // The dialog's text for a model's loading progress (Model3D::LoadStage,
    // bytes done of total, total -1 or 0 when unknown).
    static QString progressText(int stage, qint64 done, qint64 total);

    bool isRendering() const { return _rendering; }
    // Simulation ticks run for a frame drawn after elapsedMs milliseconds of
    // the current run, ticksDone ticks already run; restarts the run (one
    // tick) after a stall or a clock jump. Exposed for tests.
    static int ticksDue(qint64 elapsedMs, int ticksDone, bool* restart);
    // Side in pixels of the square the splash is fitted into.
    static int splashHeight(int width, int height);

signals:
    void setStatusBar(QString text);
    void error(QString title, QString body);
    // The document's warnings, re-emitted through a queued connection, so
    // that a message box shown for one never runs inside the model's code.
    void warning(QString title, QString body);
    // A frame has been drawn: the scene when rendering is true, the splash
    // otherwise. For frame timing.
    void frameDrawn(bool rendering);
    // The GL objects of the view and the scene were freed in a context about
    // to be destroyed (the view closes or moves to another window).
    void glReleased();

public slots:
    void setCursorNormal();
    void setCursorVResize();
    void setCursorPreDrag();
    void setCursorDrag();
    void startRender();
    void stopRender();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

private:
    void drawSplash(int width, int height);
    void countFrame();
    // Frees the view's and the scene's GL objects while the context still
    // exists: from the destructor, and when Qt is about to destroy the
    // context (the widget moved to another window gets a new one, and
    // initializeGL() builds everything again there).
    void releaseGL();
    void showProgress(int stage, qint64 done, qint64 total);

    Document& _doc;
    bool _rendering = false;
    QElapsedTimer _tickClock;
    int _ticksDone = 0;
    QElapsedTimer _fpsClock;
    int _frames = 0;
    GLuint _splashTexture = 0;
    GLuint _quadList = 0;
    bool _glReady = false;
    QPointer<QDialog> _loadingDialog;
    QLabel* _loadingText = nullptr;      // child of the dialog
    QProgressBar* _loadingBar = nullptr; // child of the dialog
};
