// Scene document: opening and loading a dataset.
#include "document.h"

#include "core/messagelog.h"
#include "dataset/vistrelindexread.h"
#include "gl/glcontext.h"
#include "gl/technique.h"
#include "imagecollection.h"
#include "instructions.h"
#include "io/mdatasource.h"
#include "io/weburl.h"
#include "models/polymodel3d.h"
#include "models/vortanmodel3d.h"
#include "multires/vcontroller.h"
#include "photos/pccontroller.h"
#include "settings.h"
#include "thumbnail.h"
#include "thumbnailbar.h"

#include <GL/glew.h>

#include <QCoreApplication>
#include <QDebug>
#include <QOpenGLWidget>
#include <algorithm>

namespace {
// Only for the one-instance check; GUI thread only.
bool documentExists = false;
} // namespace

Document::Document()
    : _instructions(std::make_unique<Instructions>()),
      _pcController(std::make_unique<PCController>())
{
    Q_ASSERT_X(!documentExists, "Document", "only one document per process");
    documentExists = true;
    connect(_instructions.get(), &Instructions::visibilityChanged, this,
            &Document::showInstructions);
    // Every error the user is shown also goes to the message log.
    connect(this, &Document::error, this, [](const QString& title, const QString& body) {
        MessageLog::append(QStringLiteral("error: ") + title + QStringLiteral(": ") + body);
    });
    connect(this, &Document::warning, this, [](const QString& title, const QString& body) {
        MessageLog::append(QStringLiteral("warning: ") + title + QStringLiteral(": ") + body);
    });
}

Document::~Document()
{
    // The photo workers stop, and let go of the tokens, before anything they
    // might report to goes and before the collections delete the tokens. A
    // streamed model gives its patches back to the model chain first.
    if (qobject_cast<VortanModel3D*>(_model.get()))
        _model.reset();
    _pcController->stop();
    _pcController.reset();
    documentExists = false;
}

bool Document::makeViewCurrent()
{
    if (!_view)
        return false;
    _view->makeCurrent();
    return true;
}

bool Document::dropLoadingModel()
{
    if (!_model || !_modelLoading)
        return false;
    // Cancels the load and waits for its worker; no signal of it follows.
    _model.reset();
    _modelLoading = false;
    return true;
}

void Document::cancelLoad()
{
    if (_model && !_modelLoading)
        return; // shown (or failed): nothing left to stop
    if (_source) {
        // Not deleted here: the source may be the sender of the signal that
        // led here.
        _source->disconnect(this);
        // Bytes that arrive before the deferred deletion are freed unread.
        connect(_source.get(), &MDataSource::loaded, _source.get(),
                [](char* mem, int) { delete[] mem; });
        _source.release()->deleteLater();
    }
    dropLoadingModel();
}

void Document::open(const QString& path)
{
    MessageLog::append(QStringLiteral("open: ") + path);
    dropLoadingModel();
    if (isHttpUrl(path))
        _source = std::make_unique<MHttpSource>(path);
    else
        _source = std::make_unique<MFileSource>(path);

    if (!_source->exists()) {
        emit error(tr("Source not found"), tr("The selected source does not exist!"));
        return;
    }
    connect(_source.get(), &MDataSource::error, this, &Document::error);
    connect(_source.get(), &MDataSource::loaded, this, &Document::load);
    _source->load();
}

void Document::load(char* xmlData, int xmlDataSize)
{
    VistrelIndexRead reader;
    connect(&reader, &VistrelIndexRead::error, this, &Document::error);
    // Freeing the old scene and building the new one touch GL objects.
    const bool current = makeViewCurrent();
    reset();
    const QString base = _source ? _source->basePath() : QString();
    if (reader.parse(xmlData, xmlDataSize, base)) {
        setScene(reader);
        createBars(reader);
        setupCollections(reader);
        createModel(reader);
    }
    if (current)
        _view->doneCurrent();
}

