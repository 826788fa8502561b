// The delaying proxy: one thread, poll() over the listening socket, a wake
// pipe and both sockets of every connection. Bytes read from one side become
// a chunk with a departure time (arrival + delay, then queued behind the
// shared link); chunks are written to the other side in order once due.
#include "delayproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 64 * 1024;
// Reading from a side stops while this much waits to go to the other side,
// so a slow reader does not make the proxy buffer a whole file.
constexpr size_t kMaxPending = 4 * 1024 * 1024;

struct Chunk
{
    Clock::time_point due;
    std::vector<char> bytes;
    size_t written = 0;
};

// One direction of a connection: what was read from `from` and is to be
// written to `to`.
struct Flow
{
    int from = -1;
    int to = -1;
    std::deque<Chunk> chunks;
    size_t pending = 0;
    bool readClosed = false;  // `from` said EOF or failed
    bool writeClosed = false; // `to` was shut down for writing
    bool failed = false;

    bool drained() const { return chunks.empty(); }
};

// Counts request heads in the upstream byte stream: a head ends with an
// empty line; a Content-Length body after it is skipped. The paths of the
// heads completed by a call go to *paths.
class RequestCounter
{
public:
    int feed(const char* data, size_t n, std::vector<std::string>* paths)
    {
        int heads = 0;
        size_t i = 0;
        while (i < n) {
            if (_bodyLeft > 0) {
                const size_t skip = std::min<size_t>(n - i, size_t(_bodyLeft));
                _bodyLeft -= qint64(skip);
                i += skip;
                continue;
            }
            _head.push_back(data[i++]);
            if (_head.size() >= 4 && _head.compare(_head.size() - 4, 4, "\r\n\r\n") == 0) {
                if (_head.size() > 4) { // not a stray blank line
                    ++heads;
                    paths->push_back(pathOf(_head));
                }
                _bodyLeft = contentLength(_head);
                _head.clear();
            } else if (_head.size() > 64 * 1024) {
                _head.clear(); // not HTTP: stop looking for a head here
            }
        }
        return heads;
    }

private:
    // "GET /a/b.jpg?x HTTP/1.1" gives "/a/b.jpg".
    static std::string pathOf(const std::string& head)
    {
        const size_t start = head.find(' ');
        if (start == std::string::npos)
            return {};
        const size_t end = head.find_first_of(" ?\r", start + 1);
        return head.substr(start + 1,
                           end == std::string::npos ? std::string::npos : end - start - 1);
    }

    static qint64 contentLength(const std::string& head)
    {
        std::string lower(head);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        const size_t at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos)
            return 0;
        return std::max<qint64>(0, std::atoll(lower.c_str() + at + 17));
    }

    std::string _head;
    qint64 _bodyLeft = 0;
};

struct Connection
{
    int client = -1;
    int server = -1;
    Flow up;   // client -> server
    Flow down; // server -> client
    RequestCounter requests;
    // Faults acting on this connection.
    bool reset = false;         // closed with a reset at the next sweep
    size_t downLeft = SIZE_MAX; // response bytes still let through
    bool closeWhenSent = false; // at downLeft 0: a clean close, else a stall
    bool muted = false;         // stalled: the server's bytes are dropped
    size_t trickleBytes = 0;    // 0: no trickle
    int trickleMs = 0;
    Clock::time_point trickleNext;

    bool finished() const
    {
        const auto done = [](const Flow& f) {
            return f.failed || (f.readClosed && f.drained() && f.writeClosed);
        };
        return reset || (done(up) && done(down)) || up.failed || down.failed ||
               (muted && up.readClosed);
    }
};

// Closing after this sends a reset instead of the normal end.
void lingerZero(int fd)
{
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

const char* statusLine(DelayProxy::Fault fault)
{
    return fault == DelayProxy::Fault::Status500 ? "500 Internal Server Error"
                                                 : "503 Service Unavailable";
}

void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

int connectUpstream(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Blocking connect on loopback: immediate, and it keeps the loop simple.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setNonBlocking(fd);
    return fd;
}

} // namespace

