/* word-timer PORT calls|held WORD: sends WORD (8 bits) 16 times, through one setcom call each or
 * over one port held open (opened before the clock starts), and prints "ns_per_word VALUE" in
 * the guest's own time. Exits 1 when a word reached no register. Linked static into the
 * USB serial guest. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "KAVRIL.h"
#include "kavril_failure.h"
#include "kavril_port.h"

enum { kWords = 16 };

static double Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e9 + now.tv_nsec;
}

static int Call(const char* port, uint32_t word) {
    setcom(port, &word, 8);
    if (kavril_failure() == KAVRIL_FAILURE_NONE) return 1;
    fprintf(stderr, "word-timer: %s: %s\n", port, kavril_reason_text(kavril_failure()));
    return 0;
}

static int Send(kavril_port* port, uint8_t word) {
    char report[64];
    int error = 0;
    int reason = kavril_send(port, &word, 8, report, sizeof report, &error);
    if (reason == KAVRIL_FAILURE_NONE) return 1;
    fprintf(stderr, "word-timer: %s: %s\n", report, kavril_reason_text(reason));
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4 || (strcmp(argv[2], "calls") != 0 && strcmp(argv[2], "held") != 0)) {
        fprintf(stderr, "usage: word-timer PORT calls|held WORD\n");
        return 2;
    }
    const char* name = argv[1];
    const uint8_t word = (uint8_t)strtoul(argv[3], NULL, 0);
    double start = 0, end = 0;
    if (strcmp(argv[2], "calls") == 0) {
        start = Now();
        for (int i = 0; i < kWords; ++i) {
            if (!Call(name, word)) return 1;
        }
        end = Now();
    } else {
        int reason = 0, error = 0;
        kavril_port* port = kavril_open(name, &reason, &error);
        if (port == NULL) {
            fprintf(stderr, "word-timer: %s: %s\n", name, kavril_reason_text(reason));
            return 1;
        }
        int sent = 1;
        start = Now();
        for (int i = 0; sent && i < kWords; ++i) sent = Send(port, word);
        end = Now();
        kavril_close(port);
        if (!sent) return 1;
    }
    printf("ns_per_word %.0f\n", (end - start) / kWords);
    return 0;
}
