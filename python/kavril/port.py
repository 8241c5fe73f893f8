"""setcom, and a port held open between words with its outputs switched one at a time."""

import ctypes
import os
import threading
import time
from typing import Optional, Sequence

from . import _library, _state
from ._errors import KavrilError

Output = int  # 1 for Q1


def _check_value(value: object, bits: int) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise ValueError("value must be a non-negative int, not %r" % (value,))
    if value.bit_length() > bits:
        raise ValueError("value %#x needs %d bits, more than bits=%d"
                         % (value, value.bit_length(), bits))
    return value


def _failure(library: "_library.Library", port: str, number: int, error: int,
             report: Optional[str]) -> KavrilError:
    return KavrilError(port, library.reason_text(number) or "not transmitted",
                       library.reason_hint(number), number, error, report)


def setcom(port: str, value: int = 0, bits: int = 8) -> str:
    """Shifts `value` into the register on `port` as `bits` bits (1 to 32) through the
    library's setcom, which opens and closes the port, and returns the report. Raises
    KavrilError when the bits reached no register (native and simulated libraries)."""
    if not isinstance(bits, int) or isinstance(bits, bool) or not 1 <= bits <= 32:
        raise ValueError("bits must be an int from 1 to 32, not %r" % (bits,))
    _check_value(value, bits)
    if not port:
        raise ValueError("name a port, for example setcom('/dev/ttyUSB0', 0xA5)")
    library = _library.load()
    word = ctypes.c_uint32(value)
    with library.calls:
        report = library.handle.setcom(library.encode(port), ctypes.byref(word), bits)
        failure = library.handle.kavril_failure() if library.reasons else 0
        error = library.handle.kavril_failure_errno() if failure else 0
    text = library.decode(report)
    if failure:
        raise _failure(library, port, failure, error, text)
    return text


class Port:
    """A port held open between words, for `bits`-bit words (1 to 4096: a chain of CD4094s).

        with kavril.Port("/dev/ttyUSB0", 8) as port:
            port.send(0x00)          # zarn: data transmitted 00
            port.on(1, 3)            # Q1 and Q3 on, the others as they were
            port.pulse(2, 0.5)       # Q2 on for half a second, then off

    Outputs count from 1, as the lamps do (1 is Q1, bit 0). The port is opened and set up once
    and stays exclusive until close(); each word costs only its line changes. Each port's last
    word is kept in the kavril tool's state file (`state`: its path; None keeps none), under
    the tool's lock, so the tool and this program switching outputs of one port keep each
    other's changes; on, off, toggle and pulse need that word, and raise KavrilError (reason
    "word not known") until a whole word has been sent. A port that cannot be opened, or a send
    that reached no register, raises KavrilError. Over the DLL, which has no port-handle entry,
    each word goes through setcom (at most 32 bits)."""

    MOST_BITS = 4096

    def __init__(self, name: str, bits: int = 8, state: Optional[str] = "") -> None:
        self._handle = None
        if not name:
            raise ValueError("name a port, for example Port('/dev/ttyUSB0', 8)")
        if not isinstance(bits, int) or isinstance(bits, bool) or not 1 <= bits <= self.MOST_BITS:
            raise ValueError("bits must be an int from 1 to %d, not %r" % (self.MOST_BITS, bits))
        self.name = name
        self.bits = bits
        self.state = _state.default_path() if state == "" else state
        self._library = _library.load()
        if not self._library.held and bits > 32:
            raise ValueError("this library sends at most 32 bits: it has no port-handle entry")
        self._sending = threading.Lock()
        if self._library.held:
            reason, error = ctypes.c_int(0), ctypes.c_int(0)
            handle = self._library.handle.kavril_open(self._library.encode(name),
                                                      ctypes.byref(reason), ctypes.byref(error))
            if not handle:
                raise _failure(self._library, name, reason.value, error.value, None)
            self._handle = handle

    # --- whole words

    def send(self, value: int) -> str:
        """Shifts `value` out as `bits` bits and strobes it; returns the library's report."""
        _check_value(value, self.bits)
        with self._sending, self._held_state() as state:
            report = self._send(value)
            if state is not None:
                state.record(self.name, value if self.bits <= 32 else None, report, self.bits)
        return report

    def _send(self, value: int) -> str:
        if not self._library.held:
            return setcom(self.name, value, self.bits)
        if not self._handle:
            raise ValueError("the port %s is closed" % self.name)
        word = value.to_bytes((self.bits + 7) // 8, "big")
        report = ctypes.create_string_buffer(64 + 2 * len(word))
        error = ctypes.c_int(0)
        reason = self._library.handle.kavril_send(self._handle, word, self.bits, report,
                                                  len(report), ctypes.byref(error))
        text = self._library.decode(report.value)
        if reason:
            raise _failure(self._library, self.name, reason, error.value, text)
        return text

    # --- one output at a time

    def on(self, *outputs: Output) -> str:
        """Switches the outputs on (1 for Q1), the others as they were; returns the report."""
        return self._change(outputs, lambda word, mask: word | mask)

    def off(self, *outputs: Output) -> str:
        """Switches the outputs off, the others as they were; returns the report."""
        return self._change(outputs, lambda word, mask: word & ~mask)

    def toggle(self, *outputs: Output) -> str:
        """Switches the outputs over, the others as they were; returns the report."""
        return self._change(outputs, lambda word, mask: word ^ mask)

    def pulse(self, output: Output, seconds: float) -> str:
        """Switches the output on for `seconds`, then off again (waiting here); returns the
        second report. What others changed meanwhile is kept."""
        if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or seconds <= 0:
            raise ValueError("seconds must be a number above 0, not %r" % (seconds,))
        self.on(output)
        try:
            time.sleep(seconds)
        finally:
            report = self.off(output)
        return report

    def word(self) -> Optional[int]:
        """The port's last word as the state file has it, or None when it is not known."""
        if self.state is None:
            return None
        with _state.Held(self.state) as state:
            return state.word(self.name, self.bits)

    def _mask(self, outputs: Sequence[Output]) -> int:
        if not outputs:
            raise ValueError("name at least one output, 1 to %d" % self.bits)
        mask = 0
        for output in outputs:
            if not isinstance(output, int) or isinstance(output, bool) or \
                    not 1 <= output <= self.bits:
                raise ValueError("an output is a number from 1 to %d (1 is Q1), not %r"
                                 % (self.bits, output))
            mask |= 1 << (output - 1)
        return mask

    def _change(self, outputs: Sequence[Output], change) -> str:
        mask = self._mask(outputs)
        if self.bits > 32:
            raise ValueError("on, off, toggle and pulse take ports of up to 32 bits; the state "
                             "file keeps no wider word")
        if self.state is None:
            raise KavrilError(self.name, "word not known", "keep a state file (state=...) to "
                              "switch single outputs")
        with self._sending, _state.Held(self.state) as state:
            word = state.word(self.name, self.bits)
            if word is None:
                raise KavrilError(self.name, "word not known",
                                  "the register cannot be read back: send a whole word first, "
                                  "for example port.send(0)")
            new = change(word, mask) & ((1 << self.bits) - 1)
            report = self._send(new)
            state.record(self.name, new, report, self.bits)
        return report

    def _held_state(self):
        return _state.Held(self.state) if self.state is not None else _Nothing()

    # --- the handle

    def close(self) -> None:
        """Closes the port; the outputs keep the last word. Closing again does nothing."""
        handle, self._handle = self._handle, None
        if handle:
            self._library.handle.kavril_close(handle)

    def __enter__(self) -> "Port":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self.close()


class _Nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return None
