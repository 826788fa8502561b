// Helpers for tests that run the photo chain: waiting with the event loop
// turning, a record of the tokens' signals from the worker threads, and a
// set of photos on disk.
#pragma once

#include "photos/caches.h"

#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace chainutil {

// Turns the event loop until pred() holds; false after timeoutMs.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 20000);
// Waits until the chain has loaded and uploaded nothing new for quietMs;
// false after timeoutMs.
bool waitSettled(ImageController* chain, int quietMs = 400, int timeoutMs = 20000);

// Token signals as the workers emit them (direct connections).
class Recorder
{
public:
    struct Event
    {
        int token;
        bool gpu;   // GPUchanged, else RAMchanged
        bool added; // non-null data or a texture name
    };
    // Tokens are numbered by their position in the vector.
    void watch(const std::vector<ImageToken*>& tokens);
    std::vector<Event> events() const;
    // Tokens in the order of their first RAM load / upload.
    std::vector<int> order(bool gpu) const;
    // Tokens in the order they left the GPU.
    std::vector<int> evictions(bool gpu) const;
    void clear();

private:
    mutable std::mutex lock;
    std::vector<Event> list;
};

// Photos of the given size written as JPEG files photo<i>.jpg in dir.
std::vector<QString> writePhotos(const QTemporaryDir& dir, int count, int w, int h);

} // namespace chainutil
