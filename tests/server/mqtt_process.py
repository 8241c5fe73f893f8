"""A real mosquitto for the process tests, and two clients of it that speak MQTT 3.1.1 over a
socket: a subscriber that keeps every message with the time it came, and a publisher, so
hundreds of commands go out on one connection.

The broker is /usr/sbin/mosquitto on a free loopback port with a config of its own, its
persistence and password file in the test's folder, anonymous clients refused; never the
system's service."""

import os
import pwd
import signal
import socket
import struct
import subprocess
import threading
import time

USER = "kavril"
PASSWORD = "a password 0f the test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Broker:
    """queued: the messages it holds for a client beyond those in flight; None leaves
    mosquitto's default (1000), as most brokers run."""

    def __init__(self, folder, tls=False, queued=10000):
        self.folder = folder
        self.port = free_port()
        self.tls_port = None
        self.process = None
        subprocess.run(["mosquitto_passwd", "-c", "-b", self.file("passwd"), USER, PASSWORD],
                       check=True)
        # As the test's own user: as root, mosquitto would drop to one that cannot read here.
        config = ["user %s" % pwd.getpwuid(os.getuid()).pw_name,
                  "per_listener_settings false", "allow_anonymous false",
                  "password_file " + self.file("passwd"), "persistence true",
                  "persistence_location " + folder + "/", "log_dest stderr",
                  "log_type error", "log_type warning", "log_type notice",
                  "log_type information", "listener %d 127.0.0.1" % self.port]
        if queued is not None:
            config.insert(-1, "max_queued_messages %d" % queued)
        if tls:
            self.tls_port = free_port()
            self._certificates()
            config += ["listener %d 127.0.0.1" % self.tls_port, "cafile " + self.ca(),
                       "certfile " + self.file("server.crt"), "keyfile " + self.file("server.key")]
        with open(self.file("mosquitto.conf"), "w") as f:
            f.write("\n".join(config) + "\n")
        self.start()

    def file(self, name):
        return os.path.join(self.folder, name)

    def ca(self):
        return self.file("ca.crt")

    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port

    def password_file(self, password=PASSWORD):
        path = self.file("password-%d" % time.monotonic_ns())
        with open(path, "w") as f:
            f.write(password + "\n")
        os.chmod(path, 0o600)
        return path

    def _certificates(self):
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        with open(self.file("names.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        run = lambda *args: subprocess.run(list(args), cwd=self.folder, check=True,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run("openssl", "req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=kavril test CA")
        run("openssl", "req", *key, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "names.ext")

    def start(self):
        log = open(self.file("broker.log"), "a")
        self.process = subprocess.Popen(["/usr/sbin/mosquitto", "-c", self.file("mosquitto.conf")],
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 10
        while not accepts(self.port) or (self.tls_port and not accepts(self.tls_port)):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError("mosquitto did not start:\n" + self.log())
            time.sleep(0.02)

    def stop(self, signal_number=signal.SIGTERM):
        """SIGTERM: the broker saves its persistence file and closes every connection."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal_number)
            self.process.wait(timeout=30)
        self.process = None

    def log(self):
        with open(self.file("broker.log")) as f:
            return f.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Subscriber:
    """A hub's connection subscribed to FILTERS at QOS (1 by default); messages as (time
    received, retained, topic, payload). Returns once the broker has granted the subscription."""

    def __init__(self, broker, filters, client_id=None, qos=1):
        self.messages = []
        self._changed = threading.Condition()
        self._granted = False
        self._closed = False
        self._id = client_id or "hub-%d" % time.monotonic_ns()
        self.socket = _connect(broker, self._id)
        self.socket.settimeout(None)  # a quiet minute is no reason to stop reading
        body = struct.pack("!H", 1)
        for f in filters:
            body += _text(f) + bytes([qos])
        self.socket.sendall(bytes([0x82]) + _length(len(body)) + body)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        with self._changed:
            if not self._changed.wait_for(lambda: self._granted or self._closed, 10):
                raise AssertionError("the broker never granted the subscription")

    def _packet(self):
        head = self._exactly(1)
        length, shift = 0, 0
        while True:
            byte = self._exactly(1)[0]
            length += (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return head[0], self._exactly(length)

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            more = self.socket.recv(count - len(data))
            if not more:
                raise EOFError
            data += more
        return data

    def _read(self):
        try:
            while True:
                kind, body = self._packet()
                if kind >> 4 == 9:  # SUBACK
                    with self._changed:
                        self._granted = True
                        self._changed.notify_all()
                elif kind >> 4 == 3:  # PUBLISH
                    at = time.time()
                    qos = (kind >> 1) & 3
                    size = struct.unpack("!H", body[:2])[0]
                    topic = body[2:2 + size].decode()
                    rest = body[2 + size:]
                    if qos:
                        self.socket.sendall(bytes([0x40, 2]) + rest[:2])
                        rest = rest[2:]
                    with self._changed:
                        self.messages.append((at, bool(kind & 1), topic,
                                              rest.decode("utf-8", "replace")))
                        self._changed.notify_all()
        except (EOFError, OSError):
            with self._changed:
                self._closed = True
                self._changed.notify_all()

    def wait_for(self, match, timeout=10):
        """The first message that match(time, retained, topic, payload) accepts."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for m in self.messages:
                    if match(*m):
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such message; got:\n" + "\n".join(
                        "%s %s %s" % (m[1], m[2], m[3][:80]) for m in self.messages[-40:]))
                self._changed.wait(left)

    def wait_for_message(self, topic, payload, timeout=10, since=0.0):
        return self.wait_for(lambda t, r, tp, p: tp == topic and p == payload and t >= since,
                             timeout)

    def last(self, topic):
        with self._changed:
            for m in reversed(self.messages):
                if m[2] == topic:
                    return m[3]
        return None

    def all(self):
        with self._changed:
            return list(self.messages)

    def close(self):
        try:
            self.socket.sendall(bytes([0xE0, 0]))
        except OSError:
            pass
        self.socket.close()
        self._reader.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _length(n):
    out = b""
    while True:
        byte = n % 128
        n //= 128
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out


