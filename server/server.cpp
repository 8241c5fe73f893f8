#include "server.h"

#include <signal.h>

#include "startup.h"
#include "unix_listener.h"

namespace serve {

Server::Server(const ServeConfig& config, FILE* log, std::string run)
    : config_(config), run_(std::move(run)), log_(log), hub_(), http_(hub_) {}

std::unique_ptr<Server> Server::Start(const ServeConfig& config, PortLinks& links, FILE* log,
                                      std::string* error, const Server* before) {
    // A client that leaves mid-answer must not end the server.
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<Server> server(new Server(config, log, before ? before->run_ : NewRunId()));

    std::string token;
    if (!config.tokenFile.empty() && !ReadToken(config.tokenFile, &token, error)) return nullptr;

    std::vector<PortStatus> initial(config.ports.size());
    if (!config.stateFile.empty()) {
        server->state_ = std::make_unique<StateWriter>(config.stateFile);
        int removed = 0;
        if (!server->state_->Load(error, &removed)) return nullptr;
        if (removed > 0) {
            server->Log("kavril serve: removed " + std::to_string(removed) +
                        " temporary file(s) a stopped server left beside '" + config.stateFile +
                        "'");
        }
        const std::map<std::string, kavril::SavedPort> ports = server->state_->Ports();
        for (size_t i = 0; i < config.ports.size(); ++i) {
            const config::Port& port = config.ports[i];
            auto saved = ports.find(StateKey(port));
            if (saved == ports.end()) continue;
            // A word saved for a wider port says nothing about this one.
            if (!saved->second.word.FitsIn(port.bits)) continue;
            initial[i].known = true;
            initial[i].word = saved->second.word;
            initial[i].report = saved->second.report;
            initial[i].transmitted = true;
            initial[i].time = saved->second.time;
            initial[i].changed = saved->second.time;
        }
    }
    if (before && before->queue_) {
        // What this process knew of a port it serves still is newer than any file.
        const std::vector<PortStatus> known = before->queue_->Snapshot();
        const std::vector<config::Port>& old = before->config_.ports;
        for (size_t i = 0; i < config.ports.size(); ++i) {
            const config::Port& port = config.ports[i];
            for (size_t j = 0; j < old.size(); ++j) {
                if (StateKey(old[j]) == StateKey(port) && old[j].device == port.device &&
                    old[j].bits == port.bits) {
                    initial[i] = known[j];
                }
            }
        }
    }
    if (!links.Prepare(config.ports, error)) return nullptr;
    const bool tls = !config.tlsCert.empty();
    if (tls && !server->http_.UseTls(config.tlsCert, config.tlsKey, error)) return nullptr;
    if (!server->http_.Bind(config.listenHost, config.listenPort, error)) return nullptr;
    std::string note;
    if (!ListenLocal(config, server->http_, &server->socket_, &note, error)) return nullptr;
    if (!note.empty()) server->Log(note);
    if (!server->socket_.empty()) {
        server->Log("kavril serve: also on unix:" + server->socket_ + " (no token asked there)");
    }

    Server* self = server.get();
    if (server->state_) {
        server->state_->StartWriter([self](const std::string& why) {
            self->Log("kavril serve: a change went out but was not saved: " + why);
        });
    }
    server->queue_ = std::make_unique<CallQueue>(
        links, config.ports, initial,
        [self](size_t port, Outcome& outcome, const std::string& client) {
            self->Changed(port, outcome, client);
        },
        [self](size_t port, const PortStatus& status) { self->Reconnected(port, status); });
    server->pulses_ = std::make_unique<Pulses>(*server->queue_);
    if (!before) {
        SendStartupWords(config.ports, initial, *server->queue_,
                         [self](const std::string& line) { self->Log(line); });
    }
    if (!config.mqtt.url.empty()) {
        MqttBridge::Setup setup;
        setup.options = config.mqtt;
        setup.ports = config.ports;
        setup.listen = HostPort(config.listenHost, server->Port());
        Pulses* pulses = server->pulses_.get();
        setup.submit = [pulses](size_t port, const Change& change, const std::string& client) {
            return pulses->Change(port, change, client);
        };
        server->mqtt_ = MqttBridge::Start(setup, *server->queue_, server->queue_->Snapshot(),
                                          [self](const std::string& line) { self->Log(line); },
                                          error);
        if (!server->mqtt_) return nullptr;
        server->mqttChanged_ = server->mqtt_.get();
    }
    server->gate_ =
        std::make_unique<Gate>(config.listenHost, server->Port(), config.hosts, token, tls);
    server->routes_ = std::make_unique<Routes>(server->config_.ports, *server->queue_,
                                               *server->gate_, server->state_.get(), server->run_,
                                               *server->pulses_);
    server->http_.Start(*server->routes_, server->config_);
    return server;
}

Server::~Server() {
    Stop();
}

void Server::Stop() {
    if (stopped_) return;
    stopped_ = true;
    http_.StopAccepting();
    // Before the queue stops: an output on for a pulse goes off, not on for good.
    if (pulses_) pulses_->EndAll("stop");
    hub_.Close();
    if (queue_) queue_->Stop();
    if (mqtt_) mqtt_->Stop();  // offline on the broker, once no call is left to publish
    http_.Stop();
    if (!state_) return;
    state_->StopWriter();
    std::string error;
    if (queue_ && !state_->Write(&error)) Log("kavril serve: " + error);
}

// On the port's worker after each call. The request is answered once the state file holds
// the word (Routes waits for that write), but the next call need not wait for the disk.
void Server::Changed(size_t port, Outcome& outcome, const std::string& client) {
    const config::Port& config = config_.ports[port];
    const CallResult& result = outcome.result;
    if (result.transmitted && state_) {
        // The word at rest: an output on for a pulse is saved off, so a restart never
        // leaves it on.
        const Word pulsing = pulses_ ? pulses_->Pulsing(port) : Word();
        const Word resting = outcome.word.Without(pulsing);
        outcome.saved =
            state_->Record(StateKey(config), {resting, result.report, outcome.after.time});
    }
    hub_.Publish(PortEvent(config, outcome.after, run_));
    if (MqttBridge* mqtt = mqttChanged_.load()) mqtt->Changed(port, outcome.after);
    std::string line = outcome.after.time + " " + client + " " + config.name + " " +
                       outcome.word.Hex(config.bits, 2) + " \"" + result.report + "\"";
    if (!result.reason.empty()) line += " (" + result.reason + ")";
    if (!result.board.empty()) line += " board " + result.board;
    if (!result.connected) line += "; not open, tried again every few seconds";
    Log(line);
}

// On the port's worker: the port is open again, found between calls.
void Server::Reconnected(size_t port, const PortStatus& status) {
    const config::Port& config = config_.ports[port];
    hub_.Publish(PortEvent(config, status, run_));
    Log("kavril serve: " + config.name + " is open again" +
        (status.uncertain ? "; its outputs may differ from the last word until the next change"
                          : ""));
}

void Server::Log(const std::string& line) {
    if (log_ == nullptr) return;
    std::lock_guard<std::mutex> lock(logMutex_);
    fprintf(log_, "%s\n", line.c_str());
    fflush(log_);
}

}  // namespace serve
