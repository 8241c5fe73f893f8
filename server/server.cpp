#include "server.h"

#include <signal.h>

#include "max_on.h"
#include "startup.h"
#include "state_file.h"
#include "unix_listener.h"

namespace serve {

// http_ takes hub_, so hub_ must stay declared before http_ in the class: members are built in
// declaration order, whatever this list says.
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
    if (!server->StartMqtt(before, error)) return nullptr;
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
        LoadTimes(port, found->second, &status);
    }
    return true;
}

namespace {

// A saved time (UTC) on this machine's steady clock, as long before now as the wall clock
// says. One that lies ahead (the clock was set back since) is taken as long ago: a limit
// counted from it is over.
Clock::time_point SteadyOf(const std::string& utc, bool* future) {
    const Clock::time_point now = Clock::now();
    int64_t ms = 0;
    if (!kavril::ParseUtc(utc, &ms)) return now;
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    *future = ms > nowMs;
    if (*future) return now - std::chrono::hours(24 * 1000);
    return now - std::chrono::milliseconds(nowMs - ms);
}

}  // namespace

void Server::LoadTimes(const config::Port& port, const kavril::SavedPort& saved,
                       PortStatus* status) {
    for (const auto& [output, utc] : saved.onSince) {
        bool future = false;
        status->onSince[output - 1] = OnSince{SteadyOf(utc, &future), utc};
        const size_t bit = static_cast<size_t>(output - 1);
        if (future && bit < port.maxOnMs.size() && port.maxOnMs[bit] > 0) {
            Log("kavril serve: " + port.name + ": " + OutputName(port, output - 1) +
                " is saved as on since " + utc +
                ", a time still to come (was the clock set back?): taken as past its max_on, "
                "so it is switched off now");
        }
    }
    for (const auto& [output, utc] : saved.changed) {
        bool future = false;
        const Clock::time_point at = SteadyOf(utc, &future);
        // A change still to come is taken as one just now: the group's delay is waited out.
        status->changedAt[output - 1] = future ? Clock::now() : at;
    }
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
                // Times only the file knows (an output that got its limit with this config)
                // stay.
                const std::map<int, OnSince> saved = (*initial)[i].onSince;
                (*initial)[i] = known[j];
                for (const auto& [bit, since] : saved) (*initial)[i].onSince.emplace(bit, since);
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
    maxOn_ = std::make_unique<MaxOn>(config_.ports, [this](const std::string& line) { Log(line); });
    queue_ = std::make_unique<CallQueue>(
        links, config_.ports, initial,
        [this](size_t port, Outcome& outcome, const std::string& client) {
            Changed(port, outcome, client);
        },
        [this](size_t port, const PortStatus& status) { Reconnected(port, status); });
    pulses_ = std::make_unique<Pulses>(*queue_, [this](const std::string& line) { Log(line); });
    pulsesReady_ = pulses_.get();
    maxOn_->Start(*pulses_, queue_->Snapshot());
    std::vector<PortStatus> mended = initial;
    MendBroken(&mended);
    // A reload keeps the outputs as they are.
    if (first) {
        SendStartupWords(
            config_.ports, mended, *pulses_, [this](size_t port) { return maxOn_->Overdue(port); },
            [this](const std::string& line) { Log(line); });
    }
}

// The members of the port's groups that `word` breaks: what must go off before it may stand.
Word Server::Broken(size_t port, const Word& word) const {
    const kavril::PortRules rules = config::RulesOf(config_.ports[port], config_.ports[port].bits);
    return word.Without(kavril::Mended(word, rules.interlocks, nullptr));
}

void Server::MendBroken(std::vector<PortStatus>* initial) {
    for (size_t i = 0; i < config_.ports.size(); ++i) {
        PortStatus& status = (*initial)[i];
        const config::Port& port = config_.ports[i];
        const Word broken = status.known ? Broken(i, status.word) : Word();
        if (broken.IsZero()) continue;
        std::vector<std::string> groups;
        kavril::Mended(status.word, config::RulesOf(port, port.bits).interlocks, &groups);
        std::string names;
        for (const std::string& group : groups) names += (names.empty() ? "" : "; ") + group;
        Change off;
        off.whole = false;
        off.clear = broken;
        status.word = status.word.Without(broken);
        Log("kavril serve: " + port.name + ": its word breaks the interlock " + names +
            " (more than one of a group on): sending " + status.word.Hex(port.bits, 2) +
            " with the group off");
        const Outcome outcome = pulses_->Change(i, off, "mend");
        if (outcome.called && !outcome.result.transmitted) {
            Log("kavril serve: " + port.name + ": the mended word did not go out (" +
                outcome.result.reason + "); it is sent when the port is back");
        }
    }
}

