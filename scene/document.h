// The scene: turns a dataset index into live objects (model, background,
// start pose) and ties them together. One instance per process, made once at
// start-up (after the application object) and handed by reference to the
// window and the view, which call it for every frame, tick and input event.
#pragma once

#include "avatar.h"
#include "navigation.h"

#include <GL/glew.h>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class QOpenGLWidget;
class ImageCollection;
class PCController;
class ThumbnailBar;
struct TarnelCamera;
class Instructions;
class MDataSource;
class Model3D;
class PCController;
class Technique;
class VistrelIndex;
class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

class Document : public QObject
{
    Q_OBJECT
public:
    // At most one document exists at a time: a second one is a programming
    // error (asserted), since both would drive the same view and settings.
    Document();
    ~Document() override;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Starts opening a dataset (local index path or "http://" or "https://" URL); returns
    // at once or after a local read. The outcome arrives as loaded() or
    // error(). A model still loading for the previous dataset is cancelled
    // first: its readyToRender() never arrives.
    void open(const QString& path);
    // Stops opening the current dataset (the user gave up waiting): the index
    // transfer and a model load in flight are cancelled and freed, and no
    // loaded() or error() of theirs follows. Nothing happens once the model
    // is ready.
    void cancelLoad();

    // Called by the view, with its context current.
    void initGL(int width, int height, QOpenGLWidget* view);
    void resizeGL(int width, int height);
    // One 60 Hz simulation step.
    void tick();
    // The 3D pass: background and model through the projection program.
    void render();
    // The thumbnail bars over the scene (the depth buffer cleared first).
    void renderBars();
    void renderInstructions();
    // Frees every GL object of the scene; the view calls it, with its context
    // current, before that context goes (the view closes, or moves to
    // another window and gets a new context). The dataset stays: the next
    // initGL() and frames in a new context make the GL objects again.
    void releaseGL();

    // Input, in widget coordinates (y down); only while the view renders.
    void mousePressEvent(QMouseEvent* event);
    void mouseReleaseEvent(QMouseEvent* event);
    void mouseMoveEvent(QMouseEvent* event);
    void wheelEvent(QWheelEvent* event);
    void keyPressEvent(QKeyEvent* event);
    void keyReleaseEvent(QKeyEvent* event);

    // State for the view, the tests and the parts that read the scene.
    const Navigation& navigation() const { return _nav; }
    Navigation& navigation() { return _nav; }
    Model3D* model() const { return _model.get(); }
    Instructions* instructions() const { return _instructions.get(); }
    float zNear() const { return _zNear; }
    float zFar() const { return _zFar; }
    bool lighting() const { return _lighting; }
    bool showShots() const { return _showShots; }
    int focus() const { return _focus; }
    int currentCollection() const { return _currCollection; }
    // Bars and collections by position (0 bottom, 1 top); null where the
    // dataset has none. Owned by the document until the next load.
    ThumbnailBar* bar(int position) const;
    ImageCollection* collection(int position) const;
    // The photo priority controller: made with the document and kept for the
    // whole run of one view; its chains are set up with the view's context
    // (initGL) and made again for a new one. Not set up without streaming.
    PCController* pcController() const { return _pcController.get(); }
    GLuint placeholderTexture() const { return _placeholder; }

    // Without streaming no photo controller is made: tokens stay out of any
    // cache chain and whoever drives the document loads them itself (the
    // render tool does, synchronously). Set before the first open().
    void setStreaming(bool on) { _streaming = on; }
    // Draws through a photo's own camera (view matrix and frustum) instead
    // of the navigation pose and field of view; nullopt goes back.
    void setViewCamera(const std::optional<TarnelCamera>& camera);
    // Shot of the current collection under (x, y) (view pixels, y from the
    // bottom), by drawing shot ids into a framebuffer of its own in the
    // view's context; -1 for none or while frames are hidden.
    int pick(int x, int y, bool outlines);
    void setShowShots(bool on) { _showShots = on; }
    // The model's opacity of the active photo, in [0, 1], instead of the one
    // that follows the viewer's distance from the shot; negative goes back.
    // The background's keeps its own rule.
    void setPhotoOpacity(float alpha) { _photoOpacity = alpha; }

