"""The state file the kavril tool keeps, shared: each port's last word, since the register
cannot be read back. {"ports": {"PORT": {"word": 165, "report": "...", "time": "..."}}} in
$XDG_STATE_HOME/kavril/state.json (~/.local/state when unset), changed only under the lock
on state.json.lock beside it, read afresh each time and replaced whole, as the tool does."""

import datetime
import errno
import fcntl
import json
import os
import tempfile
import time
from typing import Dict, Optional

LOCK_WAIT = 10.0  # seconds, as the tool waits


def default_path() -> Optional[str]:
    """The tool's own state file, or None when neither XDG_STATE_HOME nor HOME is set."""
    state = os.environ.get("XDG_STATE_HOME", "")
    if state.startswith("/"):
        return os.path.join(state, "kavril", "state.json")
    home = os.environ.get("HOME", "")
    return os.path.join(home, ".local", "state", "kavril", "state.json") if home else None


def _target(path: str) -> str:
    return os.path.realpath(path)


class Held:
    """The file under its lock: `with Held(path) as state:` reads it, state.ports holds it,
    state.save() replaces it; the lock goes at the end of the block."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.ports: Dict[str, dict] = {}
        self._lock = -1

    def __enter__(self) -> "Held":
        target = _target(self.path)
        os.makedirs(os.path.dirname(target), mode=0o700, exist_ok=True)
        self._lock = os.open(target + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        until = time.monotonic() + LOCK_WAIT
        while True:
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError as error:
                if error.errno not in (errno.EWOULDBLOCK, errno.EINTR):
                    raise
                if time.monotonic() > until:
                    os.close(self._lock)
                    raise OSError(errno.EWOULDBLOCK, "the state file's lock %s.lock stayed held "
                                  "by another program" % target)
                time.sleep(0.002)
        try:
            with open(target, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = '{"ports": {}}'
        try:
            self.ports = json.loads(text)["ports"]
        except (ValueError, KeyError, TypeError):
            self.__exit__()
            raise OSError(errno.EINVAL, "state file %s is not the kavril tool's: move it away"
                          % self.path)
        return self

    def word(self, port: str, bits: int) -> Optional[int]:
        entry = self.ports.get(port)
        word = entry.get("word") if isinstance(entry, dict) else None
        if not isinstance(word, int) or word < 0 or word.bit_length() > min(bits, 32):
            return None
        return word

    def record(self, port: str, word: Optional[int], report: str = "", bits: int = 32) -> None:
        """The port's word (None: not known any more), the file replaced at once. The times of
        its outputs ("on_since", "changed") follow the change; the other outputs keep theirs,
        as the tool and the server keep them."""
        if word is None:
            self.ports.pop(port, None)
        else:
            now = datetime.datetime.now(datetime.timezone.utc)
            stamp = now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)
            entry = self.ports.get(port) if isinstance(self.ports.get(port), dict) else {}
            before = self.word(port, bits)
            on_since = dict(entry.get("on_since") or {})
            changed = dict(entry.get("changed") or {})
            for bit in range(min(bits, 32)):
                on = bool(word >> bit & 1)
                if before is not None and bool(before >> bit & 1) == on:
                    continue
                changed[str(bit + 1)] = stamp
                if on:
                    on_since[str(bit + 1)] = stamp
                else:
                    on_since.pop(str(bit + 1), None)
            self.ports[port] = {"word": word, "report": report, "time": stamp}
            if on_since:
                self.ports[port]["on_since"] = on_since
            if changed:
                self.ports[port]["changed"] = changed
        target = _target(self.path)
        folder = os.path.dirname(target)
        fd, temporary = tempfile.mkstemp(prefix=os.path.basename(target) + ".kavril-tmp-",
                                         dir=folder)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump({"ports": self.ports}, f, indent=2, sort_keys=True)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, target)
        except BaseException:
            os.unlink(temporary)
            raise

    def __exit__(self, *exc) -> None:
        if self._lock >= 0:
            os.close(self._lock)
            self._lock = -1
