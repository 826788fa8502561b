// When to ask a failing server again: the back-off schedule, the server's
// Retry-After, and the state kept per server (scheme, host, port) so that a
// server that stops answering gets one probe at a time instead of every
// waiting request at once. No network and no clock of its own: times are
// milliseconds on whatever steady clock the caller passes in, so that tests
// can drive it.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <map>
#include <vector>

namespace io {

// How transient failures are retried.
struct RetryPolicy
{
    // The first wait after a server fails, doubled after each failed probe
    // up to maxDelayMs. The wait actually taken is drawn from [d/2, d], so
    // that clients which failed together do not come back together.
    int64_t firstDelayMs = 500;
    int64_t maxDelayMs = 30000;
    // A server's Retry-After replaces the computed wait, up to this.
    int64_t retryAfterCapMs = 60000;
    // Once a server has failed for this long without answering, what waits
    // for it fails Transient instead of waiting longer. -1: wait until the
    // request is cancelled; 0: no retry at all, the first transient failure
    // is reported.
    int64_t giveUpAfterMs = -1;

    static RetryPolicy never()
    {
        RetryPolicy p;
        p.giveUpAfterMs = 0;
        return p;
    }
    bool retries() const { return giveUpAfterMs != 0; }
};

// The wait before probe number `failures` + 1 of a server that has failed
// `failures` times in a row (failures >= 1): min(maxDelayMs, firstDelayMs *
// 2^(failures-1)) scaled into [1/2, 1] by jitter (0 <= jitter < 1).
int64_t backoffDelayMs(const RetryPolicy& policy, int failures, double jitter);

// The wait a Retry-After header asks for, in ms, capped by the policy: either
// delta-seconds ("120") or an HTTP date, read against `now`. -1 when the
// value is absent or unreadable; a date in the past gives 0.
int64_t retryAfterMs(const RetryPolicy& policy, const QByteArray& value, const QDateTime& now);

// One server's health, as seen by the transfers sent to it.
class ServerState
{
public:
    // May a transfer to this server start now, with `running` of them
    // already running and at most maxPerServer allowed? A healthy server
    // takes up to maxPerServer; a failing one takes a single probe once its
    // wait is over, and nothing while that probe runs.
    bool mayStart(int64_t nowMs, int running, int maxPerServer) const;
    // A transfer started; true if it is the failing server's probe.
    bool started(int64_t nowMs);
    // The server answered (a success, or an answer that asking again would
    // not change) transfer number `transfer` (transfers numbered from 1 in
    // the order they started): it is healthy again, unless that transfer
    // was already running when the server began to fail (its answer does
    // not lift a wait the server asked for).
    void answered(uint64_t transfer);
    // Back to healthy, whatever happened.
    void clear();
    // A transfer failed transiently. retryAfter: the server's Retry-After
    // in ms (-1 for none); jitter in [0, 1); startedSoFar: the number of the
    // last transfer started. A probe's failure (or the first failure of a
    // healthy server) schedules the next probe; the failures of other
    // transfers that were already running add nothing.
    void failed(int64_t nowMs, bool probe, int64_t retryAfter, double jitter,
                const RetryPolicy& policy, uint64_t startedSoFar = 0);
    // The probe was cancelled without an answer: another may go at once.
    void probeDropped() { _probing = false; }

    bool failing() const { return _failures > 0; }
    int failures() const { return _failures; }
    // When the next probe may go (meaningful while failing).
    int64_t nextProbeMs() const { return _nextProbe; }
    // Since when the server has been failing.
    int64_t failingSinceMs() const { return _since; }
    // Failing for longer than the policy lets a request wait.
    bool givenUp(int64_t nowMs, const RetryPolicy& policy) const;

private:
    int _failures = 0;
    int64_t _nextProbe = 0;
    int64_t _since = 0;
    uint64_t _startedBefore = 0; // transfers up to this one predate the failure
    bool _probing = false;
};

// The states of the servers a loader talks to, by server key.
class ServerTable
{
public:
    ServerState& operator[](const QString& server) { return _servers[server]; }
    // The state of a server, or null when nothing is known about it.
    const ServerState* find(const QString& server) const;
    // Forgets servers that are healthy (their state says nothing).
    void prune();
    // Servers failing now.
    int failingCount() const;
    std::vector<QString> failingServers() const;
    // The earliest moment a failing server may be probed; -1 for none.
    int64_t nextProbeMs() const;

private:
    std::map<QString, ServerState> _servers;
};

} // namespace io
