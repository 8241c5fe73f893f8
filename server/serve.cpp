// kavril serve: runs one server until SIGINT or SIGTERM; SIGHUP reads the config again and
// serves with it. systemd hears when it is ready, reloading and stopping (Type=notify).
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include "port_link.h"
#include "serve.h"
#include "server.h"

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

enum class Settled { kGood, kBadFile, kBadSettings };

// The command line over the config files as they are now.
Settled Settle(const ServeArgs& given, ServeConfig* config, std::string* error) {
    config::Config file;
    config::Error bad;
    if (!config::Load(ConfigSources(given), &file, &bad)) {
        *error = config::Text(bad);
        return Settled::kBadFile;
    }
    return Resolve(given, file, config, error) ? Settled::kGood : Settled::kBadSettings;
}

std::string Where(const ServeConfig& config, const Server& server) {
    const bool tls = !config.tlsCert.empty();
    return std::string(tls ? "https" : "http") + "://" + HostPort(config.listenHost, server.Port()) +
           "/";
}

void SayListening(const ServeConfig& config, const Server& server) {
    std::string names;
    for (const config::Port& port : config.ports) names += (names.empty() ? "" : ", ") + port.name;
    fprintf(stderr, "kavril serve: listening on %s (%s%s)\n", Where(config, server).c_str(),
            names.c_str(), config.tokenFile.empty() ? "" : "; token required");
    if (config.tlsCert.empty() && !IsLoopback(config.listenHost)) {
        fprintf(stderr,
                "kavril serve: warning: --insecure-http: the token and every change cross the "
                "network in clear; anyone who can see the traffic can take the token and switch "
                "the outputs (serve HTTPS with --tls-cert FILE --tls-key FILE)\n");
    }
}

// To systemd, when it started this process with a notification socket; else nothing.
void Notify(const std::string& state) {
    sd_notify(0, state.c_str());
}

void NotifyReady(const ServeConfig& config, const Server& server) {
    Notify("READY=1\nSTATUS=listening on " + Where(config, server));
}

// The same address as `before`'s keeps the port it took when it was port 0. (The configs
// themselves keep port 0, so that every later reload does the same.)
ServeConfig KeepingPort(ServeConfig config, const ServeConfig& before, const Server& server) {
    if (config.listenPort == 0 && before.listenPort == 0 &&
        config.listenHost == before.listenHost) {
        config.listenPort = server.Port();
    }
    return config;
}

// SIGHUP: a good config replaces the server with one that serves it; a bad one, or one that
// cannot start, leaves the one before in place. False when not even that could start again.
bool Reload(const ServeArgs& given, PortLinks& links, ServeConfig* inUse,
            std::unique_ptr<Server>* server) {
    ServeConfig next;
    std::string error;
    if (Settle(given, &next, &error) != Settled::kGood) {
        fprintf(stderr, "kavril serve: SIGHUP: %s; still serving as before\n", error.c_str());
        return true;
    }
    fprintf(stderr, "kavril serve: SIGHUP: config read again; serving with it\n");
    (*server)->Stop();
    std::unique_ptr<Server> fresh =
        Server::Start(KeepingPort(next, *inUse, **server), links, stderr, &error, server->get());
    if (fresh) {
        *inUse = next;
    } else {
        fprintf(stderr, "kavril serve: SIGHUP: cannot serve with the new config: %s; serving as "
                        "before\n", error.c_str());
        fresh = Server::Start(KeepingPort(*inUse, *inUse, **server), links, stderr, &error,
                              server->get());
        if (!fresh) {
            fprintf(stderr, "kavril serve: cannot serve as before either: %s\n", error.c_str());
            return false;
        }
    }
    *server = std::move(fresh);
    SayListening(*inUse, **server);
    return true;
}

}  // namespace

int Serve(int argc, char** argv, PortLinks& links) {
    ServeArgs given;
    std::string error;
    switch (ReadServeArgs(std::vector<std::string>(argv, argv + argc), &given, &error)) {
    case ServeAction::kHelp: fputs(ServeUsage().c_str(), stdout); return 0;
    case ServeAction::kVersion: printf("kavril %s\n", KAVRIL_VERSION); return 0;
    case ServeAction::kUsageError:
        fprintf(stderr, "kavril serve: %s\nTry 'kavril serve --help'.\n", error.c_str());
        return 2;
    case ServeAction::kServe: break;
    }
    ServeConfig config;
    switch (Settle(given, &config, &error)) {
    case Settled::kBadFile:
        fprintf(stderr, "kavril serve: %s\n'kavril config check' checks the files.\n",
                error.c_str());
        return 2;
    case Settled::kBadSettings:
        fprintf(stderr, "kavril serve: %s\nTry 'kavril serve --help'.\n", error.c_str());
        return 2;
    case Settled::kGood: break;
    }

    // Every thread started from here on leaves these signals to the sigwait below.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    RaiseDescriptorLimit();
    std::unique_ptr<Server> server = Server::Start(config, links, stderr, &error);
    if (!server) {
        fprintf(stderr, "kavril serve: %s\n", error.c_str());
        return 1;
    }
    SayListening(config, *server);
    NotifyReady(config, *server);

    int signal = 0;
    for (;;) {
        sigwait(&handled, &signal);
        if (signal != SIGHUP) break;
        Notify("RELOADING=1");
        if (!Reload(given, links, &config, &server)) {
            Notify("STOPPING=1");
            return 1;
        }
        NotifyReady(config, *server);
    }
    Notify("STOPPING=1");
    fprintf(stderr, "kavril serve: %s: finishing the call under way\n",
            signal == SIGINT ? "SIGINT" : "SIGTERM");
    server->Shutdown();
    server.reset();  // stopped, its MQTT bridge with it
    fprintf(stderr, "kavril serve: stopped\n");
    return 0;
}

}  // namespace serve
