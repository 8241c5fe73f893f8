// A real mosquitto for the tests: started from /usr/sbin/mosquitto (never the system's
// service) on free loopback ports with a config of its own, persistence and the password file
// in the test's folder, anonymous clients refused, and a TLS listener whose CA the test makes
// with openssl. It can be stopped, killed and started again on the same ports.
#pragma once
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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
