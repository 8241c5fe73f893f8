/* The adapter guest's helper, linked static into the initramfs.
 *   guest-helper console       stdin to the debug console (the test's output channel)
 *   guest-helper as UID CMD... runs CMD as user and group UID, with no other groups */
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <unistd.h>

enum { kDebugCon = 0xe9 };

static int console(void) {
    if (ioperm(kDebugCon, 1, 1) != 0) {
        perror("guest-helper: ioperm");
        return 3;
    }
    char buffer[512];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0)
        for (ssize_t i = 0; i < n; ++i) outb((unsigned char)buffer[i], kDebugCon);
    return n < 0 ? 3 : 0;
}

static int as(const char* uid_text, char** command) {
    char* end;
    long uid = strtol(uid_text, &end, 10);
    if (*end != '\0' || uid <= 0) {
        fprintf(stderr, "guest-helper: as needs a user number above 0\n");
        return 2;
    }
    if (setgroups(0, NULL) != 0 || setgid((gid_t)uid) != 0 || setuid((uid_t)uid) != 0) {
        perror("guest-helper: as");
        return 3;
    }
    execv(command[0], command);
    perror("guest-helper: as");
    return 127;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "console") == 0) return console();
    if (argc >= 4 && strcmp(argv[1], "as") == 0) return as(argv[2], argv + 3);
    fprintf(stderr, "usage: guest-helper console | as UID COMMAND...\n");
    return 2;
}
