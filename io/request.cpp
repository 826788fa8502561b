// The loader: a queue by priority, a thread with a network manager, and the
// bookkeeping that reports every range exactly once.
#include "request.h"

#include "failure.h"
#include "httpget.h"
#include "localfile.h"
#include "weburl.h"

#include "core/tsanannotate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>

namespace io {

namespace {

// OpenSSL frees its global and per-thread state from an exit handler. Qt's
// HTTP thread can still be ending when main() returns (QThread::wait() returns
// before the thread's thread-local destructors have run), and OpenSSL's
// per-thread destructor then frees the same state as the exit handler: a
// double free or a leak, about one exit in six after an https transfer. The
// state is left to the system at exit instead. Done before main(), so it
// precedes Qt's first use of the library (the flag only counts on the first
// initialisation).
[[maybe_unused]] const bool tlsStateKeptAtExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

} // namespace

// A QMutexLocker that also shows the thread sanitizer the order the mutex
// makes: Qt is not instrumented, and a contended QMutex is invisible to it.
class Locker
{
public:
    Locker(QMutex* mutex, void* tag) : _lock(mutex), _tag(tag) { vor::tsanAcquire(tag); }
    ~Locker() { vor::tsanRelease(_tag); }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

private:
    QMutexLocker<QMutex> _lock;
    void* const _tag;
};

// One submitted request: what it asks for, its handlers and which of its
// ranges have been reported. Shared by the Ticket and the loader.
class Batch
{
public:
    Batch(Request r, PartHandler onPart, ProgressHandler onProgress)
        : request(std::move(r)), server(serverOf(request.location)), _onPart(std::move(onPart)),
          _onProgress(std::move(onProgress)), _reported(parts(), false), _remaining(parts())
    {
    }

    // Scheme, host and port of a web address; empty for a local path.
    static QString serverOf(const QString& location)
    {
        if (!isHttpUrl(location))
            return {};
        const QUrl url = webUrl(location);
        return url.scheme().toLower() + QStringLiteral("://") + url.host().toLower() +
               QLatin1Char(':') + QString::number(url.port(-1));
    }

    int parts() const { return request.ranges.empty() ? 1 : int(request.ranges.size()); }
    bool whole() const { return request.ranges.empty(); }
    const Range* range(int index) const
    {
        return whole() ? nullptr : &request.ranges[size_t(index)];
    }

    // Hands a part to the handler unless that index was reported already or
    // the ticket is detached. Any thread.
    void report(int index, Part part)
    {
        Locker lock(&_handlerLock, this);
        if (_reported[size_t(index)])
            return;
        _reported[size_t(index)] = true;
        --_remaining;
        if (!_detached && _onPart)
            _onPart(index, std::move(part));
    }
    void progress(qint64 received, qint64 total)
    {
        Locker lock(&_handlerLock, this);
        if (!_detached && _onProgress)
            _onProgress(received, total);
    }
    void detach()
    {
        Locker lock(&_handlerLock, this);
        _detached = true;
    }
    // Lock-free, so that the loader may ask while holding its own lock (a
    // handler may submit or cancel, taking that lock inside this one's).
    bool finished() const { return _remaining.load() == 0 || _detached.load(); }

