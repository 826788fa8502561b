// The back-off schedule and the per-server state machine.
#include "retrypolicy.h"

#include <QLocale>

#include <algorithm>

namespace io {

// Starts from firstDelayMs (at least 1) and doubles it failures - 1 times, stopping once
// maxDelayMs is reached so d cannot overflow. Example: 500 ms first, 30000 max, failures 4 gives
// 500, 1000, 2000, 4000; jitter 0.5 then returns 2000 + 1000 = 3000.
int64_t backoffDelayMs(const RetryPolicy& policy, int failures, double jitter)
{
    int64_t d = std::max<int64_t>(policy.firstDelayMs, 1);
    for (int i = 1; i < failures && d < policy.maxDelayMs; ++i)
        d *= 2;
    d = std::min(d, policy.maxDelayMs);
    jitter = std::clamp(jitter, 0.0, 1.0);
    // Taking the upper half as d - d/2 makes the result reach d for odd d as well, so the wait
    // always lies in [d/2, d].
    return d / 2 + int64_t(double(d - d / 2) * jitter);
}

int64_t retryAfterMs(const RetryPolicy& policy, const QByteArray& value, const QDateTime& now)
{
    const QByteArray v = value.trimmed();
    if (v.isEmpty())
        return -1;
    bool number = false;
    const qlonglong seconds = v.toLongLong(&number);
    if (number) {
        if (seconds < 0)
            return -1;
        // Compared in seconds first: a huge value must not overflow.
        if (seconds > policy.retryAfterCapMs / 1000)
            return policy.retryAfterCapMs;
        return std::min<int64_t>(policy.retryAfterCapMs, int64_t(seconds) * 1000);
    }
    // The preferred form, "Sun, 06 Nov 1994 08:49:37 GMT".
    QDateTime at = QLocale::c().toDateTime(QString::fromLatin1(v),
                                           QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!at.isValid())
        return -1;
    // The format only matches a literal GMT, so the parsed time is relabelled as UTC before it is
    // compared with now.
    at.setTimeSpec(Qt::UTC);
    const int64_t ms = now.msecsTo(at);
    // A date already in the past gives a negative difference, which is clamped to 0.
    return std::clamp<int64_t>(ms, 0, policy.retryAfterCapMs);
}

bool ServerState::mayStart(int64_t nowMs, int running, int maxPerServer) const
{
    if (!failing())
        return running < maxPerServer;
    // A failing server ignores running and maxPerServer: one probe at a time, and only once its
    // wait is over.
    return !_probing && nowMs >= _nextProbe;
}

bool ServerState::started(int64_t)
{
    if (!failing())
        return false;
    _probing = true;
    return true;
}

void ServerState::answered(uint64_t transfer)
{
    // Transfers numbered up to _startedBefore were already running at the first failure. Example:
    // failure recorded with 10 started, so transfer 9's success is ignored and transfer 11's
    // clears the state.
    if (failing() && transfer <= _startedBefore)
        return;
    clear();
}

void ServerState::clear()
{
    _failures = 0;
    _probing = false;
}

void ServerState::failed(int64_t nowMs, bool probe, int64_t retryAfter, double jitter,
                         const RetryPolicy& policy, uint64_t startedSoFar)
{
    if (failing() && !probe) {
        // A transfer that was running when the server went away: it says
        // nothing new, unless the server asks for a longer wait.
        if (retryAfter > 0)
            _nextProbe = std::max(_nextProbe, nowMs + std::min(retryAfter, policy.retryAfterCapMs));
        return;
    }
    // Only the first failure sets _since, which givenUp() measures from.
    if (!failing()) {
        _since = nowMs;
        _startedBefore = startedSoFar;
    }
    ++_failures;
    _probing = false;
    // A Retry-After of 0 or more replaces the back-off, up to the cap.
    _nextProbe = nowMs + (retryAfter >= 0 ? std::min(retryAfter, policy.retryAfterCapMs)
                                          : backoffDelayMs(policy, _failures, jitter));
}

bool ServerState::givenUp(int64_t nowMs, const RetryPolicy& policy) const
{
    // giveUpAfterMs 0 gives up at the first failure, since nowMs - _since is then 0.
    return failing() && policy.giveUpAfterMs >= 0 && nowMs - _since >= policy.giveUpAfterMs;
}

const ServerState* ServerTable::find(const QString& server) const
{
    const auto it = _servers.find(server);
    return it == _servers.end() ? nullptr : &it->second;
}

void ServerTable::prune()
{
    for (auto it = _servers.begin(); it != _servers.end();)
        it = it->second.failing() ? std::next(it) : _servers.erase(it);
}

int ServerTable::failingCount() const
{
    return int(std::count_if(_servers.begin(), _servers.end(),
                             [](const auto& s) { return s.second.failing(); }));
}

std::vector<QString> ServerTable::failingServers() const
{
    std::vector<QString> out;
    for (const auto& [key, s] : _servers)
        if (s.failing())
            out.push_back(key);
    return out;
}

int64_t ServerTable::nextProbeMs() const
{
    int64_t next = -1;
    for (const auto& [key, s] : _servers)
        if (s.failing() && (next < 0 || s.nextProbeMs() < next))
            next = s.nextProbeMs();
    return next;
}

} // namespace io
