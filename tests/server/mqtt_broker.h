// A real mosquitto for the tests: started from /usr/sbin/mosquitto (never the system's
// service) on free loopback ports with a config of its own, persistence and the password file
// in the test's folder, anonymous clients refused, and a TLS listener whose CA the test makes
// with openssl. It can be stopped, killed and started again on the same ports. A Cable
// between a server and it can be pulled out, so that the broker stays up while the server is
// away.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace mqtt_test {

const char kUser[] = "kavril";
const char kPassword[] = "a password 0f the test";

// A port nothing listens on just now (the broker takes it a moment later).
inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

inline bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// A loopback port that passes bytes both ways between its clients and the broker's port.
class Cable {
public:
    explicit Cable(int to) : to_(to), port_(FreePort()) { Plug(); }
    ~Cable() { Pull(); }
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;

    int Port() const { return port_; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    // Takes connections again, on the same port.
    void Plug() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = Loopback(port_);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 16), 0);
        pulled_ = false;
        acceptor_ = std::thread([this] { Accept(); });
    }
    // Every connection through it ends, as when a network goes, and no new one is taken
    // (refused, as with no broker there).
    void Pull() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pulled_) return;
            pulled_ = true;
            shutdown(listener_, SHUT_RDWR);  // accept() returns
            for (int fd : ends_) shutdown(fd, SHUT_RDWR);
        }
        acceptor_.join();
        for (std::thread& pump : pumps_) pump.join();
        for (int fd : ends_) close(fd);
        close(listener_);
        pumps_.clear();
        ends_.clear();
    }

private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }
    void Accept() {
        for (;;) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            const int broker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = Loopback(to_);
            std::lock_guard<std::mutex> lock(mutex_);
            ends_.push_back(client);
            ends_.push_back(broker);
            if (pulled_ ||
                connect(broker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                shutdown(client, SHUT_RDWR);
                continue;
            }
            pumps_.emplace_back([client, broker] { Pump(client, broker); });
        }
    }
    // Until either end closes; then both are shut, so the other end sees it too.
    static void Pump(int a, int b) {
        pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buffer[16384];
        while (poll(ends, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (ends[i].revents == 0) continue;
                const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
                ssize_t put = 0;
                while (got > 0 && put < got) {
                    const ssize_t wrote = write(ends[1 - i].fd, buffer + put, got - put);
                    if (wrote <= 0) break;
                    put += wrote;
                }
                if (got <= 0 || put < got) {
                    shutdown(a, SHUT_RDWR);
                    shutdown(b, SHUT_RDWR);
                    return;
                }
            }
        }
    }

    const int to_;
    const int port_;
    int listener_ = -1;
    std::mutex mutex_;
    bool pulled_ = true;
    std::vector<int> ends_;  // closed once their pumps are done
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

inline int Run(const std::string& command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Broker {
public:
    explicit Broker(bool tls = false) : folder_(server_test::NewFolder()), tls_(tls) {
        port_ = FreePort();
        EXPECT_EQ(Run("mosquitto_passwd -c -b '" + folder_ + "/passwd' " + kUser + " '" +
                      kPassword + "'"),
                  0);
        if (tls_) {
            do tlsPort_ = FreePort(); while (tlsPort_ == port_);
            MakeCertificates();
        }
        WriteConfig();
        Start();
    }
    ~Broker() { Stop(); }

    void Start() {
        pid_t pid = fork();
        if (pid == 0) {
            const std::string log = folder_ + "/broker.out";
            freopen(log.c_str(), "a", stdout);
            freopen(log.c_str(), "a", stderr);
            execl("/usr/sbin/mosquitto", "mosquitto", "-c", (folder_ + "/mosquitto.conf").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        pid_ = pid;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Accepts(port_) || (tls_ && !Accepts(tlsPort_))) {
            ASSERT_LT(std::chrono::steady_clock::now(), until)
                << "mosquitto did not start: " << server_test::ReadAll(folder_ + "/broker.out");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // SIGTERM: the broker writes its persistence file and closes every connection cleanly.
    void Stop() { End(SIGTERM); }
    void Kill() { End(SIGKILL); }

    int Port() const { return port_; }
    int TlsPort() const { return tlsPort_; }
    const std::string& Folder() const { return folder_; }
    std::string Ca() const { return folder_ + "/ca.crt"; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    // The password file a server reads, in a folder of its own.
    std::string PasswordFile(const std::string& password = kPassword) const {
        std::string file = server_test::NewFolder() + "/mqtt-password";
        server_test::WriteFile(file, password + "\n");
        chmod(file.c_str(), 0600);
        return file;
    }
    std::string Log() const { return server_test::ReadAll(folder_ + "/broker.out"); }

private:
    void End(int signal) {
        if (pid_ <= 0) return;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    void MakeCertificates() {
        const std::string in = "cd '" + folder_ + "' && ";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        server_test::WriteFile(folder_ + "/names.ext",
                               "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        ASSERT_EQ(Run(in + "openssl req -x509" + key +
                      "-keyout ca.key -out ca.crt -days 2 -subj '/CN=kavril test CA' "
                      ">openssl.out 2>&1"),
                  0);
        ASSERT_EQ(Run(in + "openssl req" + key +
                      "-keyout server.key -out server.csr -subj '/CN=localhost' >>openssl.out 2>&1 "
                      "&& openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key "
                      "-CAcreateserial -out server.crt -days 2 -extfile names.ext "
                      ">>openssl.out 2>&1"),
                  0);
    }

    void WriteConfig() {
        // Run as the test's own user: as root, mosquitto would drop to a 'mosquitto' user
        // that cannot read this folder.
        passwd* self = getpwuid(getuid());
        std::string config = "user " + std::string(self ? self->pw_name : "root") + "\n" +
                             "per_listener_settings false\n"
                             "allow_anonymous false\n"
                             "password_file " + folder_ + "/passwd\n"
                             "persistence true\n"
                             "persistence_location " + folder_ + "/\n"
                             "log_dest stderr\n"
                             "log_type error\nlog_type warning\nlog_type notice\n"
                             "log_type information\n"
                             "listener " + std::to_string(port_) + " 127.0.0.1\n";
        if (tls_) {
            config += "listener " + std::to_string(tlsPort_) + " 127.0.0.1\n" +
                      "cafile " + folder_ + "/ca.crt\n" +
                      "certfile " + folder_ + "/server.crt\n" +
                      "keyfile " + folder_ + "/server.key\n";
        }
        server_test::WriteFile(folder_ + "/mosquitto.conf", config);
    }

    const std::string folder_;
    const bool tls_;
    int port_ = 0;
    int tlsPort_ = 0;
    pid_t pid_ = -1;
};

}  // namespace mqtt_test
