// Photo priority controller.
#include "pccontroller.h"

#include <QtGlobal>

#include <algorithm>

PCController::PCController(QObject* parent) : QObject(parent) {}

PCController::~PCController()
{
    // The model chain first, as stop() does; then the photo chain, which
    // deletes its textures in its own context.
    if (_modelController)
        _modelController->shutdown();
    _imageController.reset();
}

void PCController::initialize(int ramMB, int gpuMB, QOpenGLContext* share,
                              std::unique_ptr<ModelChain> modelChain)
{
    Q_ASSERT_X(!_imageController, "PCController::initialize", "!_imageController");
    Q_ASSERT_X(!_modelController, "PCController::initialize", "!_modelController");
    _imageController = std::make_unique<ImageController>();
    if (share)
        _imageController->initGL(share);
    _modelController = std::move(modelChain);
    setRAMcapacity(ramMB);
    setGPUcapacity(gpuMB);
    connect(_imageController.get(), &ChainNotifier::updated, this, &PCController::updated);
    if (_modelController)
        connect(_modelController.get(), &ModelChain::updated, this, &PCController::updated);
    // Emitted on the RAM worker: queued to this object's thread.
    connect(_imageController.get(), &ImageController::loadError, this,
            &PCController::reportLoadError, Qt::QueuedConnection);
}

// Bytes in 64 bits so a large sizeMB cannot overflow int; a negative sizeMB counts as 0. For
// example, 3 MB is 3 145 728 bytes, of which the model chain gets 1 572 864.
std::int64_t PCController::modelShare(int sizeMB)
{
    const std::int64_t total = std::int64_t(std::max(0, sizeMB)) * 1048576;
    return total / 2;
}

std::int64_t PCController::photoShare(int sizeMB)
{
    // The photos get the remainder after the model's truncated half, so the two shares always add
    // up to the whole total.
    const std::int64_t total = std::int64_t(std::max(0, sizeMB)) * 1048576;
    return total - total / 2;
}

void PCController::setRAMcapacity(int sizeMB)
{
    // The value is only stored here; the two shares are recomputed from sizeMB on every call.
    _ramMB = sizeMB;
    if (_modelController)
        _modelController->setRamBudget(modelShare(sizeMB));
    if (_imageController)
        _imageController->setRamBudget(photoShare(sizeMB));
}

void PCController::setGPUcapacity(int sizeMB)
{
    _gpuMB = sizeMB;
    if (_modelController)
        _modelController->setGpuBudget(modelShare(sizeMB));
    // Resident model memory that exceeds the model's share comes out of the photos' share. For
    // example, 1000 MB gives a model share of 524 288 000 bytes; with 600 000 000 resident, beyond
    // is 75 711 999+1 = 75 712 000, leaving photos 448 576 000. The photo budget is clamped at 0.
    const std::int64_t beyond = std::max<std::int64_t>(0, _residentModelBytes - modelShare(sizeMB));
    if (_imageController)
        _imageController->setGpuBudget(std::max<std::int64_t>(0, photoShare(sizeMB) - beyond));
}

void PCController::setResidentModelBytes(std::int64_t bytes)
{
    _residentModelBytes = std::max<std::int64_t>(0, bytes);
    // Reapplies the last GPU capacity, so the photo budget follows the new resident size at once.
    setGPUcapacity(_gpuMB);
}

void PCController::start()
{
    if (_imageController)
        _imageController->start();
    if (_modelController)
        _modelController->start();
}

void PCController::stop()
{
    if (_modelController)
        _modelController->shutdown();
    if (_imageController)
        _imageController->shutdown();
}

// Only the photo chain is restarted; the model chain keeps running. Clearing _reported lets the
// next dataset report a path again.
void PCController::reset()
{
    if (_imageController) {
        _imageController->shutdown();
        _imageController->start();
    }
    _lresImages.clear();
    _hresImages.clear();
    _priority.clear();
    hiResForced = -1;
    loResForced = -1;
    _offset_A = 0;
    _offset_B = 0;
    _reported.clear();
}

