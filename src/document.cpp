// Scene document: opening and loading a dataset.
#include "document.h"

#include "glcurrent.h"
#include "glwidget.h"
#include "instructions.h"
#include "mdatasource.h"
#include "messagelog.h"
#include "pccontroller.h"
#include "polymodel3d.h"
#include "settings.h"
#include "technique.h"
#include "vistrelindexread.h"
#include "weburl.h"

#include <QCoreApplication>
#include <QDebug>

namespace {
// Only for the one-instance check; GUI thread only.
bool documentExists = false;
} // namespace

Document::Document()
    : _pcController(std::make_unique<PCController>()),
      _instructions(std::make_unique<Instructions>())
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
    // The photo workers stop before anything they might report to goes.
    _pcController->stop();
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
        createModel(reader);
    }
    if (current)
        _view->doneCurrent();
}

void Document::reset()
{
    _nav.start(Avatar());
    _focus = 2;
    _lighting = false;
    _showShots = false;
    _sphereNeeded = false;
    _currCollection = -1;
    _model.reset();
    _modelLoading = false;
    // Every photo of the old dataset leaves the chain before its collection
    // destroys its tokens.
    _pcController->reset();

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
    if (index.isMultiresolution()) {
        // Streamed models need the multiresolution engine, which this build
        // does not have: say so rather than misreading the file as a mesh.
        emit error(tr("Wrong model"), tr("An unexpected error occured while loading 3D model"));
        return false;
    }
    _model = std::make_unique<PolyModel3D>();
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
    if (!_model->load(index.modelFile())) {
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
}

void Document::setPointSize(int size)
{
    if (!_model)
        return;
    _model->setPointSize(float(size));
    emit redraw();
}

void Document::setRAMcapacity(int sizeMB)
{
    _pcController->setRAMcapacity(sizeMB);
}

void Document::setGPUcapacity(int sizeMB)
{
    _pcController->setGPUcapacity(sizeMB);
}

void Document::initGL(int width, int height, GLWidget* view)
{
    _viewWidth = width;
    _viewHeight = height;
    _view = view;
    if (!_pcController->imageController()) {
        // Uploads run in a context of their own that shares this view's
        // textures; the chains run from now to the end of the program.
        const Settings& s = Settings::instance();
        _pcController->initialize(s.ramUsage, s.gpuUsage, view->context());
        connect(_pcController.get(), &PCController::updated, this, &Document::redraw);
        _pcController->start();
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
}

void Document::tick()
{
    if (_nav.tick())
        emit currCameraChanged(_nav.avatar());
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
    Q_ASSERT_X(glContextIsCurrent(), "src/document", "a current GL context");
    if (_model)
        _model->releaseGL();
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
}
