/* bare_lines CALLS: the system calls of one setcom(0xA5, 8 bits) on $KAVRIL_PORT, made
 * directly, CALLS times after one that is not timed; prints "us_per_call VALUE". What setcom
 * costs beyond this is the library's own work. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "posix_device_check.h"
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
    struct stat named, opened;
    struct termios found, settings;
    int error = 0, lines = 0, failed;
    if (kavril_check_device(port, "/sys", &named, &error) != KAVRIL_FAILURE_NONE) {
        errno = error;
        return 0;
    }
    int fd = open(port, KAVRIL_OPEN_FLAGS);
    memset(&found, 0, sizeof found);
    if (fd < 0 || fstat(fd, &opened) != 0 || !kavril_same_device(&named, &opened) ||
        tcgetattr(fd, &found) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        kavril_held_exclusively(fd) || ioctl(fd, TIOCEXCL) != 0) {
        return 0;
    }
    /* The lines before any setting changes. */
    if (ioctl(fd, TIOCMGET, &lines) != 0) return 0;
    settings = found;
    kavril_line_settings(&settings);
    /* Settings that are already right are not set again. */
    if (!kavril_line_settings_are(&found, &settings)) {
        if (tcsetattr(fd, TCSANOW, &settings) != 0) return 0;
        if (cfgetospeed(&found) == B0 && ioctl(fd, TIOCMGET, &lines) != 0) return 0;
    }
    /* Lowering the clock and the data waits for the first bit. */
    failed = ioctl(fd, TIOCCBRK);
    for (int k = 7; k >= 0; --k) {
        int data = (0xA5 >> k) & 1 ? TIOCM_DTR : 0;
        failed |= Change(fd, &lines, (lines & ~(TIOCM_RTS | TIOCM_DTR)) | data);
        failed |= Change(fd, &lines, lines | TIOCM_RTS);
    }
    failed |= ioctl(fd, TIOCSBRK);
    failed |= ioctl(fd, TIOCNXCL);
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