    const Request request;
    const QString server;
    std::atomic<bool> cancelled{false};
    std::weak_ptr<Loader::Core> core;

private:
    QMutex _handlerLock; // held while a handler runs: detach() waits for it
    PartHandler _onPart;
    ProgressHandler _onProgress;
    std::vector<bool> _reported;        // guarded by _handlerLock
    std::atomic<int> _remaining;        // written under _handlerLock
    std::atomic<bool> _detached{false}; // written under _handlerLock
};

namespace {

// Servers failing now over every loader of the process.
std::atomic<int> failingServersOfProcess{0};

QMutex defaultRetryLock;
RetryPolicy defaultRetry; // guarded by defaultRetryLock

Part cancelledPart(const Range* range)
{
    Part p;
    if (range)
        p.range = *range;
    p.failure = Failure::Cancelled;
    p.reason = QStringLiteral("cancelled");
    return p;
}

// An empty range, one whose last byte does not fit in 64 bits, or one too
// large to ask a server for: refused before any transfer.
bool validRange(const Range& r)
{
    return r.size > 0 && r.offset <= UINT64_MAX - (r.size - 1) && r.size <= uint64_t(INT32_MAX);
}

// One transfer of one batch, waiting in the queue or running: a single
// range (index), or several joined ranges (members, read as span).
struct Unit
{
    std::shared_ptr<Batch> batch;
    int index = 0;
    std::vector<int> members; // empty: index alone
    Range span;
    uint64_t number = 0; // submission order, the queue's tie-break
    int resent = 0;      // times the server refused to start it
    // Not started before this time (steady clock, ms): a refused transfer
    // waits for its server's old connection to close.
    int64_t notBefore = 0;

    bool joined() const { return !members.empty(); }
};

// The transfers of a batch: one per range, or joined ranges where the
// request allows, in the order of their first range in the request.
std::vector<Unit> unitsOf(const std::shared_ptr<Batch>& batch)
{
    const Request& r = batch->request;
    std::vector<Unit> units;
    if (r.ranges.empty() || r.joinSpan == 0 || r.mayEndEarly || r.ranges.size() == 1) {
        for (int i = 0; i < batch->parts(); ++i)
            units.push_back(Unit{batch, i, {}, {}});
        return units;
    }
    std::vector<int> order(r.ranges.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return r.ranges[size_t(a)].offset < r.ranges[size_t(b)].offset;
    });
    Unit current;
    uint64_t end = 0;
    auto close = [&] {
        if (current.members.empty())
            return;
        current.index = *std::min_element(current.members.begin(), current.members.end());
        current.span.size = end - current.span.offset;
        if (current.members.size() == 1)
            current.members.clear();
        units.push_back(std::move(current));
        current = Unit{};
    };
    for (int i : order) {
        const Range& x = r.ranges[size_t(i)];
        if (!validRange(x)) {
            units.push_back(Unit{batch, i, {}, {}}); // refused on its own
            continue;
        }
        const uint64_t xEnd = x.offset + x.size;
        const bool fits = !current.members.empty() && x.offset <= end + r.joinGap &&
                          std::max(end, xEnd) - current.span.offset <= r.joinSpan &&
                          xEnd >= x.offset; // no wrap
        if (!fits) {
            close();
            current.batch = batch;
            current.span.offset = x.offset;
            end = xEnd;
        }
        current.members.push_back(i);
        end = std::max(end, xEnd);
    }
    close();
    std::stable_sort(units.begin(), units.end(),
                     [](const Unit& a, const Unit& b) { return a.index < b.index; });
    return units;
}

// Hands the outcome of a unit's transfer to its ranges: as it is for a
// single range, cut into the ranges' bytes for joined ones.
void deliver(const Unit& u, Part outcome)
{
    Batch* b = u.batch.get();
    if (!u.joined()) {
        b->report(u.index, std::move(outcome));
        return;
    }
    for (int i : u.members) {
        const Range& r = *b->range(i);
        Part p;
        p.range = r;
        if (!outcome.ok()) {
            p.failure = outcome.failure;
            p.reason = outcome.reason;
        } else {
            p.data.reset(new char[r.size]);
            std::memcpy(p.data.get(), outcome.data.get() + (r.offset - u.span.offset), r.size);
        }
        b->report(i, std::move(p));
    }
}

// Every range of a unit reported Cancelled.
void reportCancelled(const Unit& u)
{
    if (!u.joined()) {
        u.batch->report(u.index, cancelledPart(u.batch->range(u.index)));
        return;
    }
    for (int i : u.members)
        u.batch->report(i, cancelledPart(u.batch->range(i)));
}

// Times a transfer the server refused to start is sent again before its
// failure is reported, and the wait before the first resend (doubled for
// each next one, up to 2 s: about 5 s in all). The refusals come while the
// server finishes the streams it did accept on its old connection, which
// takes a moment; a new connection is made once it has closed.
constexpr int kMaxResends = 8;
constexpr int64_t kFirstResendMs = 25;

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Queue order: larger priority first, then submission order.
struct QueueKey
{
    int priority;
    uint64_t number;
    bool operator<(const QueueKey& o) const
    {
        return priority != o.priority ? priority > o.priority : number < o.number;
    }
};

} // namespace

