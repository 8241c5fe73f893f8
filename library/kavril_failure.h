/* The native (Linux, macOS) libkavril.so only: why the last setcom call reached no register.
 *
 * setcom's reports are the same on every build, so a call that found no control lines behind
 * the port, or lost the port halfway, still reads "zarn: data transmitted ...". Ask here right
 * after the call, on the thread that made it.
 */
#ifndef KAVRIL_FAILURE_H
#define KAVRIL_FAILURE_H

#ifdef __cplusplus
extern "C" {
#endif

enum kavril_failure_reason {
    KAVRIL_FAILURE_NONE = 0,        /* the bits went out on DTR, RTS and break */
    KAVRIL_FAILURE_NO_DEVICE = 1,   /* no such device: "not available." */
    KAVRIL_FAILURE_PERMISSION = 2,  /* not allowed to open it (Linux: the dialout group) */
    KAVRIL_FAILURE_BUSY = 3,        /* another program holds it */
    KAVRIL_FAILURE_NOT_SERIAL = 4,  /* a file, a directory, /dev/null...: not a terminal */
    KAVRIL_FAILURE_NO_LINES = 5,    /* opened, but it has no DTR and RTS (a pseudo-terminal) */
    KAVRIL_FAILURE_GONE = 6         /* it went away during the call (an adapter unplugged) */
};

/* One of kavril_failure_reason, for the last call that tried to open a port. */
int kavril_failure(void);

/* The errno behind it, 0 when there is none. */
int kavril_failure_errno(void);

#ifdef __cplusplus
}
#endif

#endif