class DelayProxy::Engine
{
public:
    Engine(int listenFd, int upstreamPort, const Options& options)
        : _listen(listenFd), _upstreamPort(upstreamPort), _options(options)
    {
        if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            _wake[0] = _wake[1] = -1;
        _thread = std::thread([this] { run(); });
    }

    ~Engine()
    {
        _stopping = true;
        const char c = 0;
        if (_wake[1] >= 0)
            (void)!::write(_wake[1], &c, 1);
        _thread.join();
        for (Connection& c : _connections)
            closeConnection(c);
        ::close(_listen);
        ::close(_wake[0]);
        ::close(_wake[1]);
    }

    int port() const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    Counts counts() const
    {
        std::lock_guard<std::mutex> lock(_countLock);
        return _counts;
    }

    void resetCounts()
    {
        std::lock_guard<std::mutex> lock(_countLock);
        _counts = Counts();
    }

    void setRules(std::vector<Rule> rules)
    {
        std::lock_guard<std::mutex> lock(_countLock);
        _rules = std::move(rules);
    }

    void setOutage(bool down, int forMs)
    {
        {
            std::lock_guard<std::mutex> lock(_countLock);
            _down = down;
            _downUntil = down && forMs > 0 ? Clock::now() + std::chrono::milliseconds(forMs)
                                           : Clock::time_point::max();
        }
        const char c = 0;
        if (_wake[1] >= 0)
            (void)!::write(_wake[1], &c, 1);
    }

    bool outage()
    {
        std::lock_guard<std::mutex> lock(_countLock);
        if (_down && Clock::now() >= _downUntil)
            _down = false;
        return _down;
    }

private:
    void run()
    {
        while (!_stopping) {
            std::vector<pollfd> fds;
            std::vector<std::pair<Connection*, Flow*>> owners; // per fd entry, null for ours
            fds.push_back({_wake[0], POLLIN, 0});
            owners.emplace_back(nullptr, nullptr);
            fds.push_back({_listen, POLLIN, 0});
            owners.emplace_back(nullptr, nullptr);
            const Clock::time_point now = Clock::now();
            Clock::time_point next = now + std::chrono::seconds(1);
            for (Connection& c : _connections)
                watch(c, now, &next, &fds, &owners);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
            ::poll(fds.data(), fds.size(), int(std::max<qint64>(0, wait.count() + 1)));
            if (_stopping)
                return;
            if (fds[0].revents & POLLIN) {
                char drain[64];
                while (::read(_wake[0], drain, sizeof drain) > 0) {
                }
            }
            if (outage())
                cutAll();
            if (fds[1].revents & POLLIN)
                accept();
            for (size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    if (fds[i].events & POLLIN)
                        readInto(*owners[i].first, *owners[i].second);
            for (Connection& c : _connections) {
                flush(c.up);
                flush(c.down);
            }
            _connections.remove_if([this](Connection& c) {
                if (!c.finished())
                    return false;
                closeConnection(c);
                return true;
            });
        }
    }

    // Adds the poll entries of one connection and brings `next` forward to
    // its earliest due chunk.
    void watch(Connection& c, Clock::time_point now, Clock::time_point* next,
               std::vector<pollfd>* fds, std::vector<std::pair<Connection*, Flow*>>* owners)
    {
        for (Flow* f : {&c.up, &c.down}) {
            if (!f->readClosed && f->pending < kMaxPending) {
                fds->push_back({f->from, POLLIN, 0});
                owners->emplace_back(&c, f);
            }
            if (!f->chunks.empty()) {
                const Chunk& head = f->chunks.front();
                if (head.due > now)
                    *next = std::min(*next, head.due);
                else
                    fds->push_back({f->to, POLLOUT, 0}), owners->emplace_back(&c, f);
            }
        }
    }

    // The server is gone: every connection is reset.
    void cutAll()
    {
        if (_connections.empty())
            return;
        {
            std::lock_guard<std::mutex> lock(_countLock);
            _counts.faults += qint64(_connections.size());
        }
        for (Connection& c : _connections) {
            lingerZero(c.client);
            closeConnection(c);
        }
        _connections.clear();
    }

    void accept()
    {
        const int client = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(_countLock);
            ++_counts.connections;
        }
        if (outage()) {
            {
                std::lock_guard<std::mutex> lock(_countLock);
                ++_counts.faults;
            }
            lingerZero(client);
            ::close(client);
            return;
        }
        const int server = connectUpstream(_upstreamPort);
        if (server < 0) {
            ::close(client);
            return;
        }
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection& c = _connections.emplace_back();
        c.client = client;
        c.server = server;
        c.up.from = client;
        c.up.to = server;
        c.down.from = server;
        c.down.to = client;
    }

