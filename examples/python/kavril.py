"""Calls setcom from Python.

    import kavril
    print(kavril.setcom("/dev/ttyUSB0", 0xA5))      # zarn: data transmitted A5

    with kavril.Port("/dev/ttyUSB0", 16) as port:   # held open: a word costs only its lines
        port.send(0xA55A)

Windows: KAVRIL.dll, the one that matches the interpreter: x64/KAVRIL.dll for a 64-bit
Python, x86/KAVRIL.dll for a 32-bit one (both beside this file), else KAVRIL.dll beside it.
Linux and macOS: the native libkavril.so, which drives real serial ports. There is no default
port there (KAVRIL_PORT names one), and a call that reaches no register raises KavrilError
with the reason (the simulated library raises it too). Calls of setcom from several threads
take turns. Port holds a port open between words, through the port-handle entry of the native
and simulated libraries (not the DLL); different Ports send in parallel. KAVRIL_LIBRARY names
the library file to load instead; the simulated build's libkavril_sim.so drives simulated
boards, which `sim` then reaches for tests.
"""

import ctypes
import os
import struct
import sys
import threading

_WINDOWS = sys.platform == "win32"
_HERE = os.path.dirname(os.path.abspath(__file__))



class KavrilError(OSError):
    """The native library's reason why a call reached no register.

    `reason` is the reason in words ("permission denied"), `number` its kavril_failure()
    number, `hint` what a person can do about it, `errno` the system's error number behind it
    (or 0), `report` the library's report and `port` the port as given."""

    def __init__(self, port, number, reason, hint, error, report):
        super().__init__(error, "%s: %s%s" % (port, reason, ". " + hint if hint else ""))
        self.port = port
        self.number = number
        self.reason = reason
        self.hint = hint
        self.report = report


def _candidates():
    if os.environ.get("KAVRIL_LIBRARY"):
        return [os.environ["KAVRIL_LIBRARY"]]
    if _WINDOWS:
        arch = "x64" if struct.calcsize("P") == 8 else "x86"
        return [os.path.join(_HERE, arch, "KAVRIL.dll"), os.path.join(_HERE, "KAVRIL.dll")]
    name = "libkavril.dylib" if sys.platform == "darwin" else "libkavril.so"
    # Beside this file, or in a build of the checkout it sits in.
    return [os.path.join(_HERE, name),
            os.path.join(_HERE, "..", "..", "build", "host", "bin", name)]


def _load():
    # Only ever a full path: a bare name would be looked for in the current directory too.
    tried = _candidates()
    for path in tried:
        if os.path.isfile(path):
            break
    else:
        raise OSError("kavril: no library at %s (KAVRIL_LIBRARY names another file)"
                      % " or ".join(tried))
    library = ctypes.WinDLL(path) if _WINDOWS else ctypes.CDLL(path)
    library.setcom.argtypes = (ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint32), ctypes.c_int32)
    library.setcom.restype = ctypes.c_char_p
    if hasattr(library, "kavril_open"):
        library.kavril_open.argtypes = (ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                                        ctypes.POINTER(ctypes.c_int))
        library.kavril_open.restype = ctypes.c_void_p
        library.kavril_send.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                        ctypes.c_char_p, ctypes.c_size_t,
                                        ctypes.POINTER(ctypes.c_int))
        library.kavril_send.restype = ctypes.c_int
        library.kavril_close.argtypes = (ctypes.c_void_p,)
        library.kavril_close.restype = None
    if hasattr(library, "kavril_failure"):
        library.kavril_failure.argtypes = ()
        library.kavril_failure.restype = ctypes.c_int
        library.kavril_failure_errno.argtypes = ()
        library.kavril_failure_errno.restype = ctypes.c_int
        for words in (library.kavril_reason_text, library.kavril_reason_hint):
            words.argtypes = (ctypes.c_int,)
            words.restype = ctypes.c_char_p
    return library


_library = _load()
_SIMULATED = hasattr(_library, "kavril_sim_reset")
# The native library drives real ports: it has no default, since COM1 would be /dev/ttyS0.
_NATIVE = hasattr(_library, "kavril_failure") and not _SIMULATED
# The native and simulated libraries say why a call reached no register; the DLL only reports.
_REASONS = hasattr(_library, "kavril_failure")
# setcom keeps its port and report without locks, and ctypes lets go of the GIL during the
# call: one call at a time in this process, its reason read before the next one starts.
_calls = threading.Lock()


def _encode(port):
    """A port name as the library reads it: the ANSI code page on Windows, code page 1251 for
    the simulated boards (a stand-in for Windows), the file system's own on Linux and macOS."""
    if not isinstance(port, str):
        return port
    if _WINDOWS:
        return port.encode("mbcs")
    return port.encode("cp1251") if _SIMULATED else os.fsencode(port)


