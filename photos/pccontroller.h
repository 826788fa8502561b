// The photo priority controller: turns the user's attention (visible
// thumbnails, the emphasised thumbnail, the active photo) into priorities of
// the photo tokens, and splits the user's RAM and GPU budgets between the
// photo chain and the multiresolution model's chain.
#pragma once

#include "cache/modelchain.h"
#include "caches.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class QOpenGLContext;
class ImageToken;

class PCController : public QObject
{
    Q_OBJECT
public:
    explicit PCController(QObject* parent = nullptr);
    ~PCController() override;

    // Once (asserted): makes the photo chain and its GL sharing with share
    // (the view's context), adopts the model chain if one is given, sets
    // both budgets and forwards the chains' updated(). share may be null
    // (no uploads: tests of the RAM side).
    void initialize(int ramMB, int gpuMB, QOpenGLContext* share,
                    std::unique_ptr<ModelChain> modelChain = nullptr);

    // Total = sizeMB x 1 048 576 bytes in 64 bits (a negative sizeMB counts
    // as 0); the model chain gets half, truncated, the photos the rest,
    // whether a model chain exists or not.
    void setRAMcapacity(int sizeMB);
    void setGPUcapacity(int sizeMB);
    // The shares of a budget, exposed for the options and the tests.
    static std::int64_t modelShare(int sizeMB);
    static std::int64_t photoShare(int sizeMB);
    // GPU memory a model holds outside the model chain (a whole mesh's
    // buffers and textures): it is taken from the model's share of the GPU
    // budget, and what exceeds that share from the photos' share (never
    // below 0). 0 (the default) when the model streams through the chain.
    void setResidentModelBytes(std::int64_t bytes);
    std::int64_t residentModelBytes() const { return _residentModelBytes; }

    // Starts the photo chain, then the model chain (a running one is left).
    void start();
    // Shuts down the model chain, then the photo chain.
    void stop();
    // For another dataset: shuts the photo chain down and starts it again,
    // forgets every photo (the collections then destroy their tokens), the
    // forcing, the offsets and the photos already reported as broken.
    void reset();

    // Appends one photo: its low- then high-resolution token enter the chain
    // (at the next publication), visibility 0.5. Tokens stay owned by the
    // caller and must outlive the next reset() or stop().
    void addImagePair(ImageToken* LRimage, ImageToken* HRimage);
    void setOffsetB(int n) { _offset_B = n; }

    ImageController* imageController() const { return _imageController.get(); }
    ModelChain* modelController() const { return _modelController.get(); }

    // State for the scene and the tests.
    int photoCount() const { return int(_priority.size()); }
    int hiResForcedIndex() const { return hiResForced; }
    int loResForcedIndex() const { return loResForced; }
    int offsetB() const { return _offset_B; }
    const std::vector<float>& priorities() const { return _priority; }
    const std::vector<ImageToken*>& lowResImages() const { return _lresImages; }
    const std::vector<ImageToken*>& highResImages() const { return _hresImages; }

signals:
    void updated();
    // A photo of the current dataset that exists could not be read or
    // decoded; each path once per dataset.
    void loadError(QString path);

public slots:
    // The active photo of collection A / B: its high resolution at 0.9.
    void forceVisibleHiRes_A(int id);
    void forceVisibleHiRes_B(int id);
    // The emphasised thumbnail of collection A / B (-1: none, which keeps
    // the previous one): its low resolution at 1.0.
    void forceVisibleLoRes_A(int id);
    void forceVisibleLoRes_B(int id);
    // Visibility of every photo of collection A / B, in [0, 1].
    void setImagesPriorities_A(std::vector<float> p);
    void setImagesPriorities_B(std::vector<float> p);

private:
    void refresh();
    void reportLoadError(const QString& path);

    std::unique_ptr<ImageController> _imageController;
    std::unique_ptr<ModelChain> _modelController;
    int hiResForced = -1;
    int loResForced = -1;
    std::vector<ImageToken*> _lresImages;
    std::vector<ImageToken*> _hresImages;
    std::vector<float> _priority;
    int _offset_A = 0;
    int _offset_B = 0;
    int _ramMB = 0, _gpuMB = 0;
    std::int64_t _residentModelBytes = 0;
    QSet<QString> _reported;
};
