"""The simulated library's boards, for tests and demos: with KAVRIL_LIBRARY naming
libkavril_sim.so, `kavril.sim` adds ports and reads what their registers show."""

from . import _library


class _Boards:
    def _lib(self):
        library = _library.load()
        if not library.simulated:
            raise OSError("kavril.sim needs the simulated library (KAVRIL_LIBRARY=.../"
                          "libkavril_sim.so), not %s" % library.path)
        return library

    def reset(self) -> None:
        """No ports at all."""
        self._lib().handle.kavril_sim_reset()

    def add_port(self, name: str, registers: int = 1) -> None:
        """A port with a chain of `registers` CD4094s, all outputs dark."""
        library = self._lib()
        library.handle.kavril_sim_add_port(library.encode(name), registers)

    def outputs(self, name: str) -> int:
        """Q1..Q8 of the port's first register in bits 0..7, the next register above."""
        library = self._lib()
        return library.handle.kavril_sim_outputs(library.encode(name))

    def open_handles(self) -> int:
        return self._lib().handle.kavril_sim_open_handles()


sim = _Boards()
