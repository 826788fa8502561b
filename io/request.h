// The one way this program reads bytes: whole resources or batches of byte
// ranges, from a local file or over http(s), asynchronously, by priority,
// cancellable, with every failure classed so that a caller can tell a retry
// from a lost cause. Every other reading entry point (MDataSource and its
// subclasses, the vor range sources, the photo formats) is built on this.
#pragma once

#include "retrypolicy.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace io {

// Why a range was not delivered.
enum class Failure
{
    None,      // delivered
    Cancelled, // Ticket::cancel(), Loader::cancelAll() or the loader stopping
    Transient, // may work if asked again: a timeout or a stalled transfer, a
               // connection refused or reset, a host name that did not resolve,
               // HTTP 5xx, 408 and 429
    Permanent  // asking again gives the same answer: HTTP 404 and the other
               // 4xx, a reply that does not cover exactly the requested range,
               // a TLS failure, a missing or unreadable local file, a range
               // outside a local file, an empty or overflowing range
};

// "none", "cancelled", "transient" or "permanent".
const char* failureName(Failure failure);

// size bytes starting at offset. A range must have size > 0 and fit in 64 bits
// (offset + size - 1 <= UINT64_MAX) and size <= INT32_MAX; anything else fails
// as Permanent without a transfer.
struct Range
{
    uint64_t offset = 0;
    uint64_t size = 0;
};

// What one request asks for.
struct Request
{
    // A local path, or a web address (see isHttpUrl() in io/weburl.h). A local
    // path is used as it is, never percent-decoded; a web address is sent with
    // its path percent-encoded as UTF-8 (escapes already in it are kept, not
    // encoded again).
    QString location;
    // The ranges wanted, reported one by one. Empty: the whole resource,
    // reported as one part.
    std::vector<Range> ranges;
    // Larger first; equal priorities in submission order. Decides which of
    // the waiting requests the loader starts next; a transfer already
    // running is never preempted.
    int priority = 0;
    // Ranges of this request that lie close together travel in one
    // transfer: sorted by offset, a range joins the previous ones when the
    // gap between them is at most joinGap bytes (read and dropped) and the
    // transfer stays within joinSpan bytes. Each range is still reported on
    // its own, as soon as its transfer ends; a transfer that fails (or does
    // not cover what it asked for) fails each of its ranges alike. Transfers
    // queue in the order of their first range in `ranges`. joinSpan 0: every
    // range is a transfer of its own.
    uint64_t joinGap = 0;
    uint64_t joinSpan = 0;
    // The resource may end inside a range: its part then holds the bytes up
    // to the end (part.range.size says how many) instead of failing, so a
    // prefix of unknown length can be read in one go. Such ranges are not
    // joined.
    bool mayEndEarly = false;
};

// The outcome of one range (or of a whole read).
struct Part
{
    // The range asked for; for a whole read {0, bytes read}.
    Range range;
    Failure failure = Failure::None;
    // One line on why it failed (the server's or the file system's words
    // where there are some); empty when delivered.
    QString reason;
    // When delivered: exactly range.size bytes, allocated with new[] and
    // owned by the receiver of the part (release() it to keep it, it is freed
    // with delete[] otherwise). Never null when delivered: an empty whole
    // resource gets a block of one byte with range.size 0. Null on failure.
    std::unique_ptr<char[]> data;
    // A transient failure whose server said when to come back (Retry-After):
    // the wait in ms, already capped; -1 when it did not say.
    int64_t retryAfterMs = -1;

    bool ok() const { return failure == Failure::None; }
};

// Called once per range, in any order, on the loader's thread (or, when the
// loader is already stopping, on the submitting thread inside submit(), with
// Cancelled). Keep it short and do not block: post the part to where it is
// wanted. It may submit and cancel requests, but must not detach or destroy
// its own Ticket (that waits for the handler to return).
using PartHandler = std::function<void(int index, Part part)>;
// Whole reads over http only: bytes received so far and the total (-1 while
// the server has not said). Loader thread, between the start of the transfer
// and the part.
using ProgressHandler = std::function<void(int64_t received, int64_t total)>;

class Batch;

// Gives the blocking reads made on this thread (Loader::read() and
// readOne() without a cancel flag of their own) a cancel flag for as long as
// the scope lives, so that a worker whose reads lie deep inside a decoder can
// still be cut short. Scopes nest; the flag must outlive the scope.
class CancelScope
{
public:
    explicit CancelScope(const std::atomic<bool>* flag);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    // The innermost scope's flag on this thread; null outside any.
    static const std::atomic<bool>* current();

private:
    const std::atomic<bool>* const _previous;
};

