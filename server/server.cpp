#include "server.h"

#include <signal.h>

#include "startup.h"
#include "state_file.h"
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
    if (!server->LoadState(&initial, error)) return nullptr;
    if (before) before->CarryOver(config.ports, &initial);
    if (!links.Prepare(config.ports, error) || !server->Listen(error)) return nullptr;
    server->StartCalls(links, initial, before == nullptr);
    if (!server->StartMqtt(error)) return nullptr;
    server->StartHttp(token);
    return server;
}

bool Server::LoadState(std::vector<PortStatus>* initial, std::string* error) {
    if (config_.stateFile.empty()) return true;
    state_ = std::make_unique<StateWriter>(config_.stateFile);
    int removed = 0;
    if (!state_->Load(error, &removed)) return false;
    if (removed > 0) {
        Log("kavril serve: removed " + std::to_string(removed) +
            " temporary file(s) a stopped server left beside '" + config_.stateFile + "'");
    }
    const std::map<std::string, kavril::SavedPort> saved = state_->Ports();
    for (size_t i = 0; i < config_.ports.size(); ++i) {
        const config::Port& port = config_.ports[i];
        auto found = saved.find(StateKey(port));
        if (found == saved.end()) continue;
        // A word saved for a wider port says nothing about this one.
        if (!found->second.word.FitsIn(port.bits)) continue;
        PortStatus& status = (*initial)[i];
        status.known = true;
        status.word = found->second.word;
        status.report = found->second.report;
        status.transmitted = true;
        status.time = found->second.time;
        status.changed = found->second.time;
    }
    return true;
}

void Server::CarryOver(const std::vector<config::Port>& ports,
                       std::vector<PortStatus>* initial) const {
    if (!queue_) return;
    // What this process knew of a port it serves still is newer than any file.
    const std::vector<PortStatus> known = queue_->Snapshot();
    const std::vector<config::Port>& old = config_.ports;
    for (size_t i = 0; i < ports.size(); ++i) {
        for (size_t j = 0; j < old.size(); ++j) {
            if (StateKey(old[j]) == StateKey(ports[i]) && old[j].device == ports[i].device &&
                old[j].bits == ports[i].bits) {
                (*initial)[i] = known[j];
            }
        }
    }
}

bool Server::Listen(std::string* error) {
    if (!config_.tlsCert.empty() && !http_.UseTls(config_.tlsCert, config_.tlsKey, error)) {
        return false;
    }
    if (!http_.Bind(config_.listenHost, config_.listenPort, error)) return false;
    std::string note;
    if (!ListenLocal(config_, http_, &socket_, &note, error)) return false;
    if (!note.empty()) Log(note);
    if (!socket_.empty()) Log("kavril serve: also on unix:" + socket_ + " (no token asked there)");
    return true;
}

void Server::StartCalls(PortLinks& links, const std::vector<PortStatus>& initial, bool first) {
    if (state_) {
        state_->StartWriter([this](const std::string& why) {
            Log("kavril serve: a change went out but was not saved: " + why);
        });
    }
    queue_ = std::make_unique<CallQueue>(
        links, config_.ports, initial,
        [this](size_t port, Outcome& outcome, const std::string& client) {
            Changed(port, outcome, client);
        },
        [this](size_t port, const PortStatus& status) { Reconnected(port, status); });
    pulses_ = std::make_unique<Pulses>(*queue_);
    // A reload keeps the outputs as they are.
    if (first) {
        SendStartupWords(config_.ports, initial, *queue_,
                         [this](const std::string& line) { Log(line); });
    }
}

bool Server::StartMqtt(std::string* error) {
    if (config_.mqtt.url.empty()) return true;
    MqttBridge::Setup setup;
    setup.options = config_.mqtt;
    setup.ports = config_.ports;
    setup.listen = HostPort(config_.listenHost, Port());
    mqtt_ = MqttBridge::Start(
        setup, *pulses_, queue_->Snapshot(), [this](const std::string& line) { Log(line); }, error);
    if (!mqtt_) return false;
    mqttChanged_ = mqtt_.get();
    return true;
}

void Server::StartHttp(const std::string& token) {
    const bool tls = !config_.tlsCert.empty();
    gate_ = std::make_unique<Gate>(config_.listenHost, Port(), config_.hosts, token, tls);
    routes_ =
        std::make_unique<Routes>(config_.ports, *queue_, *gate_, state_.get(), run_, *pulses_);
    http_.Start(*routes_, config_);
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
    if (!outcome.refused.empty()) {
        // Nothing was sent and nothing changed: only the log hears of it.
        Log(kavril::UtcNow() + " " + client + " " + config.name + " " +
            outcome.word.Hex(config.bits, 2) + " refused: it would break the " + outcome.refused +
            " rule; nothing sent (switch the group's other output off first)");
        return;
    }
    if (outcome.sent > 0 && state_) {
        // The word at rest: an output on for a pulse is saved off, so a restart never
        // leaves it on.
        const Word pulsing = pulses_ ? pulses_->Pulsing(port) : Word();
        const Word resting = outcome.after.word.Without(pulsing);
        outcome.saved = state_->Record(StateKey(config), resting, config.bits, result.report,
                                       outcome.after.time);
    }
    hub_.Publish(PortEvent(config, outcome.after, run_));
    if (MqttBridge* mqtt = mqttChanged_.load()) mqtt->Changed(port, outcome.after);
    std::string line = outcome.after.time + " " + client + " " + config.name + " " +
                       outcome.word.Hex(config.bits, 2) + " \"" + result.report + "\"";
    // setcom's words say the lines were driven, not that a register latched them.
    if (!result.reason.empty()) {
        line += " (" + result.reason +
                (result.transmitted ? ")" : ": the word may not have reached the register)");
    }
    if (outcome.plan.size() > 1 && outcome.sent > 0 && !outcome.cut) {
        line += " after " + outcome.plan.front().meant.Hex(config.bits, 2) +
                " (an interlock group off first, then " +
                std::to_string(outcome.plan.back().waitMs) + " ms)";
    }
    if (outcome.cut) line += "; the server stopped before the rest of the change";
    if (!result.board.empty()) line += " board " + result.board;
    if (!result.connected) line += "; not open, tried again every few seconds";
    Log(line);
}

// On the port's worker: the port is open again, found between calls.
void Server::Reconnected(size_t port, const PortStatus& status) {
    const config::Port& config = config_.ports[port];
    hub_.Publish(PortEvent(config, status, run_));
    if (!status.connected) {
        // To the bridge as a call that reached no register: its outputs show unavailable.
        PortStatus lost = status;
        lost.transmitted = false;
        if (MqttBridge* mqtt = mqttChanged_.load()) mqtt->Changed(port, lost);
        Log("kavril serve: " + config.name + " went away while idle (" + config.device +
            "); it is opened again when it is back");
        return;
    }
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