class LoaderEngine;

struct Loader::Core
{
    Core(int stall, int max, int perServer, int perMultiplexed)
        : stallTimeoutMs(stall), maxTransfers(max), maxPerServer(perServer),
          maxPerMultiplexed(perMultiplexed)
    {
    }

    const int stallTimeoutMs;
    const int maxTransfers;
    const int maxPerServer;
    const int maxPerMultiplexed;
    std::atomic<int> inFlight{0};
    std::atomic<int64_t> started{0};
    std::atomic<int64_t> delivered{0};
    std::atomic<int> failingServers{0};
    QThread* thread = nullptr; // owned by the Loader

    // Guards everything below. Never held while a handler runs.
    QMutex lock;
    bool stopping = false;
    LoaderEngine* engine = nullptr; // lives on the thread while it runs
    bool eventLoop = false;         // the thread runs Qt's event loop
    bool woken = false;             // without it: work arrived, see wakeUp
    QWaitCondition wakeUp;
    std::map<QueueKey, Unit> queue; // waiting units, the next first
    uint64_t submitted = 0;
    // Every batch not known to be finished, for cancelAll().
    std::vector<std::weak_ptr<Batch>> active;
    std::optional<RetryPolicy> retry; // none: the process's default

    // Tells the engine to look at the queue and the cancel flags again.
    // Called with lock held.
    void wake();
};

// The loader thread's side: starts units by priority, runs local reads,
// keeps the http transfers and sweeps cancelled batches.
class LoaderEngine : public QObject
{
    Q_OBJECT
public:
    // A transfer on its way.
    struct Running
    {
        Unit unit;
        bool probe = false;  // the one transfer let through to a failing server
        uint64_t number = 0; // in the order transfers started, from 1
    };

    // withEvents: the thread runs an event loop, which http transfers need.
    LoaderEngine(Loader::Core* core, bool withEvents) : _core(core), _jitter(std::random_device{}())
    {
        _clock.start();
        if (!withEvents)
            return;
        _manager = std::make_unique<QNetworkAccessManager>();
        _manager->setAutoDeleteReplies(false);
        _probeTimer = new QTimer(this);
        _probeTimer->setSingleShot(true);
        connect(_probeTimer, &QTimer::timeout, this, [this] { pump(); });
    }
    ~LoaderEngine() override { setFailing(0); }

