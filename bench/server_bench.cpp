// The two halves of the server's throughput figure, printed as one number each:
//   server_bench direct CALLS                      setcom calls per second in this process
//   server_bench put HOST PORT NAME CLIENTS EACH   changes per second through PUT on a server
// Both send count 8 words to a simulated board with its log off.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <httplib.h>
#include <string>
#include <thread>
#include <vector>

#include "KAVRIL.h"
#include "sim_board.h"

static double Seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

static int Direct(int calls) {
    sim::AddPort("COM1");
    sim::SetLogging(false);
    uint32_t word = 0;
    setcom("COM1", &word, 8);
    double start = Seconds();
    for (int i = 0; i < calls; ++i) {
        word = static_cast<uint32_t>(i) & 0xFF;
        setcom("COM1", &word, 8);
    }
    printf("%.0f\n", calls / (Seconds() - start));
    return 0;
}

static int Put(const char* host, int port, const std::string& name, int clients, int each) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    double start = Seconds();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client(host, port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            for (int i = 0; i < each; ++i) {
                std::string body = "{\"word\": " + std::to_string((c * each + i) & 0xFF) + "}";
                auto result = client.Put(("/api/ports/" + name).c_str(), body, "application/json");
                if (!result || result->status != 200) ++failed;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    double elapsed = Seconds() - start;
    if (failed != 0) {
        fprintf(stderr, "server_bench: %d changes failed\n", failed.load());
        return 1;
    }
    printf("%.0f\n", clients * each / elapsed);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "direct") == 0) return Direct(atoi(argv[2]));
    if (argc == 7 && strcmp(argv[1], "put") == 0) {
        return Put(argv[2], atoi(argv[3]), argv[4], atoi(argv[5]), atoi(argv[6]));
    }
    fprintf(stderr, "usage: server_bench direct CALLS | put HOST PORT NAME CLIENTS EACH\n");
    return 2;
}
