"""kavril serve --mqtt as users run it, against a real mosquitto: a change from HTTP seen on the
broker and one from the broker seen on HTTP (on a 64-bit port too), the state kept across a
restart, the will after kill -9, the broker stopped and started again mid-run, TLS with a CA
made here, a wrong password, malformed payloads, the password kept off the command line, and
the fail-safe of a broker never reached.

usage: test_mqtt_process.py --kavril-sim S --work DIR [unittest args]
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_process import Broker, Publisher, Subscriber, USER  # noqa: E402
from serve_process import Server, free_folder  # noqa: E402

ARGS = None
PREFIX = "kavril/bench"


def serve(broker, *extra, url=None, password=None, prefix=PREFIX):
    args = ["--simulate", "--port", "COM1", "--port", "relays:4",
            "--mqtt", url or broker.url(), "--mqtt-user", USER,
            "--mqtt-password-file", broker.password_file(*([password] if password else [])),
            "--mqtt-prefix", prefix] + list(extra)
    return Server([ARGS.kavril_sim], args)


def refused(server):
    """The exit status of a server that should not start, and its last line (None and its log
    when it listens after all)."""
    with server:
        if server.port is not None:
            return None, server.log()
        status = server.process.wait(timeout=60)
        return status, server.lines[-1] if server.lines else ""


def word_of(server, port):
    status, body = server.request("GET", "/api/ports/" + port)
    assert status == 200, body
    return body["word"]


def wait_until(check, timeout=5):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class MqttProcess(unittest.TestCase):
    def setUp(self):
        self.folder = free_folder(ARGS.work)
        self.broker = Broker(self.folder)
        self.addCleanup(self.broker.stop)

    def subscriber(self, *filters):
        subscriber = Subscriber(self.broker, filters or [PREFIX + "/#"])
        self.addCleanup(subscriber.close)
        return subscriber

    def test_a_change_from_http_is_seen_on_mqtt_and_one_from_mqtt_on_http(self):
        states = self.subscriber()
        with serve(self.broker) as server:
            server.wait_for_line("mqtt: connected to")
            status, body = server.request("PUT", "/api/ports/COM1", {"word": 5})
            self.assertEqual(status, 200, body)
            states.wait_for_message(PREFIX + "/COM1/word", "5")
            states.wait_for_message(PREFIX + "/COM1/Q3", "ON")
            with Publisher(self.broker) as hub:
                hub.publish(PREFIX + "/COM1/Q2/set", "ON")
                hub.publish(PREFIX + "/relays/word/set", "0xA")
            self.assertTrue(wait_until(lambda: word_of(server, "COM1") == 7), server.log())
            self.assertTrue(wait_until(lambda: word_of(server, "relays") == 10), server.log())
            states.wait_for_message(PREFIX + "/relays/Q4", "ON")
            # The call is logged as any other; the API may show its word a moment before the
            # line is written, so it is waited for.
            self.assertTrue(wait_until(lambda: "mqtt COM1 07" in server.log()), server.log())

    def test_a_64_bit_port_end_to_end(self):
        states = self.subscriber()
        with serve(self.broker, "--port", "wide:64") as server:
            server.wait_for_line("mqtt: connected to")
            with Publisher(self.broker) as hub:
                hub.publish(PREFIX + "/wide/Q40/set", "ON")
            states.wait_for_message(PREFIX + "/wide/Q40", "ON")
            states.wait_for_message(PREFIX + "/wide/word", "0x0000008000000000")
            # Latched in the simulated register, not only the server's word.
            server.wait_for_line("mqtt wide 0000008000000000 ")
            line = [l for l in server.lines if "mqtt wide 0000008000000000 " in l][0]
            self.assertTrue(line.endswith(" board 0000008000000000"), line)

            since = time.time()
            status, body = server.request("PUT", "/api/ports/wide", {"set": [40, 63]})
            self.assertEqual(status, 200, body)
            states.wait_for_message(PREFIX + "/wide/Q41", "ON", since=since)
            states.wait_for_message(PREFIX + "/wide/Q64", "ON", since=since)
            states.wait_for_message(PREFIX + "/wide/word", "0x8000018000000000", since=since)
            self.assertIsNone(states.last(PREFIX + "/wide/Q65"))

            with Publisher(self.broker) as hub:
                hub.publish(PREFIX + "/wide/word/set", "0x1" + "0" * 16)
                hub.publish(PREFIX + "/wide/word/set", "0x1" + "0" * 15)
            states.wait_for_message(PREFIX + "/wide/Q61", "ON", since=since)
            server.wait_for_line("ignored %s/wide/word/set: payload '0x1%s': the word is wider "
                                 "than the port's 64 bits" % (PREFIX, "0" * 16))
            status, body = server.request("GET", "/api/ports/wide")
            self.assertEqual(body["hex"], "1000000000000000")

    def test_a_command_from_mqtt_ends_the_pulse_of_the_output_it_names(self):
        states = self.subscriber()
        with serve(self.broker) as server:
            server.wait_for_line("mqtt: connected to")
            for output in (3, 4):
                status, body = server.request("PUT", "/api/ports/relays",
                                              {"pulse": {"output": output, "ms": 1500}})
                self.assertEqual(status, 200, body)
            states.wait_for_message(PREFIX + "/relays/word", "12")
            with Publisher(self.broker) as hub:
                hub.publish(PREFIX + "/relays/Q3/set", "ON")
            # Q3 is on for good now; Q4's pulse, which nothing named, still ends.
            self.assertTrue(wait_until(lambda: word_of(server, "relays") == 4, timeout=4),
                            server.log())
            time.sleep(0.5)
            self.assertEqual(word_of(server, "relays"), 4, server.log())

    def test_the_last_word_is_published_again_after_a_restart(self):
        state = os.path.join(self.folder, "state.json")
        with serve(self.broker, "--state", state) as server:
            server.wait_for_line("mqtt: connected to")
            self.assertEqual(server.request("PUT", "/api/ports/COM1", {"word": 0x81})[0], 200)
            self.assertEqual(server.stop(), 0)
        states = self.subscriber()
        states.wait_for_message(PREFIX + "/status", "offline")
        # Nothing of it left on the broker: what comes back comes from the server's state file.
        with Publisher(self.broker) as hub:
            hub.publish(PREFIX + "/COM1/word", "", retain=True, acknowledged=True)
            hub.publish(PREFIX + "/COM1/Q8", "", retain=True, acknowledged=True)
        since = time.time()
        with serve(self.broker, "--state", state) as server:
            server.wait_for_line("mqtt: connected to")
            states.wait_for_message(PREFIX + "/COM1/word", "129", since=since)
            states.wait_for_message(PREFIX + "/COM1/Q8", "ON", since=since)
        with Subscriber(self.broker, [PREFIX + "/COM1/word"]) as later:
            m = later.wait_for(lambda t, r, topic, p: topic == PREFIX + "/COM1/word")
            self.assertEqual((m[1], m[3]), (True, "129"), "retained for hubs that come later")

    def test_the_will_says_offline_after_kill_9(self):
        states = self.subscriber()
        with serve(self.broker) as server:
            states.wait_for_message(PREFIX + "/status", "online")
            since = time.time()
            server.process.send_signal(signal.SIGKILL)
            server.process.wait()
            states.wait_for_message(PREFIX + "/status", "offline", since=since)
        with Subscriber(self.broker, [PREFIX + "/status"]) as later:
            m = later.wait_for(lambda t, r, topic, p: topic == PREFIX + "/status")
            self.assertEqual((m[1], m[3]), (True, "offline"))

    def test_the_broker_stopped_and_started_again_mid_run(self):
        with serve(self.broker) as server:
            server.wait_for_line("mqtt: connected to")
            self.broker.stop()
            server.wait_for_line("mqtt: lost the broker")
            for word in range(1, 11):  # answered while the broker is away
                started = time.monotonic()
                status, body = server.request("PUT", "/api/ports/COM1", {"word": word})
                self.assertEqual(status, 200, body)
                self.assertLess(time.monotonic() - started, 0.5)
            self.broker.start()
            with Publisher(self.broker) as hub:  # acknowledged before the server is back
                hub.publish(PREFIX + "/relays/Q1/set", "ON", acknowledged=True)
            states = self.subscriber()
            states.wait_for_message(PREFIX + "/COM1/word", "10", timeout=15)
            states.wait_for_message(PREFIX + "/relays/Q1", "ON", timeout=15)
            self.assertEqual(word_of(server, "relays"), 1)
            self.assertEqual(server.log().count("mqtt: connected to"), 2)

    def test_tls_with_the_brokers_ca_and_refused_without(self):
        self.broker.stop()
        self.broker = Broker(free_folder(ARGS.work), tls=True)
        self.addCleanup(self.broker.stop)
        states = self.subscriber()
        url = "mqtts://localhost:%d" % self.broker.tls_port
        with serve(self.broker, "--mqtt-ca", self.broker.ca(), url=url) as server:
            server.wait_for_line("mqtt: connected to localhost:%d" % self.broker.tls_port)
            self.assertEqual(server.request("PUT", "/api/ports/COM1", {"word": 3})[0], 200)
            states.wait_for_message(PREFIX + "/COM1/word", "3")
        with serve(self.broker, url=url) as server:  # the system's CAs signed no test CA
            server.wait_for_line("certificate verify failed")
            self.assertNotIn("mqtt: connected", server.log())

    def test_a_wrong_password_is_refused_with_a_clear_log_line(self):
        with serve(self.broker, password="not the password") as server:
            server.wait_for_line("refused the connection")
            line = [l for l in server.lines if "refused the connection" in l][0]
            self.assertIn("--mqtt-password-file", line)
            self.assertNotIn("not the password", server.log())
            self.assertEqual(server.request("PUT", "/api/ports/COM1", {"word": 1})[0], 200)

    def test_malformed_payloads_are_ignored_with_a_log_line(self):
        with serve(self.broker) as server:
            server.wait_for_line("mqtt: connected to")
            self.assertEqual(server.request("PUT", "/api/ports/COM1", {"word": 6})[0], 200)
            rows = [("COM1/Q1/set", "banana", "expected ON, OFF or TOGGLE"),
                    ("COM1/word/set", "0x1FF", "wider than the port's 8 bits"),
                    ("relays/Q5/set", "ON", "no output 'Q5'"),
                    ("COM2/Q1/set", "ON", "no port 'COM2'")]
            with Publisher(self.broker) as hub:
                for topic, payload, _ in rows:
                    hub.publish(PREFIX + "/" + topic, payload)
            for topic, _, why in rows:
                server.wait_for(lambda: any(
                    "ignored %s/%s" % (PREFIX, topic) in l and why in l for l in server.lines))
            self.assertEqual(word_of(server, "COM1"), 6)

    def test_a_server_whose_ids_another_prefix_holds_exits_1_saying_whose(self):
        hub = self.subscriber("homeassistant/#")
        with serve(self.broker, prefix="site/a") as first:
            first.wait_for_line("mqtt: connected to")
            status, line = refused(serve(self.broker, prefix="site_a"))
            # 1, not 2: nothing wrong with how it was started, so systemd may try again.
            self.assertEqual(status, 1, line)
            self.assertIn("kavril serve: MQTT: the discovery id 'site_a_", line)
            self.assertIn("prefix 'site/a'", line)
            self.assertIn("another --mqtt-prefix", line)
            with Publisher(self.broker) as settle:  # the hub has all that came before it
                settle.publish("homeassistant/settle", "x", acknowledged=True)
            hub.wait_for_message("homeassistant/settle", "x")
            self.assertEqual([m[2] for m in hub.all() if not m[3]], [],
                             "site/a's entities are left as they were")
            self.assertIn("mqtt: connected to", first.log())
            self.assertNotIn("mqtt: removed", first.log())

    def test_the_status_stays_plain_and_the_server_says_who_it_is_beside_it(self):
        later = None
        with serve(self.broker) as server:
            server.wait_for_line("mqtt: connected to")
            status, body = server.request("GET", "/api/ports/COM1")
            later = self.subscriber(PREFIX + "/status", PREFIX + "/server")
            identity = json.loads(later.wait_for(
                lambda t, r, topic, p: topic == PREFIX + "/server" and r)[3])
            self.assertEqual(later.wait_for(lambda t, r, topic, p: topic == PREFIX + "/status")[3],
                             "online", "the payload Home Assistant's availability reads")
            self.assertEqual(identity["client_id"],
                             "kavril-%s-127.0.0.1:%d" % (socket.gethostname(), server.port))
            self.assertEqual(identity["run"], body["run"])
            self.assertEqual(identity["keepalive"], 30)
            self.assertRegex(identity["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual(server.stop(), 0)
        later.wait_for_message(PREFIX + "/status", "offline")

    def test_another_servers_online_is_waited_for_and_refused_while_it_lives(self):
        # A server's connection as another machine's would be, with a keepalive of a second.
        identity = {"client_id": "kavril-elsewhere-127.0.0.1:8094", "run": "r9",
                    "machine": "elsewhere", "version": "0.9", "keepalive": 1,
                    "since": "2030-01-02T03:04:05.678Z"}
        for lives in (True, False):
            with self.subTest(lives=lives):
                holder = Publisher(self.broker, "holder-%s" % lives, keepalive=1,
                                   will=(PREFIX + "/status", "offline"))
                self.addCleanup(holder.socket.close)
                holder.publish(PREFIX + "/server", json.dumps(identity), retain=True,
                               acknowledged=True)
                holder.publish(PREFIX + "/status", "online", retain=True, acknowledged=True)
                stop = threading.Event()

                def keep_alive():
                    while not stop.wait(0.3):
                        holder.ping()
                pinger = threading.Thread(target=keep_alive)
                if lives:
                    pinger.start()
                server = serve(self.broker)
                if lives:
                    status, line = refused(server)
                    stop.set()
                    pinger.join()
                    self.assertEqual(status, 1, line)
                    self.assertIn("client id kavril-elsewhere-127.0.0.1:8094, run r9, on "
                                  "elsewhere", line)
                    self.assertIn("own --mqtt-prefix", line)
                    self.assertIn("waiting 11.5 s for its will", server.log())
                else:
                    # Silent: the broker ends it 1.5 s after its last word, at its next look.
                    with server:
                        self.assertIsNotNone(server.port, server.log())
                        server.wait_for_line("mqtt: connected to")
                        self.assertIn("waiting 11.5 s for its will", server.log())
                        self.assertEqual(server.stop(), 0)

    def test_no_password_on_the_command_line(self):
        for args, said in [(["--mqtt-password", "secret"], "process list"),
                           (["--mqtt", "mqtt://kavril:secret@127.0.0.1"], "--mqtt-password-file"),
                           (["--mqtt-user", USER], "need --mqtt URL")]:
            server = Server([ARGS.kavril_sim], ["--simulate", "--port", "COM1"] + args)
            with server:
                self.assertEqual(server.stop(), 2, server.log())
                self.assertIn(said, server.log())


class Reload(unittest.TestCase):
    """SIGHUP with [mqtt] in kavril.toml: the connection kept unless the broker's settings
    change, so no entity goes unavailable."""

    def config(self, path, ports, password_file):
        text = "".join('[port.%s]\ndevice = "%s"\nbits = %d\n' % (name, name, bits)
                       for name, bits in ports)
        text += ('[mqtt]\nurl = "%s"\nuser = "%s"\npassword-file = "%s"\nprefix = "%s"\n'
                 % (self.broker.url(), USER, password_file, PREFIX))
        with open(path, "w") as f:
            f.write(text)

    def test_sighup_keeps_the_connection_unless_the_brokers_settings_change(self):
        before = [("COM1", 8), ("relays", 4)]
        rows = [("only the ports", [("COM1", 8), ("fan", 2)], False),
                ("another password file", before, True)]
        for name, after, reconnects in rows:
            with self.subTest(name):
                folder = free_folder(ARGS.work)
                self.broker = Broker(folder)
                self.addCleanup(self.broker.stop)
                path = os.path.join(folder, "kavril.toml")
                password = self.broker.password_file()
                self.config(path, before, password)
                hub = Subscriber(self.broker, ["homeassistant/#", PREFIX + "/#"])
                self.addCleanup(hub.close)
                with Server([ARGS.kavril_sim], ["--config", path]) as server:
                    server.wait_for_line("mqtt: connected to")
                    hub.wait_for_message(PREFIX + "/status", "online")
                    self.config(path, after, self.broker.password_file() if reconnects
                                else password)
                    since = time.time()
                    server.process.send_signal(signal.SIGHUP)
                    server.wait_for(lambda: sum("listening on http" in line
                                                for line in server.lines) >= 2)
                    if reconnects:
                        hub.wait_for_message(PREFIX + "/status", "offline", since=since)
                        hub.wait_for_message(PREFIX + "/status", "online", since=since)
                        server.wait_for(lambda: server.log().count("mqtt: connected to") == 2)
                        continue
                    for output in ("Q1", "Q2"):
                        document = hub.wait_for(lambda t, r, topic, p: topic == (
                            "homeassistant/switch/kavril_bench/fan_%s/config" % output) and p)
                        self.assertEqual(json.loads(document[3])["state_topic"],
                                         PREFIX + "/fan/" + output)
                    for output in ("Q1", "Q2", "Q3", "Q4"):
                        hub.wait_for_message(
                            "homeassistant/switch/kavril_bench/relays_%s/config" % output, "")
                    with Publisher(self.broker) as command:
                        command.publish(PREFIX + "/fan/Q2/set", "ON", acknowledged=True)
                    self.assertTrue(wait_until(lambda: word_of(server, "fan") == 2),
                                    server.log())
                    statuses = [m[3] for m in hub.all() if m[2] == PREFIX + "/status"]
                    self.assertEqual(statuses, ["online"], "never unavailable")
                    self.assertEqual(server.log().count("mqtt: connected to"), 1, server.log())
                    self.assertEqual(server.stop(), 0)
                    hub.wait_for_message(PREFIX + "/status", "offline")


class Failsafe(unittest.TestCase):
    """[mqtt] failsafe-after with a port's failsafe outputs, from kavril.toml."""

    def test_never_reached_at_start_the_failsafe_outputs_go_off_and_http_may_switch_them_on(self):
        folder = free_folder(ARGS.work)
        broker = Broker(folder)
        self.addCleanup(broker.stop)
        broker.stop()  # never reached: counted from the start
        path = os.path.join(folder, "kavril.toml")
        with open(path, "w") as f:
            f.write('[port.boiler]\ndevice = "boiler"\nbits = 4\n'
                    'outputs = ["heater", "pump", "lamp"]\nstartup = "0x07"\n'
                    'failsafe = ["heater", "pump"]\n'
                    '[mqtt]\nurl = "%s"\nuser = "%s"\npassword-file = "%s"\nprefix = "%s"\n'
                    'failsafe-after = "300ms"\n'
                    % (broker.url(), USER, broker.password_file(), PREFIX))
        with Server([ARGS.kavril_sim], ["--config", path]) as server:
            server.wait_for_line("mqtt: failsafe: ")
            line = [l for l in server.lines if "mqtt: failsafe: " in l][0]
            self.assertIn("has been out of reach for 300 ms since the start ([mqtt] "
                          "failsafe-after): switched boiler's heater, pump off; they stay off "
                          "until switched on again", line)
            self.assertIn(" failsafe boiler 04 ", server.log(), "a call like any other")
            self.assertEqual(word_of(server, "boiler"), 4, "the lamp stays on")
            status, body = server.request("PUT", "/api/ports/boiler", {"set": [0]})
            self.assertEqual(status, 200, body)
            self.assertEqual(word_of(server, "boiler"), 5)

            broker.start()
            states = Subscriber(broker, [PREFIX + "/#"])
            self.addCleanup(states.close)
            states.wait_for_message(PREFIX + "/boiler/word", "5", timeout=15)
            self.assertEqual(states.last(PREFIX + "/boiler/Q1"), "ON")
            self.assertEqual(states.last(PREFIX + "/boiler/Q2"), "OFF")
            self.assertEqual(word_of(server, "boiler"), 5, "the heater switched on again stays on")
            self.assertEqual(server.log().count("mqtt: failsafe: "), 1, server.log())