void Document::reset()
{
    _nav.start(Avatar());
    _focus = 2;
    _barsAnimating = false;
    _lighting = false;
    _showShots = false;
    _sphereNeeded = false;
    _framesNeeded = false;
    // The photo chain first: its workers hand textures to the thumbnails
    // through direct connections, and its last flush tells them their
    // textures are gone. Only once it has stopped may the bars (and their
    // thumbnails) go; events still queued for them go with them.
    resetPhotoSide();
    for (auto& b : _bar)
        b.reset();
    _currCollection = -1;
    // The map belongs to the dataset's model and shots. GL objects exist only
    // after initGL, with the context current then (as for the collections).
    if (_glReady)
        releaseOcclusionMap();
    deletePhotoSide();
    _model.reset();
    _modelLoading = false;
    _vortanAgain = false;

    Settings& s = Settings::instance();
    s.startPose = Avatar({0, 1, 0});
    s.speed = 1.0f;
    s.background = BackgroundKind::Plain;
    s.sphereStops.clear();
}

void Document::setScene(const VistrelIndex& index)
{
    Settings& s = Settings::instance();
    s.backgroundColor = index.backgroundColor();
    s.sphereStops = index.sphereVertices();
    s.background = index.backgroundKind();
    _lighting = index.lighting();

    Avatar start(index.upDirection());
    start.setFromView(index.startCamera().viewMatrix());
    s.startPose = start;
    s.speed = index.speed();
    _nav.start(start);
    emit datasetName(index.name());
}

bool Document::createModel(const VistrelIndex& index)
{
    qDebug() << "model filename" << index.modelFile();
    _modelFile = index.modelFile();
    if (index.isMultiresolution())
        return createVortanModel();
    _model = std::make_unique<PolyModel3D>();
    return startModel();
}

bool Document::createVortanModel()
{
    // The photo controller's model chain when the view has set it up; the
    // render tool, which has no view, lets the model run a chain of its own.
    auto* chain = qobject_cast<vor::VortanController*>(_pcController->modelController());
    auto model = std::make_unique<VortanModel3D>(chain);
    // At its target, or drawn as finely as the file allows above it.
    connect(model.get(), &VortanModel3D::refinement, this,
            [this, streamed = model.get()](float error, float target) {
                emit debugMsg(streamed->atTargetError()
                                  ? tr("Model at full detail.")
                                  : tr("Refining the model: %1 pixels of error, sharp at %2.")
                                        .arg(double(error), 0, 'f', 1)
                                        .arg(double(target), 0, 'f', 1));
            });
    _model = std::move(model);
    return startModel();
}

bool Document::startModel()
{
    _model->setPointSize(float(Settings::instance().pointSize));
    connect(_model.get(), &Model3D::readyToRender, this, [this] { _modelLoading = false; });
    connect(_model.get(), &Model3D::readyToRender, this, &Document::prepareForRendering);
    connect(_model.get(), &Model3D::readyToRender, this, &Document::loaded);
    connect(_model.get(), &Model3D::loadProgress, this, &Document::modelProgress);
    connect(_model.get(), &Model3D::warning, this, &Document::warning);
    connect(_model.get(), &Model3D::error, this, [this](const QString& title, const QString& body) {
        _modelLoading = false;
        emit error(title, body);
    });
    _modelLoading = true;
    if (!_model->load(_modelFile)) {
        _modelLoading = false;
        emit error(tr("Wrong model"), tr("An unexpected error occured while loading 3D model"));
        return false;
    }
    return true;
}

void Document::prepareForRendering()
{
    Avatar::speedFactor = _model->radius() * Settings::instance().speed / 100000.f;
    // The sphere's display list is built by the next frame, in the view's
    // context: a dataset opened before the view first painted has no
    // context to build it in yet.
    _sphereNeeded = Settings::instance().background == BackgroundKind::Sphere;
    // The shot frames likewise.
    _framesNeeded = true;
}

