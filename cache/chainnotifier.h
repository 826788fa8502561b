// The QObject side of a cache chain: a timer on the owning thread that polls
// the chain's change flags and turns them into the signal updated().
#pragma once

#include <QObject>
#include <QTimer>

// Workers never signal the GUI: they only set flags, and this timer emits
// updated() on the thread that owns the object (every 50 ms by default).
// Subclasses say what "changed" means for their chain.
class ChainNotifier : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultInterval = 50; // ms

    // Starts the timer at once.
    explicit ChainNotifier(QObject* parent = nullptr);
    ~ChainNotifier() override;

    void setInterval(int ms);
    int interval() const;

signals:
    void updated();

public slots:
    // Emits updated() if chainHasNewData() says so.
    void checkUpdates();

protected:
    // Called on the owning thread only; true if the chain changed since the
    // last call. Reading it may clear the chain's flags.
    virtual bool chainHasNewData() = 0;
    // Subclasses call this first in their destructor, before the chain they
    // report on goes away.
    void stopUpdates();

private:
    QTimer timer;
};
