/* native_setcom_loop CALLS: calls setcom on $KAVRIL_PORT CALLS times with 0xA5 after one call
 * that is not timed, so every timed call starts from the lines an 0xA5 leaves, and prints
 * "us_per_call VALUE". Exits 1 when a call reached no register. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "KAVRIL.h"
#include "kavril_failure.h"

static double Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

static int Call(const char* port) {
    uint32_t word = 0xA5;
    const char* report = setcom(port, &word, 8);
    if (kavril_failure() == 0 && strcmp(report, "zarn: data transmitted A5") == 0) return 1;
    fprintf(stderr, "native_setcom_loop: %s (failure %d, errno %d)\n", report, kavril_failure(),
            kavril_failure_errno());
    return 0;
}

int main(int argc, char** argv) {
    const char* port = getenv("KAVRIL_PORT");
    long calls = argc == 2 ? strtol(argv[1], NULL, 10) : 0;
    if (port == NULL || calls < 1) {
        fprintf(stderr, "usage: KAVRIL_PORT=PORT native_setcom_loop CALLS\n");
        return 2;
    }
    if (!Call(port)) return 1;
    double start = Now();
    for (long i = 0; i < calls; ++i) {
        if (!Call(port)) return 1;
    }
    printf("us_per_call %.2f\n", (Now() - start) * 1e6 / calls);
    return 0;
}
