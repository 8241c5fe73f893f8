"""Switch the outputs of a CD4094 shift register on a serial port's control lines.

    import kavril
    with kavril.Port("/dev/ttyUSB0", 8) as port:     # the port driven from here
        port.send(0x00)
        port.on(1)

    kavril.Client("unix:/run/kavril/kavril.sock").port("relays").pulse("gate", 2)

Port and setcom load the native library at their first use (libkavril.so.1 as the system finds
it, KAVRIL_LIBRARY, or KAVRIL.dll on Windows); Client talks to a running kavril serve and needs
none. Every failure to reach the register raises KavrilError.
"""

from ._errors import KavrilError
from .client import Client, ServedPort
from .port import Port, setcom
from ._sim import sim

__version__ = "1.0.0.0"

__all__ = ["Client", "KavrilError", "Port", "ServedPort", "setcom", "sim", "__version__"]
