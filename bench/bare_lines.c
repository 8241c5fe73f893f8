/* bare_lines CALLS: the system calls of one setcom(0xA5, 8 bits) on $KAVRIL_PORT, made
 * directly, CALLS times after one that is not timed; prints "us_per_call VALUE". What setcom
 * costs beyond this is the library's own work. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "posix_line_settings.h"

static double Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

/* One TIOCMSET when the lines differ from what the device has. */
static int Change(int fd, int* out, int want) {
    if (want == *out) return 0;
    *out = want;
    return ioctl(fd, TIOCMSET, out);
}

static int Cycle(const char* port) {
    int fd = open(port, KAVRIL_OPEN_FLAGS);
    struct stat status;
    struct termios settings;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) ||
        tcgetattr(fd, &settings) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &settings) != 0) {
        return 0;
    }
    kavril_line_settings(&settings);
    int lines = 0;
    if (tcsetattr(fd, TCSANOW, &settings) != 0 || ioctl(fd, TIOCMGET, &lines) != 0) return 0;
    /* Lowering the clock and the data waits for the first bit. */
    int failed = ioctl(fd, TIOCCBRK);
    for (int k = 7; k >= 0; --k) {
        int data = (0xA5 >> k) & 1 ? TIOCM_DTR : 0;
        failed |= Change(fd, &lines, (lines & ~(TIOCM_RTS | TIOCM_DTR)) | data);
        failed |= Change(fd, &lines, lines | TIOCM_RTS);
    }
    failed |= ioctl(fd, TIOCSBRK);
    failed |= close(fd);
    return failed == 0;
}

int main(int argc, char** argv) {
    const char* port = getenv("KAVRIL_PORT");
    long calls = argc == 2 ? strtol(argv[1], NULL, 10) : 0;
    if (port == NULL || calls < 1) {
        fprintf(stderr, "usage: KAVRIL_PORT=PORT bare_lines CALLS\n");
        return 2;
    }
    if (!Cycle(port)) {
        perror("bare_lines");
        return 1;
    }
    double start = Now();
    for (long i = 0; i < calls; ++i) {
        if (!Cycle(port)) {
            perror("bare_lines");
            return 1;
        }
    }
    printf("us_per_call %.2f\n", (Now() - start) * 1e6 / calls);
    return 0;
}