class Discovery(unittest.TestCase):
    def test_every_output_is_discovered_with_its_device(self):
        folder = free_folder(ARGS.work)
        with Broker(folder) as broker, Subscriber(broker, ["homeassistant/#"]) as hub:
            server = Server([ARGS.kavril_sim], [
                "--simulate", "--port", "COM1", "--port", "relays:4", "--mqtt", broker.url(),
                "--mqtt-user", USER, "--mqtt-password-file", broker.password_file(),
                "--mqtt-prefix", PREFIX])
            with server:
                server.wait_for_line("mqtt: connected to")
                self.assertTrue(wait_until(lambda: sum(
                    m[2].endswith("/config") for m in hub.all()) >= 12, 10))
                docs = {m[2]: json.loads(m[3]) for m in hub.all() if m[2].endswith("/config")}
                self.assertEqual(len(docs), 12)
                ids = {d["unique_id"] for d in docs.values()}
                self.assertEqual(len(ids), 12)
                devices = {json.dumps(d["device"], sort_keys=True) for d in docs.values()}
                self.assertEqual(len(devices), 2, "one device per port")
                relays = docs["homeassistant/switch/kavril_bench/relays_Q4/config"]
                self.assertEqual(relays["command_topic"], PREFIX + "/relays/Q4/set")
                self.assertEqual(relays["state_topic"], PREFIX + "/relays/Q4")
                self.assertEqual([a["topic"] for a in relays["availability"]],
                                 [PREFIX + "/status", PREFIX + "/relays/status"])
                self.assertEqual(relays["device"]["name"].split(" on ")[0], "relays")
                self.assertTrue(relays["device"]["sw_version"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavril-sim", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest)
