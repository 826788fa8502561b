// vistrel-proxy: the delaying proxy as a program, for measuring the viewer and
// the tools on a link with latency by hand or from a benchmark script.
//   vistrel-proxy --upstream PORT [--listen PORT] [--delay MS] [--mbit N]
// Prints "listening on PORT", runs until SIGINT or SIGTERM, then prints
// "connections N requests N up N down N".
#include "delayproxy.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: vistrel-proxy --upstream PORT [--listen PORT] [--delay MS] [--mbit N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int upstream = 0;
    DelayProxy::Options options;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        char* end = nullptr;
        if (!hasValue)
            return usage();
        const char* value = argv[i + 1];
        const double number = std::strtod(value, &end);
        if (end == value || *end != '\0' || number < 0)
            return usage();
        if (std::strcmp(argv[i], "--upstream") == 0)
            upstream = int(number);
        else if (std::strcmp(argv[i], "--listen") == 0)
            options.listenPort = int(number);
        else if (std::strcmp(argv[i], "--delay") == 0)
            options.delayMs = int(number);
        else if (std::strcmp(argv[i], "--mbit") == 0)
            options.megabitsPerSecond = number;
        else
            return usage();
        ++i;
    }
    if (upstream <= 0 || upstream > 65535)
        return usage();
    // Blocked before the proxy's thread starts, so that only sigwait() sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    DelayProxy proxy;
    if (!proxy.start(upstream, options)) {
        std::fprintf(stderr, "vistrel-proxy: %s\n", qPrintable(proxy.errorText()));
        return 1;
    }
    std::printf("listening on %d\n", proxy.port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    const DelayProxy::Counts c = proxy.counts();
    proxy.stop();
    std::printf("connections %lld requests %lld up %lld down %lld\n",
                static_cast<long long>(c.connections), static_cast<long long>(c.requests),
                static_cast<long long>(c.bytesUp), static_cast<long long>(c.bytesDown));
    return 0;
}
