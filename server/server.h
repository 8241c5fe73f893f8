// One running server: the ports of a configuration behind the queue, the state file, the
// event hub and HTTP. Serve() runs one until a signal; the tests start their own.
#pragma once
#include <stdio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call_queue.h"
#include "events.h"
#include "gate.h"
#include "http_server.h"
#include "max_on.h"
#include "mqtt_bridge.h"
#include "port_link.h"
#include "pulses.h"
#include "routes.h"
#include "serve_options.h"
#include "state_file.h"
#include "state_writer.h"

namespace serve {

class Server {
public:
    // Reads the token and state files, prepares the ports and binds; sends nothing. Null,
    // with a message, when it cannot start. Log lines go to `log`.
    // `before`, stopped, is the server this one replaces when the config is read again (SIGHUP):
    // its run goes on, its ports' statuses carry over to the same ports here, and what a port's
    // startup says is not done again.
    static std::unique_ptr<Server> Start(const ServeConfig& config, PortLinks& links, FILE* log,
                                         std::string* error, const Server* before = nullptr);
    ~Server();

    int Port() const { return http_.Port(); }
    // The call under way finishes, the ones waiting are refused, the state is written. The
    // outputs stay as they are (a reload, or a stop that is no shutdown).
    void Stop();
    // An orderly stop (SIGTERM): the pulses end, every output with a max_on goes off, each
    // port's on_stop word goes out (logged, and saved in the state file), then Stop.
    void Shutdown();

    const ServeConfig& Config() const { return config_; }
    const EventHub& Events() const { return hub_; }
    const HttpServer& Http() const { return http_; }
    const std::string& Run() const { return run_; }
    const std::string& Socket() const { return socket_; }  // the Unix socket, empty for none

private:
    Server(const ServeConfig& config, FILE* log, std::string run);
    // Start's steps, in order; false, with a message, where the server cannot start.
    // Each port's status as the state file saved it.
    bool LoadState(std::vector<PortStatus>* initial, std::string* error);
    // Called on the server replaced: its statuses of the ports it served too.
    void CarryOver(const std::vector<config::Port>& ports, std::vector<PortStatus>* initial) const;
    // HTTP or HTTPS, and the Unix socket.
    bool Listen(std::string* error);
    // The state file's writer, the queue and the pulses; `first` sends the startup words.
    void StartCalls(PortLinks& links, const std::vector<PortStatus>& initial, bool first);
    // Keeps `before`'s bridge when the broker's settings are the same.
    bool StartMqtt(const Server* before, std::string* error);
    // The gate and the routes, served from now on.
    void StartHttp(const std::string& token);
    // Each saved output time on this run's clock.
    void LoadTimes(const config::Port& port, const kavril::SavedPort& saved, PortStatus* status);
    // A word that breaks a group already is mended at once: the group off, logged.
    void MendBroken(std::vector<PortStatus>* initial);
    Word Broken(size_t port, const Word& word) const;
    void Changed(size_t port, Outcome& outcome, const std::string& client);
    void Reconnected(size_t port, const PortStatus& status);
    void Log(const std::string& line);

    const ServeConfig config_;
    const std::string run_;
    FILE* const log_;
    std::mutex logMutex_;
    std::unique_ptr<StateWriter> state_;
    EventHub hub_;
    std::unique_ptr<MaxOn> maxOn_;  // its callbacks come from the queue's workers
    std::unique_ptr<CallQueue> queue_;
    std::unique_ptr<Pulses> pulses_;  // submits to the queue
    std::atomic<Pulses*> pulsesReady_{nullptr};  // for the ports' workers, once made
    std::shared_ptr<MqttBridge> mqtt_;  // gone before the queue; a reload may keep it
    std::atomic<MqttBridge*> mqttChanged_{nullptr};  // for the ports' workers
    std::unique_ptr<Gate> gate_;
    std::unique_ptr<Routes> routes_;
    HttpServer http_;
    std::string socket_;
    bool stopped_ = false;
};

}  // namespace serve