def setcom(port=None, value=0, bits=8):
    """Shifts `value` into the register on `port` as `bits` bits (1 to 32; 0 means 8) and
    returns the library's report. On Windows and the simulated boards, None or "" for port
    means COM1; on the native library it means KAVRIL_PORT. A call that reached no register
    raises KavrilError on the native and simulated libraries."""
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 0xFFFFFFFF:
        raise ValueError("value must be an int from 0 to 0xFFFFFFFF, not %r" % (value,))
    if not isinstance(bits, int) or isinstance(bits, bool) or not 0 <= bits <= 32:
        raise ValueError("bits must be an int from 0 (meaning 8) to 32, not %r" % (bits,))
    if value.bit_length() > (bits or 8):
        raise ValueError("value %#x needs %d bits, more than bits=%d"
                         % (value, value.bit_length(), bits or 8))
    if _NATIVE and not port:
        port = os.environ.get("KAVRIL_PORT")
        if not port:
            raise ValueError("name a port, for example setcom('/dev/ttyUSB0', ...), "
                             "or set KAVRIL_PORT")
    name = _encode(port)
    word = ctypes.c_uint32(value)
    with _calls:
        # The report lives in the library until its next call: ctypes copies it into a bytes.
        report = _library.setcom(name, ctypes.byref(word), bits)
        failure = _library.kavril_failure() if _REASONS else 0
        error = _library.kavril_failure_errno() if failure else 0
    # A report shows the name as it was given, so it reads back in the name's encoding.
    report = os.fsdecode(report) if _NATIVE else report.decode("mbcs" if _WINDOWS else "cp1251")
    if failure:
        raise _reason(port, failure, error, report)
    return report


def _reason(port, number, error, report):
    return KavrilError(port, number, _library.kavril_reason_text(number).decode(),
                       _library.kavril_reason_hint(number).decode(), error, report)


def _decode(report):
    return os.fsdecode(report) if _NATIVE else report.decode("cp1251")


class Port:
    """A port held open between words, for `bits`-bit words (1 to 4096; a chain of CD4094s):

        with kavril.Port("/dev/ttyUSB0", 16) as port:
            port.send(0xA55A)                        # zarn: data transmitted A55A

    The port is opened and set up once and stays exclusive until close(); each send costs
    only the word's line changes. On the native library, None for name means KAVRIL_PORT.
    A port that cannot be opened raises KavrilError (its `report` is None). A send that reached
    no register raises KavrilError too; after an adapter went away, the next send opens the
    port again under the same name. One Port's sends take turns; different Ports' run at once.
    Only the native and simulated libraries have it."""

    MOST_BITS = 4096

    def __init__(self, name=None, bits=8):
        self._handle = None
        if not hasattr(_library, "kavril_open"):
            raise OSError("kavril: Port needs the native or simulated library, not KAVRIL.dll")
        if not isinstance(bits, int) or isinstance(bits, bool) or not 1 <= bits <= self.MOST_BITS:
            raise ValueError("bits must be an int from 1 to %d, not %r" % (self.MOST_BITS, bits))
        if _NATIVE and not name:
            name = os.environ.get("KAVRIL_PORT")
        if not name:
            raise ValueError("name a port, for example Port('/dev/ttyUSB0', 8), or set KAVRIL_PORT")
        self.name = name
        self.bits = bits
        self._sending = threading.Lock()
        reason, error = ctypes.c_int(0), ctypes.c_int(0)
        handle = _library.kavril_open(_encode(name), ctypes.byref(reason), ctypes.byref(error))
        if not handle:
            raise _reason(name, reason.value, error.value, None)
        self._handle = handle

    def send(self, value):
        """Shifts `value` out as `bits` bits and strobes it; returns the library's report."""
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise ValueError("value must be a non-negative int, not %r" % (value,))
        if value.bit_length() > self.bits:
            raise ValueError("value %#x needs %d bits, more than bits=%d"
                             % (value, value.bit_length(), self.bits))
        word = value.to_bytes((self.bits + 7) // 8, "big")
        report = ctypes.create_string_buffer(64 + 2 * len(word))
        error = ctypes.c_int(0)
        with self._sending:
            if not self._handle:
                raise ValueError("the port %s is closed" % self.name)
            reason = _library.kavril_send(self._handle, word, self.bits, report, len(report),
                                          ctypes.byref(error))
        text = _decode(report.value)
        if reason:
            raise _reason(self.name, reason, error.value, text)
        return text

    def close(self):
        """Closes the port; the outputs keep the last word. Closing again does nothing."""
        if not self._handle:
            return
        with self._sending:
            handle, self._handle = self._handle, None
        if handle:
            _library.kavril_close(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


class _SimulatedBoards:
    """The simulated library's test hooks: which ports exist and what their registers show."""

    def __init__(self, library):
        self._lib = library
        library.kavril_sim_reset.argtypes = ()
        library.kavril_sim_reset.restype = None
        library.kavril_sim_add_port.argtypes = (ctypes.c_char_p, ctypes.c_int)
        library.kavril_sim_add_port.restype = None
        library.kavril_sim_outputs.argtypes = (ctypes.c_char_p,)
        library.kavril_sim_outputs.restype = ctypes.c_uint32
        library.kavril_sim_open_handles.argtypes = ()
        library.kavril_sim_open_handles.restype = ctypes.c_int

    def reset(self):
        """No ports at all."""
        self._lib.kavril_sim_reset()

    def add_port(self, name, registers=1):
        """A port with a chain of `registers` CD4094s, all outputs dark."""
        self._lib.kavril_sim_add_port(_encode(name), registers)

    def outputs(self, name):
        """Q1..Q8 of the port's first register in bits 0..7, the next register above."""
        return self._lib.kavril_sim_outputs(_encode(name))

    def open_handles(self):
        return self._lib.kavril_sim_open_handles()


sim = _SimulatedBoards(_library) if hasattr(_library, "kavril_sim_reset") else None
