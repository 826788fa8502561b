// Change notification for cache chains: see chainnotifier.h.
#include "chainnotifier.h"

ChainNotifier::ChainNotifier(QObject* parent) : QObject(parent)
{
    // Each timeout polls the chain on this object's thread, so updated() is emitted there and
    // never by a worker.
    connect(&timer, &QTimer::timeout, this, &ChainNotifier::checkUpdates);
    timer.setInterval(defaultInterval);
    timer.start();
}

ChainNotifier::~ChainNotifier() = default;

void ChainNotifier::setInterval(int ms)
{
    timer.setInterval(ms);
}

int ChainNotifier::interval() const
{
    return timer.interval();
}

void ChainNotifier::checkUpdates()
{
    // Asked once per tick, since reading may clear the chain's flags.
    if (chainHasNewData())
        emit updated();
}

void ChainNotifier::stopUpdates()
{
    timer.stop();
}
