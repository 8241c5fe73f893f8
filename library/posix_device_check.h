/* Whether a name leads to a terminal the library may open, decided before anything is opened:
 * opening some devices does something by itself (a watchdog arms and reboots the machine, a
 * tape rewinds), and the kernel's console is never ours to drive. In C, so that the bench's
 * bare baseline (bench/bare_lines.c) makes exactly the calls the library makes.
 *
 * `sys` is where sysfs is mounted ("/sys"), so that tests can give a tree of their own. */
#ifndef KAVRIL_POSIX_DEVICE_CHECK_H
#define KAVRIL_POSIX_DEVICE_CHECK_H

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

#include "kavril_failure.h"

/* The reason an open, or the stat before it, failed with `error`. */
static inline int kavril_open_failure(int error) {
    switch (error) {
    case EACCES: return KAVRIL_FAILURE_PERMISSION;
    /* The file's mode gives EACCES; EPERM comes from a policy over devices (a cgroup's). */
    case EPERM: return KAVRIL_FAILURE_DEVICE_POLICY;
    case EBUSY:
    case EWOULDBLOCK: return KAVRIL_FAILURE_BUSY;
    case EISDIR:
    case ENOTTY: return KAVRIL_FAILURE_NOT_SERIAL;
    default: return KAVRIL_FAILURE_NO_DEVICE;
    }
}

#ifdef __linux__

/* Fixed numbers of the console's own names, and of /dev/tty and /dev/ptmx, which name a
 * terminal by who asks rather than a port. */
#define KAVRIL_DEV_TTY makedev(5, 0)
#define KAVRIL_DEV_CONSOLE makedev(5, 1)
#define KAVRIL_DEV_PTMX makedev(5, 2)
#define KAVRIL_DEV_TTY0 makedev(4, 0)

/* The device number in a sysfs "dev" file ("4:64"); 0 when there is none. */
static inline dev_t kavril_sysfs_dev(const char* sys, const char* name) {
    char path[PATH_MAX];
    unsigned int major_number = 0, minor_number = 0;
    int fields = 0;
    if (snprintf(path, sizeof path, "%s/class/tty/%s/dev", sys, name) >= (int)sizeof path) return 0;
    FILE* file = fopen(path, "re");
    if (file == NULL) return 0;
    fields = fscanf(file, "%u:%u", &major_number, &minor_number);
    fclose(file);
    return fields == 2 ? makedev(major_number, minor_number) : 0;
}

/* One of the kernel's consoles: /dev/console, /dev/tty0, or a tty that
 * /sys/class/tty/console/active names ("tty0 ttyS0"). Device numbers are compared, so any
 * name for the device is caught. */
static inline int kavril_is_console(dev_t device, const char* sys) {
    char path[PATH_MAX], active[512], *name, *rest;
    size_t length;
    FILE* file;
    if (device == KAVRIL_DEV_CONSOLE || device == KAVRIL_DEV_TTY0) return 1;
    if (snprintf(path, sizeof path, "%s/class/tty/console/active", sys) >= (int)sizeof path) {
        return 0;
    }
    if ((file = fopen(path, "re")) == NULL) return 0;
    length = fread(active, 1, sizeof active - 1, file);
    fclose(file);
    active[length] = '\0';
    for (name = strtok_r(active, " \t\n", &rest); name != NULL;
         name = strtok_r(NULL, " \t\n", &rest)) {
        if (strchr(name, '/') == NULL && name[0] != '.' && kavril_sysfs_dev(sys, name) == device) {
            return 1;
        }
    }
    return 0;
}

/* A pseudo-terminal's slave (Unix98 majors 136-143, or any node on a devpts), or a character
 * device of sysfs's tty class. */
static inline int kavril_is_tty_class(const char* path, dev_t device, const char* sys) {
    char link[PATH_MAX], target[PATH_MAX];
    struct statfs filesystem;
    ssize_t length;
    if (major(device) >= 136 && major(device) <= 143) return 1;
    if (statfs(path, &filesystem) == 0 && filesystem.f_type == 0x1cd1 /* devpts */) return 1;
    if (snprintf(link, sizeof link, "%s/dev/char/%u:%u/subsystem", sys, major(device),
                 minor(device)) >= (int)sizeof link) {
        return 0;
    }
    length = readlink(link, target, sizeof target - 1);
    if (length < 4) return 0;
    target[length] = '\0';
    return strcmp(target + length - 4, "/tty") == 0;
}

/* For a character device: none (a terminal to open), console or not serial. */
static inline int kavril_terminal_kind(const char* path, const struct stat* status,
                                       const char* sys) {
    if (kavril_is_console(status->st_rdev, sys)) return KAVRIL_FAILURE_CONSOLE;
    if (status->st_rdev == KAVRIL_DEV_TTY || status->st_rdev == KAVRIL_DEV_PTMX) {
        return KAVRIL_FAILURE_NOT_SERIAL;
    }
    return kavril_is_tty_class(path, status->st_rdev, sys) ? KAVRIL_FAILURE_NONE
                                                           : KAVRIL_FAILURE_NOT_SERIAL;
}

/* Whether another program has the open port in exclusive mode; root's open passes it. */
static inline int kavril_held_exclusively(int fd) {
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

#else /* macOS: the serial drivers make /dev/cu.* and /dev/tty.*, and nothing else does. */

static inline int kavril_terminal_kind(const char* path, const struct stat* status,
                                       const char* sys) {
    char real[PATH_MAX];
    (void)status;
    (void)sys;
    if (realpath(path, real) == NULL) return KAVRIL_FAILURE_NOT_SERIAL;
    if (strcmp(real, "/dev/console") == 0) return KAVRIL_FAILURE_CONSOLE;
    return strncmp(real, "/dev/cu.", 8) == 0 || strncmp(real, "/dev/tty.", 9) == 0
               ? KAVRIL_FAILURE_NONE
               : KAVRIL_FAILURE_NOT_SERIAL;
}

/* macOS cannot tell: its open refuses everyone else already. */
static inline int kavril_held_exclusively(int fd) {
    (void)fd;
    return 0;
}

#endif

/* Whether `path` may be opened as a port: KAVRIL_FAILURE_NONE, with what it names in
 * `status`, or the reason it may not, with its errno in `error`. Nothing is opened but sysfs. */
static inline int kavril_check_device(const char* path, const char* sys, struct stat* status,
                                      int* error) {
    int kind;
    *error = 0;
    if (stat(path, status) != 0) {
        *error = errno;
        return kavril_open_failure(*error);
    }
    if (S_ISDIR(status->st_mode)) {
        *error = EISDIR;
        return KAVRIL_FAILURE_NOT_SERIAL;
    }
    kind = S_ISCHR(status->st_mode) ? kavril_terminal_kind(path, status, sys)
                                    : KAVRIL_FAILURE_NOT_SERIAL;
    if (kind == KAVRIL_FAILURE_NOT_SERIAL) *error = ENOTTY;
    return kind;
}

/* The descriptor leads to what the name did when it was checked, not to what it was pointed
 * at since. */
static inline int kavril_same_device(const struct stat* checked, const struct stat* opened) {
    return checked->st_dev == opened->st_dev && checked->st_ino == opened->st_ino &&
           checked->st_rdev == opened->st_rdev;
}

#endif