// The submitter's handle on one request. Move-only.
class Ticket
{
public:
    Ticket() = default;
    explicit Ticket(std::shared_ptr<Batch> batch) : _batch(std::move(batch)) {}
    // detach(): after the destructor returns no handler of this request runs
    // any more, and the transfers still running are cancelled.
    ~Ticket();
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // Any thread, any number of times. Every range not reported yet is
    // reported as Cancelled soon after (a running transfer is aborted, a
    // local read already begun completes first); ranges already reported
    // stay as they were.
    void cancel();
    // cancel(), then waits for a handler that is running right now and makes
    // sure none runs afterwards: what is still owed is dropped. Any thread
    // but the loader's (from a handler it would wait for itself).
    void detach();
    // True once every range has been reported (or the ticket is detached).
    bool finished() const;
    bool valid() const { return _batch != nullptr; }

private:
    std::shared_ptr<Batch> _batch;
};

// A thread of its own that carries requests: the http transfers run there
// through its own network manager (several at once, up to maxTransfers in
// all and maxPerServer to one scheme, host and port, over kept-alive
// connections; HTTP/2 over https where the server offers it, and then up to
// maxPerMultiplexed to that server, outside maxTransfers: they share one
// connection, so a link's latency is paid once for many of them; TLS
// trust is the process's default configuration, see
// trustCertificatesFromEnvironment()), and local files are read there, one
// read at a time. Http needs a QCoreApplication to exist when the loader is
// made (its thread runs Qt's event loop); without one the loader still reads
// local files, and http requests fail as Permanent with the reason. Construction
// and destruction on one thread; submit(), cancelAll() and inFlight() from any
// thread.
//
// Transient failures of http transfers are retried here, by the loader's
// retry policy (see RetryPolicy), and reach the handler only when the policy
// gives up: a server that fails is given one probe transfer at a time, after
// a back-off, while its other transfers wait in the queue; the first answer
// from it (success or permanent failure) lets everything go again. A
// cancelled request is never retried and its ranges are reported Cancelled
// as usual.
class Loader
{
public:
    static constexpr int defaultStallTimeoutMs = 10000;

    // stallTimeoutMs: an http transfer during which no byte moves for that
    // long fails as Transient ("no data arrived for <n> ms"). maxTransfers:
    // http transfers running at once (at least 1); the rest wait by priority.
    // maxPerServer: of those, the most to one server (at least 1).
    // maxPerMultiplexed (at least 1): the most to a server whose last
    // transfer that was not cancelled came over a multiplexed (HTTP/2)
    // connection. Until one has, a server gets maxPerServer; one that then
    // answers over HTTP/1.1 goes back to it.
    static constexpr int defaultPerServer = 4;
    static constexpr int defaultPerMultiplexed = 48;
    explicit Loader(int stallTimeoutMs = defaultStallTimeoutMs, int maxTransfers = 6,
                    int maxPerServer = defaultPerServer,
                    int maxPerMultiplexed = defaultPerMultiplexed);
    // Cancels everything queued or running (reported as Cancelled), stops
    // the thread and waits for it. Requests submitted from now on are
    // answered Cancelled at once.
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // The loader of whole-resource reads (index, photos, meshes and their
    // side files, local vtn ranges): made on first use, stopped when the
    // application object is destroyed (or at exit without one). Thread-safe.
    static Loader& shared();

    // Queues the request and returns at once. onPart runs once per range
    // (once for a whole read), see PartHandler; onProgress may be empty.
    Ticket submit(Request request, PartHandler onPart, ProgressHandler onProgress = {});
    // Blocking convenience on top of submit(): waits for every part and
    // returns them in request order. A set cancel flag (checked every 20 ms;
    // it must outlive the call) cancels the request, whose parts then come
    // back Cancelled. Any thread but this loader's, where every part is
    // Cancelled at once.
    std::vector<Part> read(Request request, const std::atomic<bool>* cancel = nullptr);
    // read() of one part: the whole resource at location (range null) or
    // one range of it, with read()'s cancel flag and thread rule.
    Part readOne(const QString& location, const Range* range = nullptr,
                 const std::atomic<bool>* cancel = nullptr);
    // Cancels every request queued or running now (not those submitted
    // later): each of their unreported ranges is reported Cancelled.
    void cancelAll();
    // Http transfers running now; for tests and diagnostics.
    int inFlight() const;
    // Transfers started (http and local) since construction, and the bytes
    // they delivered; for benchmarks and diagnostics.
    int64_t transfersStarted() const;
    int64_t bytesDelivered() const;
    bool isLoaderThread() const;

    // The retry policy of this loader; until one is set, the process's
    // default at the moment of each decision. Any thread.
    void setRetryPolicy(const RetryPolicy& policy);
    RetryPolicy retryPolicy() const;
    // The default for loaders without a policy of their own: retry until
    // cancelled unless a program says otherwise (a command-line tool gives
    // up, a viewer waits). Any thread.
    static void setDefaultRetryPolicy(const RetryPolicy& policy);
    static RetryPolicy defaultRetryPolicy();
    // Servers that are failing now (waiting for a probe to answer), counted
    // over every loader of the process; for the status line. Any thread.
    static int serversNotAnswering();
    // Of this loader alone.
    int failingServers() const;

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

} // namespace io
