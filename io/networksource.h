// The network side of the multiresolution engine: a loader of its own (io
// request.h) that carries every HTTP range request of the vtn models, so that
// stopping the patch chain can abort exactly their transfers.
#pragma once

#include "request.h"

#include <QObject>
#include <cstdint>
#include <string>

namespace vor {

// Replies are checked before their bytes are accepted (see io::HttpGet):
// status 206, a Content-Range naming exactly the requested bytes, and a body
// of exactly the requested length. A server that ignores Range answers 200
// with the whole file; that read fails (the transfer is stopped as soon as
// the status is known), so the whole file is never downloaded. Every failure
// other than a cancellation writes the debug message
//   Could not load data from: <url>
//   "<reason>"
// and yields null. Cancelled transfers yield null silently. Transient failures
// are first retried by the loader's retry policy (io::RetryPolicy): with the
// default policy a request waits for a server that stops answering until it
// is cancelled.
class NetworkSource : public QObject
{
    Q_OBJECT

public:
    // Starts the loader's thread. A transfer during which no byte moves for
    // stallTimeoutMs is given up (and asked again, as the retry policy says),
    // so that a stalled connection cannot hold a requester for ever.
    explicit NetworkSource(int stallTimeoutMs = io::Loader::defaultStallTimeoutMs);
    // Cancels everything in flight, stops the thread and waits for it; every
    // requester still waiting gets null. Call on the creating thread.
    ~NetworkSource() override;

    // Fetches `size` bytes at `offset` of `url` (http:// or https://, any
    // letter case; UTF-8). Blocks until done. Returns a new buffer (new
    // uint8_t[], owned by the caller) of exactly `size` bytes, or null on
    // failure, cancellation, size 0 or during destruction. Any thread
    // except the loader's.
    uint8_t* fetch(const std::string& url, uint64_t offset, uint64_t size);
    // As fetch() of the first `size` bytes, but a resource shorter than
    // that is no failure: *got tells how many bytes the buffer holds.
    uint8_t* fetchPrefix(const std::string& url, uint64_t size, uint32_t* got);

    // The loader, for requests of several ranges at once.
    io::Loader& loader() { return _loader; }
    // Transfers currently in flight; for tests and diagnostics.
    int inFlight() const { return _loader.inFlight(); }

signals:
    // Cancels every transfer queued or in flight; their requesters get null,
    // silently. May be emitted from any thread (the connection is direct).
    void abortRequested();

private:
    // The part's bytes, or null after the debug message (none when cancelled).
    static uint8_t* take(const std::string& url, io::Part part);

    io::Loader _loader;
};

} // namespace vor
