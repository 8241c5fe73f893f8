"""A client of a running kavril serve: over HTTP(S) with its token, or over its Unix socket on
this machine, where none is needed. It needs no library: the server drives the ports."""

import http.client
import json
import os
import socket
import ssl
import urllib.parse
from typing import Any, Dict, List, Optional, Sequence, Union

from ._errors import KavrilError

Output = Union[int, str]  # 1 for Q1, or a name from the server's config


def default_sockets() -> List[str]:
    """Where a server on this machine listens by default: the user's runtime folder's socket,
    then the service's."""
    places = []
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        places.append(os.path.join(runtime, "kavril.sock"))
    places.append("/run/kavril/kavril.sock")
    return places


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path: str, timeout: float) -> None:
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self) -> None:
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


class Client:
    """A running kavril serve at `url`: "http://127.0.0.1:8094", "https://relays.lan:8094",
    "unix:/run/kavril/kavril.sock", or None for the first socket of default_sockets() that
    is there. `token` is sent as a bearer token (the socket asks for none).

        client = kavril.Client("unix:/run/kavril/kavril.sock")
        client.on("relays", "pump")              # or client.port("relays").on("pump")
        client.pulse("relays", "gate", 2)        # held by the server: back at once

    Every change returns the port's status after it (a dict, as GET /api/ports/NAME shows it).
    A call that reached no register raises KavrilError with the server's reason and hint, and so
    does a request the server refused (its message as the reason)."""

    def __init__(self, url: Optional[str] = None, token: Optional[str] = None,
                 timeout: float = 10.0, context: Optional[ssl.SSLContext] = None) -> None:
        if url is None:
            found = [path for path in default_sockets() if os.path.exists(path)]
            if not found:
                raise KavrilError("kavril serve", "no server socket at " +
                                  " or ".join(default_sockets()), "give the URL")
            url = "unix:" + found[0]
        self.url = url
        self.token = token
        self.timeout = timeout
        self._context = context
        if url.startswith("unix:"):
            self._socket: Optional[str] = url[len("unix:"):]
            if self._socket.startswith("//"):
                self._socket = urllib.parse.unquote(self._socket[2:])
        else:
            self._socket = None
            parsed = urllib.parse.urlsplit(url)
            if parsed.scheme not in ("http", "https") or not parsed.hostname:
                raise ValueError("url: want http://HOST:PORT, https://HOST:PORT or unix:PATH, "
                                 "not %r" % (url,))
            self._parsed = parsed

    # --- what the server has

    def ports(self) -> List[Dict[str, Any]]:
        """Every port's status, in the server's order."""
        return self._request("GET", "/api/ports")["ports"]

    def status(self, port: str) -> Dict[str, Any]:
        """The port's status: its word (None while not known), report, outputs' names..."""
        return self._request("GET", self._path(port))

    def port(self, name: str) -> "ServedPort":
        """The port as an object with the methods of kavril.Port."""
        return ServedPort(self, name)

    # --- changes

    def send(self, port: str, value: int) -> Dict[str, Any]:
        """Sends the whole word."""
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise ValueError("value must be a non-negative int, not %r" % (value,))
        return self._put(port, {"word": value})

    def on(self, port: str, *outputs: Output) -> Dict[str, Any]:
        """Switches the outputs on, the others as they were."""
        return self._put(port, {"set": self._bits(port, outputs)})

    def off(self, port: str, *outputs: Output) -> Dict[str, Any]:
        """Switches the outputs off, the others as they were."""
        return self._put(port, {"clear": self._bits(port, outputs)})

    def toggle(self, port: str, *outputs: Output) -> Dict[str, Any]:
        """Switches the outputs over, the others as they were."""
        return self._put(port, {"toggle": self._bits(port, outputs)})

    def pulse(self, port: str, output: Output, seconds: float) -> Dict[str, Any]:
        """Switches the output on now and, held by the server, off after `seconds` (asked again
        while it runs, the time counts anew). Returns at once, with the output on."""
        if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or seconds <= 0:
            raise ValueError("seconds must be a number above 0, not %r" % (seconds,))
        bit = self._bits(port, [output])[0]
        return self._put(port, {"pulse": {"output": bit + 1, "ms": max(1, round(seconds * 1000))}})

    def all_off(self, port: str) -> Dict[str, Any]:
        """Every output of the port off, in one request."""
        return self._put(port, {"all_off": True})

    # --- the wire

    def _bits(self, port: str, outputs: Sequence[Output]) -> List[int]:
        if not outputs:
            raise ValueError("name at least one output: 1 for Q1, or a name from the config")
        names: Optional[List[str]] = None
        bits = []
        for output in outputs:
            if isinstance(output, int) and not isinstance(output, bool) and output >= 1:
                bits.append(output - 1)
            elif isinstance(output, str):
                if names is None:
                    names = self.status(port).get("outputs") or []
                if output not in names:
                    raise ValueError("no output %r on %s (its outputs: %s)"
                                     % (output, port, ", ".join(names) or "none named"))
                bits.append(names.index(output))
            else:
                raise ValueError("an output is a number from 1 (Q1) or a name, not %r"
                                 % (output,))
        return bits

    def _path(self, port: str) -> str:
        return "/api/ports/" + urllib.parse.quote(port, safe="")

    def _put(self, port: str, body: Dict[str, Any]) -> Dict[str, Any]:
        return self._request("PUT", self._path(port), body, port)

    def _connection(self) -> http.client.HTTPConnection:
        if self._socket is not None:
            return _UnixConnection(self._socket, self.timeout)
        port = self._parsed.port
        if self._parsed.scheme == "https":
            return http.client.HTTPSConnection(self._parsed.hostname, port or 443,
                                               timeout=self.timeout, context=self._context)
        return http.client.HTTPConnection(self._parsed.hostname, port or 80,
                                          timeout=self.timeout)

    def _request(self, method: str, path: str, body: Optional[Dict[str, Any]] = None,
                 port: str = "kavril serve") -> Dict[str, Any]:
        headers = {"Accept": "application/json"}
        if self.token and self._socket is None:
            headers["Authorization"] = "Bearer " + self.token
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        connection = self._connection()
        try:
            connection.request(method, path, data, headers)
            response = connection.getresponse()
            text = response.read()
        finally:
            connection.close()
        try:
            answer = json.loads(text)
        except ValueError:
            answer = {}
        if response.status == 200:
            return answer
        if response.status == 409 and answer.get("rule"):
            raise KavrilError(port, answer.get("error") or "refused by " + answer["rule"],
                              rule=answer["rule"])
        if "report" in answer and not answer.get("transmitted", True):
            raise KavrilError(port, answer.get("reason") or "not transmitted",
                              answer.get("hint") or "", report=answer.get("report"))
        if response.status == 500 and answer.get("transmitted"):
            raise KavrilError(port, answer.get("error", "not saved"), report=answer.get("report"))
        raise KavrilError(port, answer.get("error") or "%d %s" % (response.status,
                                                                  response.reason))


class ServedPort:
    """A port of a kavril serve, with kavril.Port's methods: send, on, off, toggle and pulse
    return the report; pulse returns at once, the server switches the output off."""

    def __init__(self, client: Client, name: str) -> None:
        self.client = client
        self.name = name

    def send(self, value: int) -> str:
        return self.client.send(self.name, value)["report"]

    def on(self, *outputs: Output) -> str:
        return self.client.on(self.name, *outputs)["report"]

    def off(self, *outputs: Output) -> str:
        return self.client.off(self.name, *outputs)["report"]

    def toggle(self, *outputs: Output) -> str:
        return self.client.toggle(self.name, *outputs)["report"]

    def pulse(self, output: Output, seconds: float) -> str:
        return self.client.pulse(self.name, output, seconds)["report"]

    def all_off(self) -> str:
        return self.client.all_off(self.name)["report"]

    def word(self) -> Optional[int]:
        """The word the server last sent, or None when it knows none."""
        return self.client.status(self.name).get("word")
