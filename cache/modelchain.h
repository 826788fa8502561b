// The seam through which a second cache chain (the multiresolution model's)
// joins the photo controller's budget split, start and stop, so that neither
// controller's library includes the other's.
#pragma once

#include <QObject>

#include <cstdint>

class ModelChain : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~ModelChain() override;

    virtual void setRamBudget(std::int64_t bytes) = 0;
    virtual void setGpuBudget(std::int64_t bytes) = 0;
    virtual void start() = 0;
    // Stops and flushes.
    virtual void shutdown() = 0;

signals:
    void updated();
};