bool Server::StartMqtt(const Server* before, std::string* error) {
    std::shared_ptr<MqttBridge> kept = before ? before->mqtt_ : nullptr;
    if (config_.mqtt.url.empty()) {
        if (kept) kept->Stop();  // no broker in the config any more
        return true;
    }
    MqttBridge::Setup setup;
    setup.options = config_.mqtt;
    setup.ports = config_.ports;
    setup.listen = HostPort(config_.listenHost, Port());
    setup.run = run_;
    mqtt_ = MqttBridge::Resume(kept, setup, *pulses_, queue_->Snapshot(),
                               [this](const std::string& line) { Log(line); }, error);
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

void Server::Shutdown() {
    if (stopped_) return;
    // No way in changes the outputs from here on: the stop's words are the last.
    http_.StopAccepting();
    if (mqtt_) mqtt_->Detach();
    if (pulses_) pulses_->EndAll("stop");
    if (maxOn_) maxOn_->EndAll("stop");
    for (size_t i = 0; queue_ && i < config_.ports.size(); ++i) {
        const config::Port& port = config_.ports[i];
        if (port.onStop.empty() || port.onStop == "none") continue;
        const Change last = Change::Whole(port.onStop == "off" ? Word() : port.onStopWord);
        const Outcome outcome = pulses_->Change(i, last, "on_stop");
        if (outcome.result.transmitted && outcome.sent == outcome.plan.size()) {
            Log("kavril serve: " + port.name + ": on_stop: sent " +
                last.word.Hex(port.bits, 2));
        } else {
            Log("kavril serve: " + port.name + ": on_stop: " + last.word.Hex(port.bits, 2) +
                " did not go out (" +
                (outcome.refused.empty() ? outcome.result.reason : outcome.refused) +
                "); the outputs stay as they were");
        }
    }
    Stop();
}

void Server::Stop() {
    if (stopped_) return;
    stopped_ = true;
    http_.StopAccepting();
    // Its command under way finishes; it stops (offline) with the last server to hold it.
    if (mqtt_) mqtt_->Detach();
    // Before the queue stops: an output on for a pulse goes off, not on for good.
    if (pulses_) pulses_->EndAll("stop");
    if (maxOn_) maxOn_->Stop();
    hub_.Close();
    if (queue_) queue_->Stop();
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
    if (maxOn_) maxOn_->Seen(port, outcome.after);
    if (outcome.sent > 0 && state_) {
        // The word at rest: an output on for a pulse is saved off, so a restart never
        // leaves it on.
        Pulses* pulses = pulsesReady_.load();
        const Word pulsing = pulses ? pulses->Pulsing(port) : Word();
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
    Pulses* pulses = pulsesReady_.load();
    if (!status.known || pulses == nullptr) {
        Log("kavril serve: " + config.name + " is open again");
        return;
    }
    // Its outputs may show anything: it gets the word the server has now, through the rules
    // (the groups off first), with what must be off by now off (past its max_on, a pulse
    // over, a group broken). That call's outcome tells the max_on watcher the port is back.
    Log("kavril serve: " + config.name + " is open again; sending it the current word");
    Change again;
    again.whole = false;
    again.clear = maxOn_->Overdue(port) | pulses->Owed(port) | Broken(port, status.word);
    pulses->Change(port, again, "reconnect", [](Outcome) {});
}

void Server::Log(const std::string& line) {
    if (log_ == nullptr) return;
    // Workers and the state writer log from their own threads; the lock keeps each line and its
    // flush together.
    std::lock_guard<std::mutex> lock(logMutex_);
    fprintf(log_, "%s\n", line.c_str());
    fflush(log_);
}

}  // namespace serve
