/* How a POSIX port cycle opens its device and sets its lines, in C, so that the bench's bare
 * baseline (bench/bare_lines.c) makes exactly the calls the library makes.
 *
 * Raw 8N1 without flow control: with CRTSCTS the driver would own RTS. HUPCL off, so the close
 * leaves the lines as they are and the next open makes no clock edge. The driver keeps these
 * settings from one open to the next, so every flag that matters is set each time. The speed
 * does not matter to the register, since no byte is ever sent. */
#ifndef KAVRIL_POSIX_LINE_SETTINGS_H
#define KAVRIL_POSIX_LINE_SETTINGS_H

#include <fcntl.h>
#include <string.h>
#include <termios.h>

#define KAVRIL_OPEN_FLAGS (O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)

static inline void kavril_line_settings(struct termios* settings) {
    cfmakeraw(settings);
    settings->c_iflag &= ~(IXON | IXOFF | IXANY);
    settings->c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    settings->c_cflag |= CS8 | CLOCAL | CREAD;
    settings->c_cc[VMIN] = 0;
    settings->c_cc[VTIME] = 0;
    cfsetispeed(settings, B9600);
    cfsetospeed(settings, B9600);
}

/* Whether `wanted`, made from `found` by kavril_line_settings, changes nothing: then
 * tcsetattr is skipped, which on a USB adapter saves a transfer. Every byte is compared, so a
 * field the library does not know of counts too. */
static inline int kavril_line_settings_are(const struct termios* found,
                                           const struct termios* wanted) {
    return memcmp(found, wanted, sizeof *found) == 0;
}

#endif
