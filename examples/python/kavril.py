"""Calls setcom in KAVRIL.dll from Python.

    import kavril
    print(kavril.setcom("COM1", 0xA5))      # zarn: data transmitted A5

On Windows this loads KAVRIL.dll (32-bit: use a 32-bit Python) with the stdcall convention.
Elsewhere it loads the host build's libkavril.so, whose ports are simulated boards; `sim`
then reaches them for tests. KAVRIL_LIBRARY names the library file to load instead.
"""

import ctypes
import os
import sys

_WINDOWS = sys.platform == "win32"
# Port names are 8-bit text in the ANSI code page; the host library reads them as cp1251.
_ENCODING = "mbcs" if _WINDOWS else "cp1251"


def _library_path():
    if os.environ.get("KAVRIL_LIBRARY"):
        return os.environ["KAVRIL_LIBRARY"]
    here = os.path.dirname(os.path.abspath(__file__))
    name = "KAVRIL.dll" if _WINDOWS else "libkavril.so"
    for folder in (here, os.path.join(here, "..", "..", "build", "host", "bin")):
        if os.path.exists(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return name  # left to the system's search


def _load():
    path = _library_path()
    library = ctypes.WinDLL(path) if _WINDOWS else ctypes.CDLL(path)
    library.setcom.argtypes = (ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint32), ctypes.c_int32)
    library.setcom.restype = ctypes.c_char_p
    return library


_library = _load()


def setcom(port="COM1", value=0, bits=8):
    """Shifts the low `bits` bits of `value` into the register on `port` and returns the
    library's report. None or "" for port means COM1; bits 0 means 8."""
    if not isinstance(value, int) or not 0 <= value <= 0xFFFFFFFF:
        raise ValueError("value must be an int from 0 to 0xFFFFFFFF, not %r" % (value,))
    if not isinstance(bits, int) or not -2**31 <= bits < 2**31:
        raise ValueError("bits must be a 32-bit int, not %r" % (bits,))
    name = port.encode(_ENCODING) if isinstance(port, str) else port
    word = ctypes.c_uint32(value)
    # The report lives in the library until its next call: ctypes copies it into a bytes.
    return _library.setcom(name, ctypes.byref(word), bits).decode(_ENCODING)


class _SimulatedBoards:
    """The host library's test hooks: which ports exist and what their registers show."""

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
        self._lib.kavril_sim_add_port(name.encode(_ENCODING), registers)

    def outputs(self, name):
        """Q1..Q8 of the port's first register in bits 0..7, the next register above."""
        return self._lib.kavril_sim_outputs(name.encode(_ENCODING))

    def open_handles(self):
        return self._lib.kavril_sim_open_handles()


sim = None if _WINDOWS else _SimulatedBoards(_library)
