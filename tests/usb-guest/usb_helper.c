/* The USB serial guest's helper, linked static into the initramfs.
 *   usb-helper console        stdin to the debug console (the test's output channel)
 *   usb-helper case N         case mark N (1..255) into the 16550's scratch register, which
 *                             QEMU's trace shows among the adapter's transfers
 *   usb-helper as UID CMD...  runs CMD as user and group UID, with no other groups
 * The 16550 is reached around its driver and carries nothing but the marks. */
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/io.h>
#include <string.h>
#include <unistd.h>

enum { kDebugCon = 0xe9, kScratch = 0x3f8 + 7 };

static int need_port(unsigned port) {
    if (ioperm(port, 1, 1) == 0) return 1;
    perror("usb-helper: ioperm");
    return 0;
}

static int console(void) {
    char buffer[512];
    ssize_t n;
    if (!need_port(kDebugCon)) return 3;
    while ((n = read(0, buffer, sizeof buffer)) > 0)
        for (ssize_t i = 0; i < n; ++i) outb((unsigned char)buffer[i], kDebugCon);
    return n < 0 ? 3 : 0;
}

static int mark_case(const char* number) {
    char* end;
    long n = strtol(number, &end, 10);
    if (*end != '\0' || n < 1 || n > 255) {
        fprintf(stderr, "usb-helper: case number 1..255\n");
        return 2;
    }
    if (!need_port(kScratch)) return 3;
    outb((unsigned char)n, kScratch);
    return 0;
}

static int as(const char* uid_text, char** command) {
    char* end;
    long uid = strtol(uid_text, &end, 10);
    if (*end != '\0' || uid <= 0) {
        fprintf(stderr, "usb-helper: as needs a user number above 0\n");
        return 2;
    }
    if (setgroups(0, NULL) != 0 || setgid((gid_t)uid) != 0 || setuid((uid_t)uid) != 0) {
        perror("usb-helper: as");
        return 3;
    }
    execv(command[0], command);
    perror("usb-helper: as");
    return 127;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "console") == 0) return console();
    if (argc == 3 && strcmp(argv[1], "case") == 0) return mark_case(argv[2]);
    if (argc >= 4 && strcmp(argv[1], "as") == 0) return as(argv[2], argv + 3);
    fprintf(stderr, "usage: usb-helper console | case N | as UID COMMAND...\n");
    return 2;
}
