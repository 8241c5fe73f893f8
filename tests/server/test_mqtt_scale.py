"""Fifty kavril serve processes on one mosquitto, as a workshop of machines would be: each with
its own prefix (so its own node and client id) and two simulated ports of eight outputs. Every
one of the 800 outputs is discovered, and a command to each, all sent at once, is applied and
its state published within a second of being sent. And one server with a chain of 4096
outputs: every one discovered, changed at once and removed when the chain is made shorter,
and offline said when it stops before its documents are out.

usage: test_mqtt_scale.py --kavril-sim S --work DIR [--servers N] [unittest args]
"""

import argparse
import json
import os
import statistics
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_process import Broker, Publisher, Subscriber, USER  # noqa: E402
from serve_process import Server, free_folder  # noqa: E402

ARGS = None
PORTS = ["A", "B"]
BITS = 8


class Scale(unittest.TestCase):
    def test_every_output_of_every_server_discovered_and_commanded_within_a_second(self):
        count = ARGS.servers
        folder = free_folder(ARGS.work)
        broker = Broker(folder)
        self.addCleanup(broker.stop)
        hub = Subscriber(broker, ["homeassistant/#", "kavril/+/+/+"])
        self.addCleanup(hub.close)
        password = broker.password_file()
        servers = []
        for n in range(count):
            server = Server([ARGS.kavril_sim], [
                "--simulate", "--port", "A", "--port", "B", "--mqtt", broker.url(),
                "--mqtt-user", USER, "--mqtt-password-file", password,
                "--mqtt-prefix", "kavril/sim%02d" % n])
            self.addCleanup(server.__exit__)
            servers.append(server)
        for server in servers:
            server.wait_for_line("mqtt: connected to")

        outputs = count * len(PORTS) * BITS
        deadline = time.monotonic() + 20
        while True:
            documents = {m[2]: m[3] for m in hub.all()
                         if m[2].startswith("homeassistant/") and m[3]}
            if len(documents) >= outputs or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(documents), outputs)
        parsed = [json.loads(d) for d in documents.values()]
        self.assertEqual(len({d["unique_id"] for d in parsed}), outputs)
        self.assertEqual(len({d["device"]["identifiers"][0] for d in parsed}),
                         count * len(PORTS))
        nodes = {topic.split("/")[2] for topic in documents}
        self.assertEqual(len(nodes), count)
        ids = {line.split(" as ")[1].split(";")[0] for s in servers for line in s.lines
               if "mqtt: connected to" in line}
        self.assertEqual(len(ids), count, "a client id of its own per server")

        sent = {}
        since = time.time()
        with Publisher(broker, "scale-hub") as publisher:
            for d in parsed:
                sent[d["state_topic"]] = time.time()
                publisher.publish(d["command_topic"], "ON")
        deadline = time.monotonic() + 10
        while True:
            seen = {}
            for t, retained, topic, payload in hub.all():
                if topic in sent and payload == "ON" and t >= since and topic not in seen:
                    seen[topic] = t
            if len(seen) == len(sent) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(seen), len(sent), "every command's state came back")
        delays = sorted(seen[topic] - sent[topic] for topic in sent)
        sys.stderr.write("%d servers, %d outputs: command to state median %.0f ms, slowest "
                         "%.0f ms\n" % (count, outputs, 1000 * statistics.median(delays),
                                        1000 * delays[-1]))
        self.assertLess(delays[-1], 1.0)
        for server in servers:
            for port in PORTS:
                status, body = server.request("GET", "/api/ports/" + port)
                self.assertEqual((status, body["word"]), (200, 0xFF))


def documents(hub, since=0.0, removed=False):
    """The discovery topics the hub has heard since then: with a document, or emptied."""
    return {m[2] for m in hub.all()
            if m[2].startswith("homeassistant/") and m[0] >= since and (m[3] == "") == removed}


def wait_until(check, timeout=30):
    deadline = time.monotonic() + timeout
    while not check() and time.monotonic() < deadline:
        time.sleep(0.05)


