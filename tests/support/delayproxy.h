// A TCP proxy on 127.0.0.1 that makes loopback behave like a real network
// link: every chunk is held a set time in each direction (latency), and all
// connections share one link of a set bandwidth. It forwards to one upstream
// port (nginx) and counts connections, HTTP requests and bytes, so that
// streaming tests and benchmarks can report round trips as well as time.
//
// Threads: the proxy runs on a thread of its own, so blocking callers (a
// test reading on its own thread, a tool started as a child process) work.
// start(), stop(), counts() and resetCounts() may be called from any thread,
// but start() and stop() not concurrently with each other.
#pragma once

#include <QString>

#include <memory>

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
    QString errorText() const;

    class Engine;

private:
    std::unique_ptr<Engine> _engine;
    QString _error;
};
