/* The guest's helper, linked static into the initramfs.
 *   mark pipe          stdin to the debug console (the test's output channel)
 *   mark case N        case mark N (1..255) into the 16550's scratch register
 *   mark hold PATH COMMAND...  runs COMMAND while holding PATH open and flocked
 * Port access goes around the driver, so the marks never touch the lines under test. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/io.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kDebugCon = 0xe9, kScratch = 0x3f8 + 7 };

static void need_port(unsigned port) {
    if (ioperm(port, 1, 1) != 0) {
        perror("mark: ioperm");
        exit(3);
    }
}

static void put(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) outb((unsigned char)text[i], kDebugCon);
}

static int pipe_in(void) {
    need_port(kDebugCon);
    char buffer[512];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0) put(buffer, (size_t)n);
    return n < 0 ? 3 : 0;
}

static int mark_case(const char* number) {
    char* end;
    long n = strtol(number, &end, 0);
    if (*end != '\0' || n < 1 || n > 255) {
        fprintf(stderr, "mark: case number 1..255\n");
        return 2;
    }
    need_port(kScratch);
    outb((unsigned char)n, kScratch);
    return 0;
}

static int hold(const char* path, char** command) {
    /* The tool's own open: the kernel may raise DTR and RTS, nothing else moves. */
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fprintf(stderr, "mark: hold %s: %s\n", path, strerror(errno));
        return 3;
    }
    pid_t child = fork();
    if (child < 0) return 3;
    if (child == 0) {
        execvp(command[0], command);
        perror("mark: hold");
        _exit(127);
    }
    int status;
    if (waitpid(child, &status, 0) != child) return 3;
    close(fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "pipe") == 0) return pipe_in();
    if (argc == 3 && strcmp(argv[1], "case") == 0) return mark_case(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "hold") == 0) return hold(argv[2], argv + 3);
    fprintf(stderr, "usage: mark pipe | case N | hold PATH COMMAND...\n");
    return 2;
}
