"""kavril serve as a process: start it, find its port, talk to it, stop it. Shared by the tests."""

import http.client
import json
import os
import subprocess
import threading
import time


class Server:
    """`command` + serve ARGS, with --listen 127.0.0.1:0 unless ARGS has --listen."""

    def __init__(self, command, args, env=None):
        if "--listen" not in args:
            args = ["--listen", "127.0.0.1:0"] + list(args)
        # The user's own kavril.toml stays out of the tests unless one names it.
        env = dict(os.environ if env is None else env)
        env.setdefault("XDG_CONFIG_HOME", "/nonexistent/kavril-tests")
        self.process = subprocess.Popen(list(command) + ["serve"] + list(args),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.port = None
        self._closed = False  # its standard error: the process is ending
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        # "kavril serve: listening on http[s]://127.0.0.1:PORT/ (...)", or its refusal
        self.wait_for(lambda: self.port is not None or self._closed)

    def _read(self):
        for line in self.process.stderr:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                if "listening on http" in line:
                    self.port = int(line.split("://")[1].split("/")[0].rsplit(":", 1)[1])
                self._changed.notify_all()
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    def wait_for(self, ready, timeout=60):
        """Waits until ready() holds; the timeout only guards against a hang."""
        with self._changed:
            if not self._changed.wait_for(ready, timeout):
                raise AssertionError("server never got there; it said:\n" + self.log())

    def wait_for_line(self, text):
        self.wait_for(lambda: any(text in line for line in self.lines))

    def log(self):
        with self._changed:
            return "\n".join(self.lines)

    def request(self, method, path, body=None, headers=None):
        """(status, parsed JSON body or text)"""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = dict(headers or {})
        if body is not None and not isinstance(body, (str, bytes)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        text = response.read().decode("utf-8", "replace")
        connection.close()
        try:
            return response.status, json.loads(text)
        except ValueError:
            return response.status, text

    def stop(self, signal_number=None):
        """Sends the signal (SIGTERM by default) and returns the exit status."""
        import signal
        if self.process.poll() is None:
            self.process.send_signal(signal_number or signal.SIGTERM)
        status = self.process.wait(timeout=60)
        self._reader.join(timeout=60)
        if self._reader.is_alive():
            raise AssertionError("the server's standard error stayed open after it exited")
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=60)
        self.process.stdout.close()
        self.process.stderr.close()


def free_folder(base):
    path = os.path.join(base, "serve-%d-%d" % (os.getpid(), time.monotonic_ns()))
    os.makedirs(path)
    return path
