// vistrel-proxy: the delaying, fault-injecting proxy as a program, for trying
// the viewer and the tools on a bad link by hand or from a script.
//   vistrel-proxy --upstream PORT [--listen PORT] [--delay MS] [--mbit N]
//                 [--fault KIND[,path=PATTERN][,skip=N][,times=N][,retry-after=S]
//                          [,after=BYTES]]...
// KIND is reset, 500, 503, stall, close-early or trickle (see DelayProxy::Fault).
// Prints "listening on PORT"; SIGUSR1 switches an outage (every connection
// reset) on and off; runs until SIGINT or SIGTERM, then prints
// "connections N requests N up N down N faults N".
#include "delayproxy.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns the command line into the proxy's Options and fault Rules, starts a DelayProxy on the
// upstream port and prints the port it listens on. The main thread then blocks in sigwait(): each
// SIGUSR1 flips the outage and reports the new state, and SIGINT or SIGTERM ends the loop. The
// counts are read, the proxy is stopped and the totals are printed. Exit status is 2 for bad
// arguments, 1 when the proxy cannot start, 0 otherwise.
int usage()
{
    std::fprintf(
        stderr,
        "usage: vistrel-proxy --upstream PORT [--listen PORT] [--delay MS] [--mbit N]\n"
        "                     [--fault KIND[,path=PATTERN][,skip=N][,times=N][,retry-after=S]"
        "[,after=BYTES]]...\n"
        "KIND: reset, 500, 503, stall, close-early, trickle\n");
    return 2;
}

bool parseKind(const std::string& kind, DelayProxy::Fault* fault)
{
    using F = DelayProxy::Fault;
    const std::pair<const char*, F> kinds[] = {
        {"reset", F::Reset},     {"500", F::Status500},          {"503", F::Status503},
        {"stall", F::StallBody}, {"close-early", F::CloseEarly}, {"trickle", F::Trickle}};
    for (const auto& [name, f] : kinds)
        if (kind == name) {
            *fault = f;
            return true;
        }
    return false;
}

bool parseNumber(const std::string& text, long long* out)
{
    char* end = nullptr;
    *out = std::strtoll(text.c_str(), &end, 10);
    // The empty check is needed because strtoll on "" leaves end at the terminator and returns 0,
    // which would pass. "12x" fails on *end, and "-3" fails the sign test.
    return !text.empty() && *end == '\0' && *out >= 0;
}

// "503,path=*.jpg,times=3,retry-after=2"
bool parseRule(const std::string& text, DelayProxy::Rule* rule)
{
    std::stringstream in(text);
    std::string item;
    // The first comma-separated field must be the kind, so "path=*.jpg,503" is rejected. For
    // "503,path=*.jpg,times=3,retry-after=2" the rule becomes Status503 on "*.jpg", acting on 3
    // requests with Retry-After 2.
    if (!std::getline(in, item, ',') || !parseKind(item, &rule->fault))
        return false;
    while (std::getline(in, item, ',')) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            return false;
        // Splitting at the first '=' keeps any later '=' inside the value, so a path pattern may
        // contain one.
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        long long n = 0;
        if (key == "path")
            rule->path = value;
        else if (key == "skip" && parseNumber(value, &n))
            rule->skip = int(n);
        else if (key == "times" && parseNumber(value, &n))
            rule->times = int(n);
        else if (key == "retry-after" && parseNumber(value, &n))
            rule->retryAfterSeconds = int(n);
        else if (key == "after" && parseNumber(value, &n))
            rule->afterBytes = size_t(n);
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int upstream = 0;
    DelayProxy::Options options;
    std::vector<DelayProxy::Rule> rules;
    for (int i = 1; i < argc; ++i) {
        // Every option takes a value, so an option given last with nothing after it is a usage
        // error.
        const bool hasValue = i + 1 < argc;
        if (!hasValue)
            return usage();
        const char* value = argv[i + 1];
        if (std::strcmp(argv[i], "--fault") == 0) {
            DelayProxy::Rule rule;
            if (!parseRule(value, &rule))
                return usage();
            rules.push_back(rule);
            ++i;
            continue;
        }
        char* end = nullptr;
        // All numeric options are parsed as a double and then truncated: "--delay 12.7" gives 12
        // ms, while "--mbit 0.5" keeps its fraction.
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
    // --upstream is the only required option, since 0 is its unset value.
    if (upstream <= 0 || upstream > 65535)
        return usage();
    // Blocked before the proxy's thread starts, so that only sigwait() sees them.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    DelayProxy proxy;
    if (!proxy.start(upstream, options)) {
        std::fprintf(stderr, "vistrel-proxy: %s\n", qPrintable(proxy.errorText()));
        return 1;
    }
    // The rules are handed over only after start() has succeeded.
    proxy.setRules(rules);
    std::printf("listening on %d\n", proxy.port());
    std::fflush(stdout);
    int signal = 0;
    for (;;) {
        sigwait(&waited, &signal);
        if (signal != SIGUSR1)
            break;
        // The new state is derived from the proxy's current one, so a timed outage that has
        // already ended is switched on again.
        const bool down = !proxy.outage();
        proxy.setOutage(down);
        std::printf("outage %s\n", down ? "on" : "off");
        std::fflush(stdout);
    }
    // The counts are taken before stop() closes the connections.
    const DelayProxy::Counts c = proxy.counts();
    proxy.stop();
    std::printf("connections %lld requests %lld up %lld down %lld faults %lld\n",
                static_cast<long long>(c.connections), static_cast<long long>(c.requests),
                static_cast<long long>(c.bytesUp), static_cast<long long>(c.bytesDown),
                static_cast<long long>(c.faults));
    return 0;
}