    // Starts what the queue and the transfer limit allow.
    void pump()
    {
        giveUp();
        for (;;) {
            Unit unit;
            if (!takeNext(&unit))
                break;
            start(unit);
        }
        wakeForResends();
        forgetIdleServers();
        armProbeTimer();
    }

public slots:
    // Reports the queued units of cancelled batches and aborts their
    // transfers, then starts what may start. Invoked by name from other
    // threads: nothing allocated there crosses over with the call.
    void sweep()
    {
        std::vector<Unit> dropped;
        {
            Locker lock(&_core->lock, _core);
            for (auto it = _core->queue.begin(); it != _core->queue.end();) {
                if (it->second.batch->cancelled.load()) {
                    dropped.push_back(std::move(it->second));
                    it = _core->queue.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (Unit& u : dropped)
            reportCancelled(u);
        // cancel() reports at once and removes the transfer from the map.
        std::vector<HttpGet*> stopping;
        for (const auto& [get, run] : _running)
            if (run.unit.batch->cancelled.load())
                stopping.push_back(get);
        for (HttpGet* get : stopping)
            get->cancel();
        pump();
    }

public:
    // Thread end: everything left is cancelled.
    void shutdown()
    {
        {
            Locker lock(&_core->lock, _core);
            for (auto& [key, unit] : _core->queue)
                unit.batch->cancelled = true;
        }
        for (auto& [get, run] : _running)
            run.unit.batch->cancelled = true;
        sweep();
    }

private:
    bool takeNext(Unit* out)
    {
        Locker lock(&_core->lock, _core);
        const bool full = int(_bound.size()) >= _core->maxTransfers;
        for (auto it = _core->queue.begin(); it != _core->queue.end(); ++it) {
            const Unit& u = it->second;
            // A local read takes no transfer slot, so it never waits behind
            // a server; a cancelled unit is answered at once.
            const bool http = !u.batch->server.isEmpty() && !u.batch->cancelled.load();
            if (http && u.notBefore > 0 && u.notBefore > steadyMs()) {
                _nextResend = _nextResend > 0 ? std::min(_nextResend, u.notBefore) : u.notBefore;
                continue;
            }
            if (http && ((full && !multiplexed(u.batch->server)) || !serverTakes(u.batch->server)))
                continue;
            *out = std::move(it->second);
            _core->queue.erase(it);
            return true;
        }
        return false;
    }

    // A pump when the earliest resend that had to wait is due (timers may
    // fire a little early: the pump then sets the next one).
    void wakeForResends()
    {
        if (_nextResend == 0 || !_manager)
            return;
        const int64_t due = _nextResend;
        _nextResend = 0;
        if (_wakeAt > 0 && _wakeAt <= due)
            return; // a pump is coming sooner
        _wakeAt = due;
        const int64_t in = std::max<int64_t>(1, due - steadyMs() + 1);
        QTimer::singleShot(int(in), Qt::PreciseTimer, this, [this] {
            _wakeAt = 0;
            pump();
        });
    }

    bool multiplexed(const QString& server) const { return _multiplexed.count(server) > 0; }

    int runningTo(const QString& server) const
    {
        const auto it = _perServer.find(server);
        return it == _perServer.end() ? 0 : it->second;
    }

    bool serverTakes(const QString& server) const
    {
        const ServerState* s = _servers.find(server);
        const int running = runningTo(server);
        const int limit = multiplexed(server) ? _core->maxPerMultiplexed : _core->maxPerServer;
        return s ? s->mayStart(now(), running, limit) : running < limit;
    }

    int64_t now() const { return _clock.elapsed(); }

    RetryPolicy policy() const
    {
        {
            Locker lock(&_core->lock, _core);
            if (_core->retry)
                return *_core->retry;
        }
        return Loader::defaultRetryPolicy();
    }

    // Keeps this loader's count of failing servers, and the process's.
    void setFailing(int count)
    {
        const int before = _core->failingServers.exchange(count);
        failingServersOfProcess += count - before;
    }

    // The units of a failing server that the policy no longer lets wait
    // fail Transient, with the server's last reason.
    void giveUp()
    {
        const RetryPolicy p = policy();
        if (p.giveUpAfterMs < 0)
            return;
        std::vector<Unit> dropped;
        {
            Locker lock(&_core->lock, _core);
            for (auto it = _core->queue.begin(); it != _core->queue.end();) {
                const ServerState* s = _servers.find(it->second.batch->server);
                if (s && s->givenUp(now(), p)) {
                    dropped.push_back(std::move(it->second));
                    it = _core->queue.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (Unit& u : dropped)
            failGivenUp(u);
    }

    void failGivenUp(const Unit& u)
    {
        const QString& server = u.batch->server;
        Part p;
        p.failure = Failure::Transient;
        p.reason = QStringLiteral("%1 has not answered for %2 s: %3")
                       .arg(server)
                       .arg(double(now() - _servers[server].failingSinceMs()) / 1000.0, 0, 'f', 1)
                       .arg(_lastReason[server]);
        if (!u.joined() && u.batch->range(u.index))
            p.range = *u.batch->range(u.index);
        deliver(u, std::move(p));
    }

    // A failing server that nothing waits for any more is forgotten: its
    // next request goes as to any server, and the status line clears.
    void forgetIdleServers()
    {
        if (_servers.failingCount() == 0) {
            setFailing(0);
            return;
        }
        std::map<QString, int> waiting;
        {
            Locker lock(&_core->lock, _core);
            for (const auto& [key, u] : _core->queue)
                ++waiting[u.batch->server];
        }
        for (const auto& [get, run] : _running)
            ++waiting[run.unit.batch->server];
        for (const QString& server : _servers.failingServers()) {
            if (waiting.count(server))
                continue;
            _servers[server].clear();
            _lastReason.erase(server);
        }
        _servers.prune();
        setFailing(_servers.failingCount());
    }

    void armProbeTimer()
    {
        if (!_probeTimer)
            return;
        const int64_t next = _servers.nextProbeMs();
        if (next < 0) {
            _probeTimer->stop();
            return;
        }
        _probeTimer->start(int(std::clamp<int64_t>(next - now(), 0, INT_MAX)));
    }

    // The outcome of a transfer, as far as its server's health goes. True
    // when the unit goes back into the queue to be tried again.
    bool judge(const Unit& unit, const Running& run, const Part& part)
    {
        const QString& server = unit.batch->server;
        if (part.failure == Failure::Cancelled) {
            if (run.probe)
                _servers[server].probeDropped();
            return false;
        }
        if (part.failure != Failure::Transient) {
            if (const ServerState* s = _servers.find(server); s && s->failing()) {
                _servers[server].answered(run.number);
                _servers.prune();
                setFailing(_servers.failingCount());
            }
            return false;
        }
        const RetryPolicy p = policy();
        if (!p.retries())
            return false;
        const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(_jitter);
        _servers[server].failed(now(), run.probe, part.retryAfterMs, jitter, p, _transfers);
        _lastReason[server] = part.reason;
        setFailing(_servers.failingCount());
        if (unit.batch->cancelled.load() || _servers[server].givenUp(now(), p))
            return false;
        Locker lock(&_core->lock, _core);
        if (_core->stopping)
            return false;
        _core->queue.emplace(QueueKey{unit.batch->request.priority, unit.number}, unit);
        return true;
    }

    void start(const Unit& u)
    {
        Batch* b = u.batch.get();
        const Range* range = u.joined() ? &u.span : b->range(u.index);
        if (b->cancelled.load()) {
            reportCancelled(u);
        } else if (range && !validRange(*range)) {
            Part p;
            p.range = *range;
            p.failure = classify(Fault::BadRange);
            p.reason =
                QStringLiteral("cannot ask for %1 bytes at %2").arg(range->size).arg(range->offset);
            b->report(u.index, std::move(p));
        } else if (!isHttpUrl(b->request.location)) {
            ++_core->started;
            Part p = readLocal(b->request.location, range, b->request.mayEndEarly);
            if (p.ok())
                _core->delivered += int64_t(p.range.size);
            deliver(u, std::move(p));
        } else if (!_manager) {
            Part p;
            if (range)
                p.range = *range;
            p.failure = Failure::Permanent;
            p.reason = QStringLiteral("http needs an application object (QCoreApplication)");
            deliver(u, std::move(p));
        } else {
            startTransfer(u);
        }
    }

    void startTransfer(const Unit& u)
    {
        const std::shared_ptr<Batch>& batch = u.batch;
        const int index = u.index;
        HttpGet::Progress progress;
        if (batch->whole())
            progress = [batch](qint64 received, qint64 total) { batch->progress(received, total); };
        auto done = [this, unit = u](HttpGet* get, Part part) {
            const Running run = _running[get];
            _running.erase(get);
            _bound.erase(get);
            if (--_perServer[unit.batch->server] == 0)
                _perServer.erase(unit.batch->server);
            --_core->inFlight;
            get->deleteLater();
            // A server that stops taking new streams on a multiplexed
            // connection (as servers do after a set number of requests)
            // refuses the ones not started yet: they are sent again, in
            // their place in the queue, over the next connection.
            if (!part.ok() && part.failure != Failure::Cancelled && get->refusedBeforeStart() &&
                unit.resent < kMaxResends && !unit.batch->cancelled.load()) {
                Unit again = unit;
                const int64_t wait = std::min<int64_t>(2000, kFirstResendMs << unit.resent);
                ++again.resent;
                again.notBefore = steadyMs() + wait;
                {
                    Locker lock(&_core->lock, _core);
                    const QueueKey key{again.batch->request.priority, again.number};
                    _core->queue.emplace(key, std::move(again));
                }
                if (run.probe) // a refusal says nothing of the server's health
                    _servers[unit.batch->server].probeDropped();
                QMetaObject::invokeMethod(
                    this, [this] { pump(); }, Qt::QueuedConnection);
                return;
            }
            // The protocol the server spoke decides how many of the next
            // transfers may run to it at once (an aborted reply tells
            // nothing).
            if (part.failure != Failure::Cancelled) {
                if (get->multiplexed())
                    _multiplexed.insert(unit.batch->server);
                else
                    _multiplexed.erase(unit.batch->server);
            }
            if (part.ok())
                _core->delivered += int64_t(part.range.size);
            if (!part.ok() && unit.batch->cancelled.load()) {
                // Given up by its requester while it failed: an abort, not
                // a failure to report.
                if (run.probe)
                    _servers[unit.batch->server].probeDropped();
                reportCancelled(unit);
            } else if (!judge(unit, run, part)) {
                if (part.failure == Failure::Transient)
                    if (const ServerState* s = _servers.find(unit.batch->server);
                        s && s->givenUp(now(), policy()))
                        part.reason =
                            QStringLiteral("%1 has not answered for %2 s: %3")
                                .arg(unit.batch->server)
                                .arg(double(now() - s->failingSinceMs()) / 1000.0, 0, 'f', 1)
                                .arg(part.reason);
                deliver(unit, std::move(part));
            }
            // Not from inside the reply's signal: the next transfers start
            // from the event loop.
            QMetaObject::invokeMethod(
                this, [this] { pump(); }, Qt::QueuedConnection);
        };
        ++_core->inFlight;
        ++_core->started;
        ++_perServer[batch->server];
        const bool probe = _servers.find(batch->server) && _servers[batch->server].started(now());
        const Range* range = u.joined() ? &u.span : batch->range(index);
        auto* get = new HttpGet(_manager.get(), batch->request.location, range,
                                _core->stallTimeoutMs, done, progress, batch->request.mayEndEarly);
        _running.emplace(get, Running{u, probe, ++_transfers});
        if (!multiplexed(batch->server))
            _bound.insert(get);
    }

    Loader::Core* const _core;
    std::unique_ptr<QNetworkAccessManager> _manager; // null without an event loop
    std::map<HttpGet*, Running> _running;
    ServerTable _servers;
    std::map<QString, QString> _lastReason; // of each failing server
    QElapsedTimer _clock;
    QTimer* _probeTimer = nullptr; // wakes the queue when a probe may go
    std::mt19937 _jitter;
    uint64_t _transfers = 0;           // http transfers started
    std::map<QString, int> _perServer; // running transfers by server
    // Servers that answered over a multiplexed connection last time.
    std::set<QString> _multiplexed;
    // The running transfers that hold a connection of their own (they count
    // against maxTransfers).
    std::set<HttpGet*> _bound;
    // Resends waiting for their time: the earliest one skipped by the last
    // look at the queue, and when the pump planned for them runs (steady
    // clock, ms; 0: none).
    int64_t _nextResend = 0;
    int64_t _wakeAt = 0;
};

namespace {

class LoaderThread : public QThread
{
public:
    explicit LoaderThread(Loader::Core* core) : _core(core) {}

protected:
    void run() override
    {
        // Qt runs no event loop without an application object; tools and
        // tests without one still read local files, through a plain loop.
        const bool withEvents = QCoreApplication::instance() != nullptr;
        auto engine = std::make_unique<LoaderEngine>(_core, withEvents);
        {
            Locker lock(&_core->lock, _core);
            _core->engine = engine.get();
            _core->eventLoop = withEvents;
        }
        engine->pump();
        if (withEvents)
            exec();
        else
            waitAndPump(*engine);
        {
            Locker lock(&_core->lock, _core);
            _core->engine = nullptr;
        }
        engine->shutdown();
        engine.reset();
        vor::tsanRelease(_core);
    }

    void waitAndPump(LoaderEngine& engine)
    {
        for (;;) {
            {
                Locker lock(&_core->lock, _core);
                while (!_core->stopping && !_core->woken) {
                    vor::tsanRelease(_core);
                    _core->wakeUp.wait(&_core->lock);
                    vor::tsanAcquire(_core);
                }
                _core->woken = false;
                if (_core->stopping)
                    return;
            }
            engine.pump();
        }
    }

private:
    Loader::Core* const _core;
};

} // namespace

void Loader::Core::wake()
{
    if (engine && eventLoop)
        QMetaObject::invokeMethod(engine, "sweep", Qt::QueuedConnection);
    woken = true;
    wakeUp.wakeAll();
}

// ---------------------------------------------------------------- Ticket

Ticket::~Ticket()
{
    detach();
}

Ticket& Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        detach();
        _batch = std::move(other._batch);
    }
    return *this;
}

void Ticket::cancel()
{
    if (!_batch || _batch->cancelled.exchange(true))
        return;
    if (const std::shared_ptr<Loader::Core> core = _batch->core.lock()) {
        Locker lock(&core->lock, core.get());
        core->wake();
    }
}

void Ticket::detach()
{
    if (!_batch)
        return;
    cancel();
    _batch->detach();
    _batch.reset();
}

bool Ticket::finished() const
{
    return !_batch || _batch->finished();
}

// ---------------------------------------------------------------- Loader

Loader::Loader(int stallTimeoutMs, int maxTransfers, int maxPerServer, int maxPerMultiplexed)
    : _core(std::make_shared<Core>(stallTimeoutMs, maxTransfers > 0 ? maxTransfers : 1,
                                   maxPerServer > 0 ? maxPerServer : 1,
                                   maxPerMultiplexed > 0 ? maxPerMultiplexed : 1))
{
    _core->thread = new LoaderThread(_core.get());
    _core->thread->start(QThread::InheritPriority);
}

Loader::~Loader()
{
    {
        Locker lock(&_core->lock, _core.get());
        _core->stopping = true;
        _core->wakeUp.wakeAll();
    }
    _core->thread->quit();
    _core->thread->wait();
    vor::tsanAcquire(_core.get());
    delete _core->thread;
    _core->thread = nullptr;
}

Ticket Loader::submit(Request request, PartHandler onPart, ProgressHandler onProgress)
{
    auto batch =
        std::make_shared<Batch>(std::move(request), std::move(onPart), std::move(onProgress));
    batch->core = _core;
    {
        Locker lock(&_core->lock, _core.get());
        if (!_core->stopping) {
            for (Unit& u : unitsOf(batch)) {
                u.number = _core->submitted++;
                _core->queue.emplace(QueueKey{batch->request.priority, u.number}, std::move(u));
            }
            // Forget finished batches while here, so the list stays short.
            auto& active = _core->active;
            active.erase(std::remove_if(active.begin(), active.end(),
                                        [](const std::weak_ptr<Batch>& w) {
                                            const auto b = w.lock();
                                            return !b || b->finished();
                                        }),
                         active.end());
            active.push_back(batch);
            _core->wake();
            return Ticket(batch);
        }
    }
    for (int i = 0; i < batch->parts(); ++i)
        batch->report(i, cancelledPart(batch->range(i)));
    return Ticket(batch);
}

namespace {
thread_local const std::atomic<bool>* scopeCancel = nullptr;
} // namespace

CancelScope::CancelScope(const std::atomic<bool>* flag) : _previous(scopeCancel)
{
    scopeCancel = flag;
}

CancelScope::~CancelScope()
{
    scopeCancel = _previous;
}

const std::atomic<bool>* CancelScope::current()
{
    return scopeCancel;
}

std::vector<Part> Loader::read(Request request, const std::atomic<bool>* cancel)
{
    if (!cancel)
        cancel = CancelScope::current();
    const int n = request.ranges.empty() ? 1 : int(request.ranges.size());
    std::vector<Part> parts(static_cast<size_t>(n));
    if (isLoaderThread()) {
        for (int i = 0; i < n; ++i)
            parts[size_t(i)] =
                cancelledPart(request.ranges.empty() ? nullptr : &request.ranges[size_t(i)]);
        return parts;
    }
    // The parts vector and the semaphore outlive the ticket, whose
    // destruction (below) guarantees no handler runs afterwards.
    QSemaphore done;
    Ticket ticket = submit(std::move(request), [&parts, &done](int index, Part part) {
        parts[size_t(index)] = std::move(part);
        vor::tsanRelease(&parts);
        done.release();
    });
    for (int got = 0; got < n;) {
        if (done.tryAcquire(1, cancel ? 20 : -1)) {
            ++got;
            continue;
        }
        if (cancel && cancel->load())
            ticket.cancel();
    }
    vor::tsanAcquire(&parts);
    return parts;
}

Part Loader::readOne(const QString& location, const Range* range, const std::atomic<bool>* cancel)
{
    Request request;
    request.location = location;
    if (range)
        request.ranges = {*range};
    return std::move(read(std::move(request), cancel).front());
}

void Loader::cancelAll()
{
    Locker lock(&_core->lock, _core.get());
    for (const std::weak_ptr<Batch>& w : _core->active)
        if (const auto b = w.lock())
            b->cancelled = true;
    _core->wake();
}

int Loader::inFlight() const
{
    return _core->inFlight.load();
}

int64_t Loader::transfersStarted() const
{
    return _core->started.load();
}

int64_t Loader::bytesDelivered() const
{
    return _core->delivered.load();
}

bool Loader::isLoaderThread() const
{
    return QThread::currentThread() == _core->thread;
}

void Loader::setRetryPolicy(const RetryPolicy& policy)
{
    Locker lock(&_core->lock, _core.get());
    _core->retry = policy;
    _core->wake();
}

RetryPolicy Loader::retryPolicy() const
{
    {
        Locker lock(&_core->lock, _core.get());
        if (_core->retry)
            return *_core->retry;
    }
    return defaultRetryPolicy();
}

void Loader::setDefaultRetryPolicy(const RetryPolicy& policy)
{
    QMutexLocker lock(&defaultRetryLock);
    defaultRetry = policy;
}

RetryPolicy Loader::defaultRetryPolicy()
{
    QMutexLocker lock(&defaultRetryLock);
    return defaultRetry;
}

int Loader::serversNotAnswering()
{
    return failingServersOfProcess.load();
}

int Loader::failingServers() const
{
    return _core->failingServers.load();
}

namespace {

QMutex sharedLock;
std::unique_ptr<Loader> sharedLoader;

void stopShared()
{
    std::unique_ptr<Loader> going;
    {
        QMutexLocker lock(&sharedLock);
        going = std::move(sharedLoader);
    }
}

} // namespace

Loader& Loader::shared()
{
    QMutexLocker lock(&sharedLock);
    if (!sharedLoader) {
        sharedLoader = std::make_unique<Loader>();
        // Stopped with the application object: a network manager must not
        // outlive the application's own teardown.
        if (QCoreApplication::instance())
            qAddPostRoutine(stopShared);
    }
    return *sharedLoader;
}

} // namespace io

#include "request.moc"
