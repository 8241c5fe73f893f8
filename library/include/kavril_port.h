/* libkavril.so and libkavril_sim.so (not KAVRIL.dll): a port held open between words, for
 * programs that send more than one, or words wider than setcom's 32 bits.
 *
 * setcom opens, sets up and closes the port on every call; on a USB adapter each of those
 * steps is a USB transfer. Here the port is opened and set up once (raw 9600 8N1, no flow
 * control, HUPCL off, exclusive: no other program can open it), its lines are read once, and
 * each word costs only its line changes: the strobe lowered, the bits, the strobe raised.
 *
 * Different ports may be driven from different threads at once; one port is driven by one
 * thread at a time. Nothing here touches kavril_failure(), which stays setcom's.
 *
 * Every reason is one of kavril_failure.h's (kavril_reason_text gives its words), and `error`,
 * when not null, receives the errno behind it (0 when there is none).
 */
#ifndef KAVRIL_PORT_H
#define KAVRIL_PORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kavril_port kavril_port;

/* The most bits one kavril_send shifts out: a chain of 512 CD4094s. */
#define KAVRIL_PORT_MOST_BITS 4096

/* Opens the port `name` (named as for setcom: a path, a name under /dev, COMn) and holds it
 * until kavril_close. Null, with the reason in *reason (KAVRIL_FAILURE_BAD_ARGUMENT for a null
 * or empty name), when it could not be opened, or had no control lines and was closed again
 * as it was found. `reason` and `error` may be null. */
kavril_port* kavril_open(const char* name, int* reason, int* error);

/* The same handle over an FTDI adapter in asynchronous bit-bang mode (libkavril.so on Linux
 * with libftdi1), for a user who chose it: the chip clocks a whole word's pin states out by
 * itself, so a word costs one USB transfer instead of one per line change.
 *
 * `name` is the adapter's serial device (/dev/ttyUSB0, a /dev/serial/by-id link, a name
 * under /dev); the USB device behind it is found through sysfs. While the handle is held the
 * kernel's ftdi_sio lets go of the chip, so the tty is gone and no other program can open the
 * port. Pins: TXD (D0) is the strobe, RTS (D2) the clock, DTR (D4) the data, each driven low
 * where the serial driver would make the line active, as an RS-232 transceiver expects.
 * kavril_close waits until the chip has clocked the last word out, leaves the clock high so
 * that nothing clocks as the pins go back to the UART, and gives the chip back to ftdi_sio
 * (the tty comes back).
 *
 * Null, with the reason in *reason, when it could not be opened: besides kavril_open's,
 * KAVRIL_FAILURE_NOT_FTDI (another chip's driver holds the tty), KAVRIL_FAILURE_NO_BITBANG
 * (an FTDI chip without bit-bang mode) and KAVRIL_FAILURE_NO_BITBANG_DRIVER (a build without
 * libftdi1, and libkavril_sim.so). */
kavril_port* kavril_open_bitbang(const char* name, int* reason, int* error);

/* Shifts out `count` bits (1 to KAVRIL_PORT_MOST_BITS) and strobes them onto the outputs.
 * `bits` is a big-endian number of (count + 7) / 8 bytes whose low `count` bits go out, most
 * significant first: count 32 with the four bytes of a uint32_t in big-endian order sends
 * what setcom sends for that word. Only read.
 *
 * Writes the report into `report` (`size` bytes, cut to fit and always NUL-terminated when
 * size > 0; report may be null when size is 0), in setcom's words:
 *   "zarn: data transmitted 1A5"     the port was driven; `bits` as one number in upper-case
 *                                    hexadecimal, at least two digits (the reason says whether
 *                                    the bits reached the register)
 *   "zarn: /dev/ttyUSB0 not available."  the port had gone and could not be opened again
 *   "zarn: bad argument."            a null pointer or a count out of range; nothing was sent
 * and returns the reason, KAVRIL_FAILURE_NONE when the bits went out.
 *
 * A port that went away (KAVRIL_FAILURE_GONE), or whose line change failed, is closed; the next
 * kavril_send opens it again under the same name first (an adapter plugged back in), and
 * returns that open's reason if it fails. */
int kavril_send(kavril_port* port, const uint8_t* bits, size_t count, char* report, size_t size,
                int* error);

/* What kavril_open would find of the port `name` by its name alone, opening nothing (on Linux
 * it looks at the device node and sysfs): KAVRIL_FAILURE_CONSOLE for the kernel's console,
 * NO_DEVICE, NOT_SERIAL, PERMISSION..., or KAVRIL_FAILURE_NONE when it looks like a port (only
 * an open tells whether it is free; libkavril_sim.so always answers none). For a program
 * that checks a list of ports without touching them. */
int kavril_examine(const char* name, int* error);

/* Whether the port is still there, sending nothing and driving no line: for a program that
 * holds a port between words and wants to know at once when its adapter is pulled out, not
 * at the next word. KAVRIL_FAILURE_NONE while it is open and its device is there;
 * KAVRIL_FAILURE_GONE when the device went away (the port is then closed, and the next
 * kavril_send opens it again under the same name), or when it was closed by a failure
 * before; KAVRIL_FAILURE_BAD_ARGUMENT for null. On the bit-bang driver a held chip counts as
 * there until a word finds it gone. Cheap enough to ask a few times a second. */
int kavril_check(kavril_port* port, int* error);

/* Closes the port (the outputs keep the last word latched) and frees it; null is ignored. */
void kavril_close(kavril_port* port);

#ifdef __cplusplus
}
#endif

#endif
