/* libkavril.so and libkavril_sim.so (not KAVRIL.dll): why the last setcom call reached no
 * register, and the words for it. The port-handle entry (kavril_port.h) returns the same
 * reasons from each call instead.
 *
 * setcom's reports are the same on every build, so a call that found no control lines behind
 * the port, or lost the port halfway, still reads "zarn: data transmitted ...". The reason is
 * the one answer to "did the bits go out": none means they did.
 *
 * The reason is one value for the whole process, overwritten by every setcom call from any
 * thread: read it right after the call, before anyone else calls. setcom is not reentrant
 * anyway, so a program that calls it from several threads already holds one lock around it;
 * read the reason under that lock too.
 *
 * The numbers are fixed: new reasons only ever come at the end.
 */
#ifndef KAVRIL_FAILURE_H
#define KAVRIL_FAILURE_H

#ifdef __cplusplus
extern "C" {
#endif

enum kavril_failure_reason {
    KAVRIL_FAILURE_NONE = 0,           /* the bits went out on DTR, RTS and break */
    KAVRIL_FAILURE_NO_DEVICE = 1,      /* no such device: "not available." */
    KAVRIL_FAILURE_PERMISSION = 2,     /* not allowed to open it (Linux: the dialout group) */
    KAVRIL_FAILURE_BUSY = 3,           /* another program holds it */
    KAVRIL_FAILURE_NOT_SERIAL = 4,     /* a file, a directory, /dev/null...: not a terminal */
    KAVRIL_FAILURE_NO_LINES = 5,       /* a terminal without DTR and RTS (a pseudo-terminal) */
    KAVRIL_FAILURE_GONE = 6,           /* it went away during the call (an adapter unplugged) */
    KAVRIL_FAILURE_NOT_AVAILABLE = 7,  /* could not be opened; the platform does not say why */
    KAVRIL_FAILURE_NO_DATA = 8,        /* data was null: "no data word." */
    KAVRIL_FAILURE_NO_MEMORY = 9,      /* "out of memory.": the port was not touched */
    KAVRIL_FAILURE_LINE_FAILED = 10,   /* a line change was refused; no strobe was given */
    KAVRIL_FAILURE_CONSOLE = 11,       /* the port is the system console: never opened */
    KAVRIL_FAILURE_BAD_ARGUMENT = 12,  /* kavril_port.h: a null pointer or a count out of range */
    KAVRIL_FAILURE_NOT_FTDI = 13,      /* kavril_open_bitbang: the port is not on an FTDI chip */
    KAVRIL_FAILURE_NO_BITBANG = 14,    /* kavril_open_bitbang: an FTDI chip without bit-bang mode */
    KAVRIL_FAILURE_NO_BITBANG_DRIVER = 15, /* kavril_open_bitbang: built without libftdi1 */
    KAVRIL_FAILURE_DEVICE_POLICY = 16      /* refused by a device policy (Linux: EPERM, as a
                                            * systemd unit's DeviceAllow= refuses), not by the
                                            * file's mode */
};

/* One of kavril_failure_reason, for the last setcom call in this process. */
int kavril_failure(void);

/* The errno behind it, 0 when there is none. */
int kavril_failure_errno(void);

/* The reason in a few words ("permission denied"), "" for none, and what a person can do
 * about it ("Add your user to ..."), "" when there is nothing to say. Static texts; an
 * unknown number reads "unknown reason". */
const char* kavril_reason_text(int reason);
const char* kavril_reason_hint(int reason);

#ifdef __cplusplus
}
#endif

#endif