void Document::setPointSize(int size)
{
    if (!_model)
        return;
    _model->setPointSize(float(size));
    emit redraw();
}

void Document::initGL(int width, int height, QOpenGLWidget* view)
{
    _viewWidth = width;
    _viewHeight = height;
    _view = view;
    _glReady = true;
    setUpPhotoController();
    if (_vortanAgain) {
        // Streamed again through the chain made for this context.
        _vortanAgain = false;
        createVortanModel();
    }
    _zNear = _zFar = 0;
    const QByteArray dir = QCoreApplication::applicationDirPath().toLocal8Bit();
    _projShader = std::make_unique<Technique>((dir + "/shaders/proj.vp").constData(),
                                              (dir + "/shaders/proj.fp").constData());
    _instructions->resize(width, height);
}

void Document::resizeGL(int width, int height)
{
    _viewWidth = width;
    _viewHeight = height;
    _instructions->resize(width, height);
    const Settings& s = Settings::instance();
    for (int i = 0; i < 2; ++i) {
        if (!_bar[i])
            continue;
        _bar[i]->setViewHeight(height);
        _bar[i]->setMaxHeight(unsigned(std::max(height / 2, 0)));
        _bar[i]->setGeometry(width, int(float(height) * s.barHeight[size_t(i)]));
    }
}

void Document::tick()
{
    if (_nav.tick())
        emit currCameraChanged(_nav.avatar());
    // Both bars animate on every tick.
    const bool bottom = _bar[0] && _bar[0]->animate();
    const bool top = _bar[1] && _bar[1]->animate();
    _barsAnimating = bottom || top;
}

void Document::renderBars()
{
    if (_placeholderNeeded) {
        makePlaceholder();
        _placeholderNeeded = false;
    }
    for (auto& b : _bar)
        if (b)
            b->render();
}

void Document::renderInstructions()
{
    _instructions->setVisible(Settings::instance().instructionsVisible);
    // Also when hidden: textures of a panel closed by its button are freed
    // here, where the view's context is current.
    _instructions->render();
}

void Document::releaseGL()
{
    Q_ASSERT_X(glContextIsCurrent(), "scene/document", "a current GL context");
    if (_model)
        _model->releaseGL();
    // A streamed model's patches live in the model chain, which goes with
    // the photo chain below: the model is withdrawn now, while this context
    // can delete its buffers, and streamed again in the next context.
    if (_model && qobject_cast<VortanModel3D*>(_model.get())) {
        _model.reset();
        _vortanAgain = true;
    }
    // The photo chain uploads into a context that shares this one's
    // textures: it is shut down (its textures freed) while this context is
    // still current, and made again for the next one. The bars, collections
    // and tokens stay; their own GL objects are made again too.
    _pcController->stop();
    _pcController = std::make_unique<PCController>();
    bool photos = false;
    for (auto& c : _collection)
        if (c) {
            c->releaseGL();
            photos = true;
        }
    _framesNeeded = photos && _model;
    if (_placeholder)
        glDeleteTextures(1, &_placeholder);
    _placeholder = 0;
    Thumbnail::setPlaceholder(0);
    _placeholderNeeded = photos;
    if (_pickFbo)
        glDeleteFramebuffers(1, &_pickFbo);
    if (_pickColour)
        glDeleteRenderbuffers(1, &_pickColour);
    if (_pickDepth)
        glDeleteRenderbuffers(1, &_pickDepth);
    _pickFbo = _pickColour = _pickDepth = 0;
    _pickWidth = _pickHeight = 0;
    releaseOcclusionMap();
    if (_projShader)
        _projShader->release();
    _projShader.reset();
    _instructions->release();
    if (_back_sphere && glIsList(_back_sphere))
        glDeleteLists(_back_sphere, 1);
    _back_sphere = 0;
    // A sphere shown in this context is built again in the next one.
    _sphereNeeded = _model && Settings::instance().background == BackgroundKind::Sphere;
    _view = nullptr;
    _glReady = false;
}