    // The depth of the model seen from the active shot's camera: a depth
    // texture of the view's context, made at the first frame that projects
    // a shot with "hide occluded surfaces" on, and made again when the
    // active shot, the current collection, the model or its generation()
    // changes. 0 before; freed when the dataset closes and in releaseGL().
    GLuint occlusionTexture() const { return _occlusionDepth; }
    int occlusionWidth() const { return _occlusionWidth; }
    int occlusionHeight() const { return _occlusionHeight; }
    // Depth passes run so far (the process's document, all datasets).
    int occlusionPasses() const { return _occlusionPasses; }
    // Makes the map stale: the next frame that needs it draws it again.
    void invalidateOcclusionMap();
    // Makes the collection of bar position p the one projected and picked;
    // ignored where there is none.
    void setCurrentCollection(int p)
    {
        if (collection(p))
            _currCollection = p;
    }
signals:
    void datasetName(QString name);
    void redraw();
    void loaded();
    void currCameraChanged(Avatar avatar);
    void setCursorNormal();
    void setCursorVResize();
    void setCursorPreDrag();
    void setCursorDrag();
    void showInstructions(bool visible);
    void error(QString title, QString body);
    // Something the user should know that does not stop the dataset from
    // being shown (a model read with errors).
    void warning(QString title, QString body);
    // The model's loading progress (Model3D::LoadStage, bytes done of total).
    void modelProgress(int stage, qint64 done, qint64 total);
    void debugMsg(QString message);
    // A photo of the dataset shown exists but cannot be read (from the photo
    // controller of the current view's context).
    void photoLoadError(QString path);

public slots:
    void setPointSize(int size);
    // Budgets in megabytes, split between the photos and the model by the
    // photo controller. Before the view exists they only reach the settings'
    // values the controller starts from.
    void setRAMcapacity(int sizeMB);
    void setGPUcapacity(int sizeMB);

private slots:
    void load(char* xmlData, int xmlDataSize);
    void prepareForRendering();
    void setDestCamera(int id);

private:
    void reset();
    // The photo side of loading (document_photos.cpp).
    void resetPhotoSide();
    // Sets the photo chain up with the view's context (once per context) and
    // hands it the photos of the dataset shown.
    void setUpPhotoController();
    void connectPhotoController();
    void createBars(const VistrelIndex& index);
    void setupCollections(const VistrelIndex& index);
    void deletePhotoSide();
    void makePlaceholder();
    void renderPhotoSetup(bool* photoOnGpu);
    void hoverPick(int buttons, int x, int y);
    ImageCollection* currentCollectionPtr() const;
    void setScene(const VistrelIndex& index);
    bool createModel(const VistrelIndex& index);
    // A streamed model for _modelFile, borrowing the model chain.
    bool createVortanModel();
    // Connects and loads _model from _modelFile; "Wrong model" when that
    // fails at once.
    bool startModel();
    void buildBackSphere();
    void setupProjection();
    // The 3D pass proper, inside render()'s saved state.
    void renderPass(bool occlusionMap);
    void renderBackground();
    void setUniform1f(const char* name, float value);
    void setUniform1i(const char* name, int value);
    // Brings the active shot's depth map up to date (document_occlusion.cpp);
    // false when no shot is projected or the map cannot be made. Context
    // current; leaves the GL state and the framebuffer binding as found.
    bool updateOcclusionMap();
    // The projection program's occlusion uniforms, and the map on texture
    // unit 1 when on (program bound).
    void renderOcclusionSetup(bool on);
    // Frees the map with the view's context current.
    void releaseOcclusionMap();
    // Makes the view's context current for work outside paintGL (loading,
    // freeing); false when there is no view yet.
    bool makeViewCurrent();
    // Drops the model when its load has not finished (it has no GL objects
    // yet); true when there was one.
    bool dropLoadingModel();
    // Mouse position in view pixels, y measured from the bottom.
    void viewPosition(const QPointF& widgetPos, int* x, int* y) const;

    int _viewWidth = 0, _viewHeight = 0;
    float _zNear = 0, _zFar = 0;
    QOpenGLWidget* _view = nullptr;
    std::unique_ptr<MDataSource> _source;
    std::unique_ptr<Model3D> _model;
    bool _modelLoading = false; // between load() and readyToRender() or error()
    QString _modelFile;
    bool _vortanAgain = false; // a streamed model to make again in the next context
    std::unique_ptr<Technique> _projShader;
    std::unique_ptr<Instructions> _instructions;
    // Declared before the controller, which refers to their tokens and so
    // must go first.
    std::unique_ptr<ImageCollection> _collection[2];
    std::unique_ptr<ThumbnailBar> _bar[2];
    std::unique_ptr<PCController> _pcController;
    bool _streaming = true;
    bool _glReady = false; // between initGL and releaseGL
    GLuint _placeholder = 0;
    bool _placeholderNeeded = false;
    bool _framesNeeded = false; // shot frames must be (re)built
    std::unique_ptr<TarnelCamera> _viewCamera;
    // The pick pass's own framebuffer, the view's size.
    GLuint _pickFbo = 0, _pickColour = 0, _pickDepth = 0;
    int _pickWidth = 0, _pickHeight = 0;
    int _currCollection = -1;
    bool _barsAnimating = false;
    bool _lighting = false;
    int _focus = 2; // 0 bottom bar, 1 top bar, 2 the scene
    int _lastX = 0, _lastY = 0;
    Navigation _nav;
    GLuint _back_sphere = 0;
    bool _sphereNeeded = false; // the sphere list must be (re)built
    bool _showShots = false;
    float _photoOpacity = -1.f;

    // What the depth map was drawn for; a map is redrawn when this changes.
    struct OcclusionKey
    {
        const ImageCollection* collection = nullptr;
        int shot = -1;
        const Model3D* model = nullptr;
        quint64 generation = 0;
        bool operator==(const OcclusionKey& o) const
        {
            return collection == o.collection && shot == o.shot && model == o.model &&
                   generation == o.generation;
        }
    };
    OcclusionKey _occlusionKey;
    GLuint _occlusionFbo = 0, _occlusionDepth = 0;
    int _occlusionWidth = 0, _occlusionHeight = 0;
    float _occlusionNear = 0, _occlusionFar = 0;
    int _occlusionPasses = 0;
};
