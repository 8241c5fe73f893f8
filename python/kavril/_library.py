"""Finding and loading the native library, once, at its first use.

KAVRIL_LIBRARY names the file to load; else on Windows KAVRIL.dll beside this package (in x64/
or x86/ as the interpreter is, else beside it), and elsewhere the installed libkavril.so.1
(libkavril.1.dylib on macOS) as the system's loader finds it: never from the current folder."""

import ctypes
import os
import struct
import sys
import threading
from typing import List, Optional

WINDOWS = sys.platform == "win32"
_HERE = os.path.dirname(os.path.abspath(__file__))

_loaded: Optional["Library"] = None
_loading = threading.Lock()


class Library:
    """The loaded library and what it has: the failure entries (native and simulated), the
    port-handle entry (the same), the simulated boards' hooks (the simulated one only)."""

    def __init__(self, handle: ctypes.CDLL, path: str) -> None:
        self.handle = handle
        self.path = path
        self.reasons = hasattr(handle, "kavril_failure")
        self.held = hasattr(handle, "kavril_open")
        self.simulated = hasattr(handle, "kavril_sim_reset")
        # setcom keeps its port and report without locks, and ctypes lets go of the GIL
        # during the call: one call at a time in this process.
        self.calls = threading.Lock()
        _declare(self)

    def encode(self, port: str) -> bytes:
        """A port name as the library reads it: the ANSI code page on Windows, code page 1251
        for the simulated boards (a stand-in for Windows), the file system's own elsewhere."""
        if WINDOWS:
            return port.encode("mbcs")
        return port.encode("cp1251") if self.simulated else os.fsencode(port)

    def decode(self, text: bytes) -> str:
        if WINDOWS:
            return text.decode("mbcs")
        return text.decode("cp1251") if self.simulated else os.fsdecode(text)

    def reason_text(self, number: int) -> str:
        return self.handle.kavril_reason_text(number).decode() if self.reasons else ""

    def reason_hint(self, number: int) -> str:
        return self.handle.kavril_reason_hint(number).decode() if self.reasons else ""


def _declare(library: Library) -> None:
    lib = library.handle
    lib.setcom.argtypes = (ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint32), ctypes.c_int32)
    lib.setcom.restype = ctypes.c_char_p
    if library.reasons:
        lib.kavril_failure.argtypes = ()
        lib.kavril_failure.restype = ctypes.c_int
        lib.kavril_failure_errno.argtypes = ()
        lib.kavril_failure_errno.restype = ctypes.c_int
        for words in (lib.kavril_reason_text, lib.kavril_reason_hint):
            words.argtypes = (ctypes.c_int,)
            words.restype = ctypes.c_char_p
    if library.held:
        lib.kavril_open.argtypes = (ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
                                    ctypes.POINTER(ctypes.c_int))
        lib.kavril_open.restype = ctypes.c_void_p
        lib.kavril_send.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                    ctypes.c_char_p, ctypes.c_size_t,
                                    ctypes.POINTER(ctypes.c_int))
        lib.kavril_send.restype = ctypes.c_int
        lib.kavril_close.argtypes = (ctypes.c_void_p,)
        lib.kavril_close.restype = None
    if library.simulated:
        lib.kavril_sim_reset.argtypes = ()
        lib.kavril_sim_reset.restype = None
        lib.kavril_sim_add_port.argtypes = (ctypes.c_char_p, ctypes.c_int)
        lib.kavril_sim_add_port.restype = None
        lib.kavril_sim_outputs.argtypes = (ctypes.c_char_p,)
        lib.kavril_sim_outputs.restype = ctypes.c_uint32
        lib.kavril_sim_open_handles.argtypes = ()
        lib.kavril_sim_open_handles.restype = ctypes.c_int


def candidates() -> List[str]:
    """Where the library is looked for, in turn: full paths, or the system's name for it."""
    if os.environ.get("KAVRIL_LIBRARY"):
        return [os.environ["KAVRIL_LIBRARY"]]
    if WINDOWS:
        arch = "x64" if struct.calcsize("P") == 8 else "x86"
        return [os.path.join(_HERE, arch, "KAVRIL.dll"), os.path.join(_HERE, "KAVRIL.dll")]
    return ["libkavril.1.dylib" if sys.platform == "darwin" else "libkavril.so.1"]


def load() -> Library:
    """The library, loaded at the first call. OSError when there is none."""
    global _loaded
    with _loading:
        if _loaded is None:
            _loaded = _open(candidates())
        return _loaded


def _open(tried: List[str]) -> Library:
    for path in tried:
        # A full path must be there; a bare name (libkavril.so.1) is the loader's to find,
        # in its own paths only (the current folder is not one of them).
        if os.path.isabs(path) and not os.path.isfile(path):
            continue
        try:
            handle = ctypes.WinDLL(path) if WINDOWS else ctypes.CDLL(path)
        except OSError:
            continue
        return Library(handle, path)
    raise OSError("kavril: no library at %s (install libkavril1, or set KAVRIL_LIBRARY to the "
                  "file)" % " or ".join(tried))
