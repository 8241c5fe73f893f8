/* clang-format off */
/* KAVRIL.dll: a serial port's DTR, RTS and break lines drive a CD4094 shift register.
 *
 * setcom(port, data, count) shifts the low `count` bits of *data into the register, most
 * significant first (bit 0 lands on Q1), strobes them onto the outputs and returns a report:
 *   "zarn: data transmitted A5"   the bits went out (the whole word, upper-case hex, >= 2 digits)
 *   "zarn: COM7 not available."   the port could not be opened (absent or held elsewhere)
 *   "zarn: no data word."         data was null; the port was not touched
 *   "zarn: out of memory."        no room for the name or the report; the port was not touched
 *
 * port   NUL-terminated ANSI name such as "COM1" or "com12", matched case-insensitively;
 *        null or "" means "COM1". Only read.
 * data   the caller's 32-bit word. Only read.
 * count  bits to shift; 0 means 8, negative shifts none (the strobe still happens),
 *        above 32 the bit positions wrap modulo 32.
 * result never null; owned by the library and valid until the next call: copy it at once.
 *
 * One call at a time per process: the library keeps its port and report without locks.
 * Each call opens the port, drives it and closes it again before it returns.
 */
/* clang-format on */
#ifndef KAVRIL_H
#define KAVRIL_H

#include <stdint.h>

#if defined(_WIN32)
#define KAVRIL_CALL __stdcall
#else
#define KAVRIL_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

const char* KAVRIL_CALL setcom(const char* port, const uint32_t* data, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
