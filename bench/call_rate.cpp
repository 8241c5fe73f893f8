// setcom calls per second on the host, count 8 on the simulated COM1 with the log off: what the
// library and the stand-in cost together when nothing waits on a device.
// Prints one number. Usage: call_rate CALLS
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "KAVRIL.h"
#include "sim_board.h"

static double Seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    int calls = argc > 1 ? atoi(argv[1]) : 1000000;
    if (calls < 1) {
        fprintf(stderr, "usage: call_rate CALLS\n");
        return 2;
    }
    sim::AddPort("COM1");
    sim::SetLogging(false);
    uint32_t word = 0;
    setcom("COM1", &word, 8);  // the name and report storage are made once

    double start = Seconds();
    for (int i = 0; i < calls; ++i) {
        word = static_cast<uint32_t>(i);
        setcom("COM1", &word, 8);
    }
    double elapsed = Seconds() - start;

    printf("%.0f\n", calls / elapsed);
    return sim::OpenHandles() == 0 ? 0 : 1;
}