def peak_memory_kib(server):
    with open("/proc/%d/status" % server.process.pid) as f:
        return int([l for l in f if l.startswith("VmHWM:")][0].split()[1])


class WidePort(unittest.TestCase):
    def test_every_output_of_a_4096_bit_port_discovered_changed_and_removed(self):
        # mosquitto's own default queue, as most brokers run, and a hub subscribed as Home
        # Assistant's discovery is, at QoS 0.
        broker = Broker(free_folder(ARGS.work), queued=None)
        self.addCleanup(broker.stop)
        prefix = "kavril/wide"
        hub = Subscriber(broker, ["homeassistant/#", prefix + "/big/+"], qos=0)
        self.addCleanup(hub.close)
        password = broker.password_file()

        def serve(bits):
            return Server([ARGS.kavril_sim], [
                "--simulate", "--port", "big:%d" % bits, "--mqtt", broker.url(),
                "--mqtt-user", USER, "--mqtt-password-file", password, "--mqtt-prefix", prefix])

        started = time.time()
        with serve(4096) as server:
            server.wait_for_line("mqtt: connected to")
            asked = time.monotonic()
            status, body = server.request("GET", "/api/ports/big")
            answered = time.monotonic() - asked
            self.assertEqual(status, 200, body)
            wait_until(lambda: len(documents(hub)) >= 4096)
            self.assertEqual(len(documents(hub)), 4096)
            last = max(m[0] for m in hub.all() if m[2].startswith("homeassistant/"))
            sys.stderr.write("4096 outputs: every document on the hub %.0f ms after the server "
                             "started; HTTP meanwhile %.0f ms; the server's peak memory %d KiB\n"
                             % (1000 * (last - started), 1000 * answered,
                                peak_memory_kib(server)))
            self.assertLess(answered, 1.0, "HTTP goes on while the documents go out")

            since = time.time()
            status, body = server.request("PUT", "/api/ports/big", {"hex": "F" * 1024})
            self.assertEqual(status, 200, body)
            lit = lambda: {m[2] for m in hub.all() if m[0] >= since and m[3] == "ON"}
            wait_until(lambda: len(lit()) >= 4096)
            self.assertEqual(len(lit()), 4096)
            word = hub.wait_for_message(prefix + "/big/word", "0x" + "F" * 1024, since=since)
            sys.stderr.write("every output switched on: its 4096 states and the word on the hub "
                             "%.0f ms after the PUT\n" % (1000 * (word[0] - since)))

        since = time.time()
        with serve(8) as server:
            server.wait_for_line("mqtt: connected to")
            wait_until(lambda: len(documents(hub, since, removed=True)) >= 4088)
            self.assertEqual(len(documents(hub, since, removed=True)), 4088, server.log()[-2000:])
            self.assertNotIn("homeassistant/switch/kavril_wide/big_Q8/config",
                             documents(hub, since, removed=True))

    def test_stopped_before_its_documents_are_out_it_still_says_offline(self):
        # The offline state queued behind thousands of documents cannot go out in time; a
        # clean DISCONNECT would drop the will too, and leave no word of the stop.
        broker = Broker(free_folder(ARGS.work), queued=None)
        self.addCleanup(broker.stop)
        with Server([ARGS.kavril_sim], [
                "--simulate", "--port", "big:4096", "--mqtt", broker.url(), "--mqtt-user", USER,
                "--mqtt-password-file", broker.password_file(), "--mqtt-prefix", "kavril/brief"
        ]) as server:
            server.wait_for_line("mqtt: connected to")
            self.assertEqual(server.stop(), 0)
        with Subscriber(broker, ["kavril/brief/status"], qos=0) as later:
            m = later.wait_for(lambda t, r, topic, p: topic == "kavril/brief/status", timeout=5)
            self.assertEqual((m[1], m[3]), (True, "offline"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavril-sim", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--servers", type=int, default=50)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest)