    void readInto(Connection& c, Flow& f)
    {
        std::vector<char> bytes(kReadSize);
        const ssize_t n = ::read(f.from, bytes.data(), bytes.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            f.readClosed = true;
            if (n < 0)
                f.failed = true;
            return;
        }
        bytes.resize(size_t(n));
        const Rule* rule = nullptr;
        Rule hit;
        {
            std::lock_guard<std::mutex> lock(_countLock);
            if (&f == &c.up) {
                _counts.bytesUp += n;
                std::vector<std::string> paths;
                _counts.requests += c.requests.feed(bytes.data(), bytes.size(), &paths);
                for (const std::string& path : paths)
                    if ((rule = take(path)) != nullptr) {
                        hit = *rule;
                        ++_counts.faults;
                        break;
                    }
            } else {
                _counts.bytesDown += n;
            }
        }
        if (rule && !actOn(c, hit))
            return; // the request goes no further
        if (&f == &c.down && !letDown(c, &bytes))
            return;
        if (&f == &c.down && c.trickleBytes > 0) {
            trickle(c, f, std::move(bytes));
            return;
        }
        f.pending += bytes.size();
        f.chunks.push_back({departure(bytes.size()), std::move(bytes), 0});
    }

    // The first rule for path with requests left, counted down. _countLock held.
    Rule* take(const std::string& path)
    {
        for (Rule& r : _rules) {
            if (r.times == 0 || fnmatch(r.path.c_str(), path.c_str(), 0) != 0)
                continue;
            if (r.skip > 0) {
                --r.skip;
                return nullptr;
            }
            if (r.times > 0)
                --r.times;
            return &r;
        }
        return nullptr;
    }

    // Sets the connection up for the rule's fault; false when the request
    // is not to be forwarded.
    bool actOn(Connection& c, const Rule& rule)
    {
        switch (rule.fault) {
        case Fault::Reset:
            lingerZero(c.client);
            c.reset = true;
            return false;
        case Fault::Status500:
        case Fault::Status503: {
            std::string reply = std::string("HTTP/1.1 ") + statusLine(rule.fault) +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n";
            if (rule.fault == Fault::Status503 && rule.retryAfterSeconds >= 0)
                reply += "Retry-After: " + std::to_string(rule.retryAfterSeconds) + "\r\n";
            reply += "\r\n";
            c.down.chunks.push_back({departure(reply.size()), {reply.begin(), reply.end()}, 0});
            c.down.pending += reply.size();
            c.down.readClosed = true; // nothing more from the server
            c.up.readClosed = true;   // nor to it
            return false;
        }
        case Fault::StallBody:
        case Fault::CloseEarly:
            c.downLeft = rule.afterBytes;
            c.closeWhenSent = rule.fault == Fault::CloseEarly;
            return true;
        case Fault::Trickle:
            c.trickleBytes = std::max<size_t>(1, rule.trickleBytes);
            c.trickleMs = rule.trickleMs;
            return true;
        }
        return true;
    }

    // Cuts the server's bytes to what the connection's fault lets through;
    // false when nothing of them goes on.
    static bool letDown(Connection& c, std::vector<char>* bytes)
    {
        if (c.muted)
            return false;
        if (c.downLeft == SIZE_MAX)
            return true;
        const size_t keep = std::min(c.downLeft, bytes->size());
        bytes->resize(keep);
        c.downLeft -= keep;
        if (c.downLeft == 0) {
            if (c.closeWhenSent) {
                c.down.readClosed = true; // the client gets the end after these bytes
                c.up.readClosed = true;
            } else {
                c.muted = true;
            }
        }
        return keep > 0;
    }

