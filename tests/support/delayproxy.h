// A TCP proxy on 127.0.0.1 that makes loopback behave like a real network
// link: every chunk is held a set time in each direction (latency), and all
// connections share one link of a set bandwidth. It forwards to one upstream
// port (nginx) and counts connections, HTTP requests and bytes, so that
// streaming tests and benchmarks can report round trips as well as time.
//
// It also injects faults: rules chosen by the request's path reset the
// connection, answer 500 or 503, stall or cut short the response, or
// trickle it; and the whole server can be made to disappear for a while.
// Rules and the outage can be switched while clients are connected.
//
// Threads: the proxy runs on a thread of its own, so blocking callers (a
// test reading on its own thread, a tool started as a child process) work.
// start(), stop(), counts(), resetCounts(), setRules() and the outage calls
// may be called from any thread, but start() and stop() not concurrently
// with each other.
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <vector>

class DelayProxy
{
public:
    struct Options
    {
        // Each chunk is forwarded this long after it arrived, in each
        // direction: a round trip costs twice this.
        int delayMs = 0;
        // The link's capacity, shared by every connection and both
        // directions; 0 = unlimited.
        double megabitsPerSecond = 0;
        // The port to listen on; 0 = an ephemeral port.
        int listenPort = 0;
    };
    struct Counts
    {
        // Connections accepted from clients, also those the upstream refused.
        qint64 connections = 0;
        // HTTP requests seen going upstream (request heads; bodies are
        // skipped by their Content-Length).
        qint64 requests = 0;
        qint64 bytesUp = 0;   // client to server
        qint64 bytesDown = 0; // server to client
        // Requests a fault rule acted on, and connections refused or cut by
        // an outage.
        qint64 faults = 0;
    };

    enum class Fault
    {
        Reset,      // the connection is reset as soon as the request arrives
        Status500,  // "500 Internal Server Error", then the connection closes
        Status503,  // "503 Service Unavailable" (with Retry-After when set)
        StallBody,  // `afterBytes` of the response go through, then nothing
        CloseEarly, // `afterBytes` of the response go through, then a clean close
        Trickle,    // the response arrives `trickleBytes` at a time, one
                    // piece every `trickleMs`
    };
    struct Rule
    {
        // A wildcard pattern (fnmatch, "*" also matches "/") on the
        // request's path, query excluded: "*.jpg", "/demo/thumbs/*".
        std::string path = "*";
        Fault fault = Fault::Reset;
        // Matching requests it lets pass first (the first read of a file
        // rather than the later ones, say).
        int skip = 0;
        // Requests it then acts on before it lets them pass; -1: all of them.
        int times = -1;
        // Status503: the Retry-After header in seconds; -1: none sent.
        int retryAfterSeconds = -1;
        // StallBody, CloseEarly: response bytes (head included) let through.
        size_t afterBytes = 200;
        size_t trickleBytes = 256;
        int trickleMs = 20;
    };

    DelayProxy();
    ~DelayProxy(); // stops
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    // Listens on 127.0.0.1 and forwards every accepted connection to
    // 127.0.0.1:upstreamPort. False, with the reason in errorText(), when it
    // cannot listen or is already running.
    bool start(int upstreamPort, const Options& options);
    bool start(int upstreamPort) { return start(upstreamPort, Options()); }
    // Closes every connection and the listening socket; waits for the thread.
    void stop();

    int port() const;
    // "http://127.0.0.1:<port>" followed by path (which starts with "/").
    QString url(const QString& path) const;
    Counts counts() const;
    void resetCounts();

    // Replaces the rules: a request takes the first rule whose path matches
    // and that has requests left. Connections already past their request
    // are left as they are.
    void setRules(std::vector<Rule> rules);
    // The server is gone: every open connection is reset, and each new one
    // is reset as soon as it is accepted, until setOutage(false) or, with
    // forMs > 0, until that many ms have passed.
    void setOutage(bool down, int forMs = 0);
    bool outage() const;
    QString errorText() const;

    class Engine;

private:
    std::unique_ptr<Engine> _engine;
    QString _error;
};