def _text(s):
    data = s.encode()
    return struct.pack("!H", len(data)) + data


def _connect(broker, client_id, keepalive=60, will=None):
    """A clean MQTT 3.1.1 session as the test's user, once the broker has accepted it; will is
    (topic, payload), published retained at QoS 1 when the connection ends without a word."""
    connection = socket.create_connection(("127.0.0.1", broker.port), timeout=30)
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    flags = 0x80 | 0x40 | 0x02 | (0x20 | 0x08 | 0x04 if will else 0)
    body = _text("MQTT") + bytes([4, flags]) + struct.pack("!H", keepalive) + _text(client_id)
    if will:
        body += _text(will[0]) + _text(will[1])
    body += _text(USER) + _text(PASSWORD)
    connection.sendall(bytes([0x10]) + _length(len(body)) + body)
    connack = b""
    while len(connack) < 4:
        more = connection.recv(4 - len(connack))
        if not more:
            break
        connack += more
    if len(connack) != 4 or connack[0] != 0x20 or connack[3] != 0:
        connection.close()
        raise AssertionError("the broker refused %s: %r" % (client_id, connack))
    return connection


class Publisher:
    """One MQTT 3.1.1 connection that publishes at QoS 0, as fast as the socket takes it. With
    a will and a keepalive it stands for a server's connection: it says nothing by itself (no
    PINGREQ), so the broker ends it and sends the will 1.5 times the keepalive after its last
    word, unless ping() is called more often."""

    def __init__(self, broker, client_id="publisher", keepalive=60, will=None):
        self._id = 0
        self.socket = _connect(broker, client_id, keepalive, will)

    def ping(self):
        self.socket.sendall(bytes([0xC0, 0]))
        pingresp = b""
        while len(pingresp) < 2:
            more = self.socket.recv(2 - len(pingresp))
            if not more:
                raise AssertionError("the broker closed the connection")
            pingresp += more

    def publish(self, topic, payload, retain=False, acknowledged=False):
        """acknowledged: at QoS 1, returning once the broker has it (PUBACK)."""
        flags = 0x30 | (1 if retain else 0)
        body = _text(topic)
        if acknowledged:
            self._id = self._id % 65535 + 1
            flags |= 0x02
            body += struct.pack("!H", self._id)
        body += payload.encode()
        self.socket.sendall(bytes([flags]) + _length(len(body)) + body)
        if acknowledged:
            puback = b""
            while len(puback) < 4:
                more = self.socket.recv(4 - len(puback))
                if not more:
                    raise AssertionError("the broker closed the publisher's connection")
                puback += more
            if puback != bytes([0x40, 2]) + struct.pack("!H", self._id):
                raise AssertionError("expected PUBACK %d, got %r" % (self._id, puback))

    def close(self):
        self.socket.sendall(bytes([0xE0, 0]))
        self.socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