    void trickle(Connection& c, Flow& f, std::vector<char> bytes)
    {
        Clock::time_point due = std::max(departure(bytes.size()), c.trickleNext);
        for (size_t at = 0; at < bytes.size(); at += c.trickleBytes) {
            const size_t n = std::min(c.trickleBytes, bytes.size() - at);
            std::vector<char> piece(bytes.begin() + qsizetype(at),
                                    bytes.begin() + qsizetype(at + n));
            f.pending += n;
            f.chunks.push_back({due, std::move(piece), 0});
            due += std::chrono::milliseconds(c.trickleMs);
        }
        c.trickleNext = due;
    }

    // Arrival plus latency, then behind whatever the shared link is still
    // carrying.
    Clock::time_point departure(size_t bytes)
    {
        Clock::time_point due = Clock::now() + std::chrono::milliseconds(_options.delayMs);
        if (_options.megabitsPerSecond > 0) {
            const auto onWire =
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    double(bytes) * 8.0 / (_options.megabitsPerSecond * 1e6)));
            const Clock::time_point start = std::max(Clock::now(), _linkFree);
            _linkFree = start + onWire;
            due = std::max(due, _linkFree);
        }
        return due;
    }

    // Writes what is due; after the reading side closed and everything was
    // written, passes the end on.
    static void flush(Flow& f)
    {
        const Clock::time_point now = Clock::now();
        while (!f.chunks.empty() && f.chunks.front().due <= now && !f.failed) {
            Chunk& head = f.chunks.front();
            const ssize_t n = ::send(f.to, head.bytes.data() + head.written,
                                     head.bytes.size() - head.written, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    f.failed = true;
                return;
            }
            head.written += size_t(n);
            if (head.written < head.bytes.size())
                return;
            f.pending -= head.bytes.size();
            f.chunks.pop_front();
        }
        if (f.readClosed && f.chunks.empty() && !f.writeClosed) {
            ::shutdown(f.to, SHUT_WR);
            f.writeClosed = true;
        }
    }

    static void closeConnection(Connection& c)
    {
        if (c.client >= 0)
            ::close(c.client);
        if (c.server >= 0)
            ::close(c.server);
        c.client = c.server = -1;
    }

    const int _listen;
    const int _upstreamPort;
    const Options _options;
    int _wake[2] = {-1, -1};
    std::atomic<bool> _stopping{false};
    std::list<Connection> _connections; // proxy thread only
    Clock::time_point _linkFree;        // proxy thread only
    mutable std::mutex _countLock;
    Counts _counts;               // guarded by _countLock
    std::vector<Rule> _rules;     // guarded by _countLock
    bool _down = false;           // guarded by _countLock
    Clock::time_point _downUntil; // guarded by _countLock
    std::thread _thread;
};

DelayProxy::DelayProxy() = default;

DelayProxy::~DelayProxy()
{
    stop();
}

bool DelayProxy::start(int upstreamPort, const Options& options)
{
    if (_engine) {
        _error = QStringLiteral("already running");
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        _error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(options.listenPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        _error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                     .arg(options.listenPort)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    _engine = std::make_unique<Engine>(fd, upstreamPort, options);
    _error.clear();
    return true;
}

void DelayProxy::stop()
{
    _engine.reset();
}

int DelayProxy::port() const
{
    return _engine ? _engine->port() : 0;
}

QString DelayProxy::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

DelayProxy::Counts DelayProxy::counts() const
{
    return _engine ? _engine->counts() : Counts();
}

void DelayProxy::resetCounts()
{
    if (_engine)
        _engine->resetCounts();
}

void DelayProxy::setRules(std::vector<Rule> rules)
{
    if (_engine)
        _engine->setRules(std::move(rules));
}

void DelayProxy::setOutage(bool down, int forMs)
{
    if (_engine)
        _engine->setOutage(down, forMs);
}

bool DelayProxy::outage() const
{
    return _engine && _engine->outage();
}

QString DelayProxy::errorText() const
{
    return _error;
}
