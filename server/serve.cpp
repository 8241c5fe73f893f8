// kavril serve: runs one server until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>

#include "server.h"
#include "setcom_link.h"

namespace serve {
namespace {

// Each connection is a descriptor, and the default soft limit (1024) is below the 2,000
// connections served: take what the hard limit allows.
void RaiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int Serve(int argc, char** argv, SetcomLink& link) {
    ServeParsed parsed = ParseServeArgs(std::vector<std::string>(argv, argv + argc));
    if (parsed.action == ServeAction::kHelp) {
        fputs(ServeUsage().c_str(), stdout);
        return 0;
    }
    if (parsed.action == ServeAction::kUsageError) {
        fprintf(stderr, "kavril serve: %s\nTry 'kavril serve --help'.\n", parsed.error.c_str());
        return 2;
    }

    // Every thread started from here on leaves the two signals to the sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const ServeConfig& config = parsed.config;
    RaiseDescriptorLimit();
    std::string error;
    std::unique_ptr<Server> server = Server::Start(config, link, stderr, &error);
    if (!server) {
        fprintf(stderr, "kavril serve: %s\n", error.c_str());
        return 1;
    }
    std::string names;
    for (const PortConfig& port : config.ports) names += (names.empty() ? "" : ", ") + port.name;
    const std::string where = HostPort(config.listenHost, server->Port());
    const bool tls = !config.tlsCert.empty();
    fprintf(stderr, "kavril serve: listening on %s://%s/ (%s%s)\n", tls ? "https" : "http",
            where.c_str(), names.c_str(), config.tokenFile.empty() ? "" : "; token required");
    if (!tls && !IsLoopback(config.listenHost)) {
        fprintf(stderr,
                "kavril serve: warning: --insecure-http: the token and every change cross the "
                "network in clear; anyone who can see the traffic can take the token and switch "
                "the outputs (serve HTTPS with --tls-cert FILE --tls-key FILE)\n");
    }

    int signal = 0;
    sigwait(&stop, &signal);
    fprintf(stderr, "kavril serve: %s: finishing the call under way\n",
            signal == SIGINT ? "SIGINT" : "SIGTERM");
    server->Stop();
    fprintf(stderr, "kavril serve: stopped\n");
    return 0;
}

}  // namespace serve