void PCController::addImagePair(ImageToken* LRimage, ImageToken* HRimage)
{
    // The two token vectors and _priority stay parallel: index i holds one photo in all three,
    // which refresh() relies on.
    _lresImages.push_back(LRimage);
    _hresImages.push_back(HRimage);
    if (_imageController) {
        _imageController->enqueueToken(LRimage);
        _imageController->enqueueToken(HRimage);
    }
    _priority.push_back(0.5f);
    Q_ASSERT(_lresImages.back() == LRimage);
    Q_ASSERT(_hresImages.back() == HRimage);
    Q_ASSERT(_lresImages.size() == _priority.size());
    Q_ASSERT(_hresImages.size() == _priority.size());
}

void PCController::setImagesPriorities_A(std::vector<float> p)
{
    // When B's offset is set, A's list must fill exactly the photos before it. The values are
    // written starting at _offset_A.
    Q_ASSERT(_offset_B == 0 || p.size() == std::size_t(_offset_B));
    Q_ASSERT(_priority.size() >= _offset_A + p.size());
    for (std::size_t i = 0; i < p.size(); ++i)
        _priority[_offset_A + i] = p[i];
    refresh();
}

void PCController::setImagesPriorities_B(std::vector<float> p)
{
    // B's list covers every photo from _offset_B to the end.
    Q_ASSERT(p.size() == _priority.size() - _offset_B);
    for (std::size_t i = 0; i < p.size(); ++i)
        _priority[_offset_B + i] = p[i];
    refresh();
}

void PCController::forceVisibleLoRes_A(int id)
{
    Q_ASSERT(-1 <= id + _offset_A);
    Q_ASSERT(id + _offset_A < int(_lresImages.size()));
    // -1 leaves the previous emphasised thumbnail forced rather than clearing it.
    if (id == -1)
        return;
    Q_ASSERT(0 <= id + _offset_A);
    loResForced = id + _offset_A;
    refresh();
}

void PCController::forceVisibleLoRes_B(int id)
{
    Q_ASSERT(-1 <= id + _offset_B);
    Q_ASSERT(id + _offset_B < int(_lresImages.size()));
    if (id == -1)
        return;
    Q_ASSERT(0 <= id + _offset_B);
    loResForced = id + _offset_B;
    refresh();
}

void PCController::forceVisibleHiRes_A(int id)
{
    Q_ASSERT(0 <= id + _offset_A);
    Q_ASSERT(id + _offset_A < int(_hresImages.size()));
    // Unlike the low-resolution variant, -1 is not accepted here; the stored index is global,
    // across both collections.
    hiResForced = id + _offset_A;
    refresh();
}

void PCController::forceVisibleHiRes_B(int id)
{
    Q_ASSERT(0 <= id + _offset_B);
    Q_ASSERT(id + _offset_B < int(_hresImages.size()));
    hiResForced = id + _offset_B;
    refresh();
}

void PCController::refresh()
{
    Q_ASSERT(_lresImages.size() == _priority.size());
    Q_ASSERT(_hresImages.size() == _priority.size());
    for (std::size_t i = 0; i < _priority.size(); ++i)
        _lresImages[i]->setPriority(_priority[i]);
    // From the values just written, before forcing: a forced thumbnail does
    // not raise its own full-resolution photo.
    for (std::size_t i = 0; i < _priority.size(); ++i)
        _hresImages[i]->setPriority(float(double(_lresImages[i]->getPendingPriority()) * 0.001));
    // Forcing is applied last, so it overrides the visibility just set: the emphasised thumbnail
    // gets 1.0 and the active photo 0.9, above any computed value.
    if (loResForced >= 0)
        _lresImages[std::size_t(loResForced)]->setPriority(1.0f);
    if (hiResForced >= 0)
        _hresImages[std::size_t(hiResForced)]->setPriority(0.9f);
    // Published once, after every token is set, so the chain sees the whole new set together.
    if (_imageController)
        _imageController->publishPriorities();
}

void PCController::reportLoadError(const QString& path)
{
    // Each path is emitted at most once until reset() clears the set, even when the RAM worker
    // retries it.
    if (_reported.contains(path))
        return;
    _reported.insert(path);
    emit loadError(path);
}
