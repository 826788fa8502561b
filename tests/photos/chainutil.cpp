// Chain test helpers.
#include "chainutil.h"

#include "photofixtures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace chainutil {

// Calls pred before checking the clock, so a predicate that already holds returns true without
// turning the event loop. Otherwise each pass lets the loop run for up to 5 ms and then sleeps 2
// ms, so queued signals from worker threads arrive between checks.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // The timeout is checked only after a failed check, so a predicate that becomes true on
        // the last pass still returns true.
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

// Returns true only after quietMs in a row with no new data and no change in the RAM load or GPU
// upload counts, while total caps the whole wait. With quietMs 400, an upload at 350 ms restarts
// the quiet timer, so the earliest return is about 750 ms.
bool waitSettled(ImageController* chain, int quietMs, int timeoutMs)
{
    QElapsedTimer total;
    total.start();
    // The baseline counts are read before the loop, so loads that finished before the call do not
    // count as activity.
    std::uint64_t loads = chain->ram()->loads(), uploads = chain->gpu()->uploads();
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < quietMs) {
        if (total.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
        const bool changed = chain->hasNewData();
        const std::uint64_t l = chain->ram()->loads(), u = chain->gpu()->uploads();
        if (changed || l != loads || u != uploads) {
            loads = l;
            uploads = u;
            quiet.restart();
        }
    }
    return true;
}

// Each lambda captures the token's index i, so every event records its position in the vector.
// With direct connections the lambda runs on the emitting worker thread, which is why each push
// takes the mutex. Using the token as the context object drops the connection when the token is
// destroyed.
void Recorder::watch(const std::vector<ImageToken*>& tokens)
{
    for (int i = 0; i < int(tokens.size()); ++i) {
        QObject::connect(
            tokens[i], &BaseToken::RAMchanged, tokens[i],
            [this, i](const uchar* data) {
                std::lock_guard<std::mutex> g(lock);
                list.push_back({i, false, data != nullptr});
            },
            Qt::DirectConnection);
        QObject::connect(
            tokens[i], &BaseToken::GPUchanged, tokens[i],
            [this, i](unsigned int tex) {
                std::lock_guard<std::mutex> g(lock);
                list.push_back({i, true, tex != 0});
            },
            Qt::DirectConnection);
    }
}

std::vector<Recorder::Event> Recorder::events() const
{
    std::lock_guard<std::mutex> g(lock);
    // Returns a copy taken under the lock, so order and evictions work on a snapshot while workers
    // keep appending.
    return list;
}

// Keeps every add event of the given kind in arrival order, so a token that loads again appears
// again.
std::vector<int> Recorder::order(bool gpu) const
{
    std::vector<int> out;
    for (const Event& e : events())
        if (e.gpu == gpu && e.added)
            out.push_back(e.token);
    return out;
}

std::vector<int> Recorder::evictions(bool gpu) const
{
    std::vector<int> out;
    for (const Event& e : events())
        if (e.gpu == gpu && !e.added)
            out.push_back(e.token);
    return out;
}

void Recorder::clear()
{
    std::lock_guard<std::mutex> g(lock);
    list.clear();
}

// Paths come back in index order, so photo<i>.jpg sits at position i and matches the numbering
// used by Recorder::watch.
std::vector<QString> writePhotos(const QTemporaryDir& dir, int count, int w, int h)
{
    std::vector<QString> paths;
    for (int i = 0; i < count; ++i) {
        const QString path = dir.filePath(QStringLiteral("photo%1.jpg").arg(i));
        photofixtures::save(photofixtures::pattern(w, h, i), path);
        paths.push_back(path);
    }
    return paths;
}

} // namespace chainutil
