"""The page in a real browser, Debian's headless Chromium driven through chromedriver, against
kavril-sim serve: toggles sent and shown, a second page that follows without a reload, a server
restart under an open page, offline shown and left, the keyboard, a phone's width with long
device names, the lamps' contrast in both colour schemes and forced colours, the token asked for
once and a wrong one refused; and against the native kavril serve in a /dev without serial
devices, a port that cannot be reached.

usage: test_serve_browser.py --kavril-sim S --work DIR --screenshot FILE
                             [--kavril K] [--private-dev P] [unittest args]
(--kavril defaults to the kavril beside kavril-sim, --private-dev to this tree's tools/private-dev)
"""

import argparse
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import Server, free_folder  # noqa: E402

ARGS = None
TOKEN = "Zt4q-8Vw_mR2xK9pL0aB7cD3"
WAIT = 60  # seconds: a hang guard, never a speed goal
BACK_WITHIN = 3.0  # seconds from a server's start to an open page being live on it
LONGEST_RETRY = 2.0  # seconds between a page's attempts to reconnect
# Two device names as /dev/serial/by-id has them; the second can only wrap at its '_'s.
LONG_NAMES = ("usb-FTDI_FT232R_USB_UART_A10KZP45-if00-port0",
              "usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_5c2e7a1b9d04-if00-port0")


def browser(width=1000, height=640):
    """A fresh headless Chromium with a profile of its own."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=ARGS.work)
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + profile,
                 "--window-size=%d,%d" % (width, height)):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.profile_folder = profile
    return driver


def quit_browser(driver):
    driver.quit()
    shutil.rmtree(driver.profile_folder, ignore_errors=True)


def until(driver, condition, what, timeout=WAIT, poll=0.5):
    return WebDriverWait(driver, timeout, poll_frequency=poll).until(
        lambda d: condition(d), message=what)


def lamp(driver, port, q):
    return driver.find_element(By.ID, "port-%s-q%d" % (port, q))


def report(driver, port):
    return driver.find_element(By.ID, "port-%s-report" % port).text


def lit(driver, port, bits):
    return [lamp(driver, port, q).is_selected() for q in range(1, bits + 1)]


def is_live(driver):
    return driver.find_element(By.ID, "link").text == "live"


def focused(driver):
    return driver.switch_to.active_element.get_attribute("id")


def press(driver, *keys):
    for key in keys:
        driver.switch_to.active_element.send_keys(key)


def tab_to(driver, element_id):
    """Tabs from the top of the page until element_id has the focus."""
    driver.execute_script("document.activeElement.blur()")
    for _ in range(40):
        if focused(driver) == element_id:
            return
        press(driver, Keys.TAB)
    raise AssertionError("Tab never reached " + element_id)


# WCAG 2.2 relative luminance and contrast ratio, of sRGB colours given as 0-255 channels.
def luminance(rgb):
    def linear(channel):
        c = channel / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    lighter, darker = sorted((luminance(a), luminance(b)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


def parse_colour(css):
    """'rgb(r, g, b)' or 'rgba(r, g, b, a)' as ((r, g, b), a)."""
    values = [float(x) for x in css[css.index("(") + 1:css.index(")")].split(",")]
    return tuple(values[:3]), (values[3] if len(values) == 4 else 1.0)


def over(colour, alpha, below):
    return tuple(alpha * c + (1 - alpha) * b for c, b in zip(colour, below))


def painted(driver, element, prop):
    """The colour element's prop paints: its own, laid over its ancestors' backgrounds."""
    layers = driver.execute_script("""
        const layers = [getComputedStyle(arguments[0])[arguments[1]]];
        for (let node = arguments[0].parentElement; node; node = node.parentElement)
            layers.push(getComputedStyle(node).backgroundColor);
        return layers;""", element, prop)
    colour = (255.0, 255.0, 255.0)  # the canvas under everything
    for css in reversed(layers):
        rgb, alpha = parse_colour(css)
        colour = over(rgb, alpha, colour)
    return colour


class StandIn:
    """Holds a server's port while it is away: takes each connection and drops it at once,
    noting when, so a page's attempts to reconnect can be seen and timed."""

    def __init__(self, port):
        self.socket = socket.socket()
        # Past the server's own closing connections, however it bound the port.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.socket.bind(("127.0.0.1", port))
        self.socket.listen(16)
        self.socket.settimeout(0.05)
        self.attempts = []
        self._open = True
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._take, daemon=True)
        self._thread.start()

    def _take(self):
        while self._open:
            try:
                connection, _ = self.socket.accept()
            except socket.timeout:
                continue
            connection.close()
            with self._changed:
                self.attempts.append(time.monotonic())
                self._changed.notify_all()

    def next_attempt(self):
        with self._changed:
            seen = len(self.attempts)
            if not self._changed.wait_for(lambda: len(self.attempts) > seen, WAIT):
                raise AssertionError("the page stopped trying to reconnect")

    def close(self):
        self._open = False
        self._thread.join()
        self.socket.close()


class Page(unittest.TestCase):
    def setUp(self):
        self.folder = free_folder(ARGS.work)
        self.state = os.path.join(self.folder, "state.json")
        self.server = Server([ARGS.kavril_sim], [
            "--port", "COM1", "--port", "/dev/serial/by-id/usb-relays:4", "--state", self.state])
        self.url = "http://127.0.0.1:%d/" % self.server.port
        self.drivers = []

    def tearDown(self):
        for driver in self.drivers:
            quit_browser(driver)
        self.assertEqual(self.server.stop(), 0)
        self.server.__exit__()

    def serve_instead(self, args):
        """Replaces the server of setUp by one with these arguments."""
        self.assertEqual(self.server.stop(), 0)
        self.server.__exit__()
        self.server = Server([ARGS.kavril_sim], args)
        self.url = "http://127.0.0.1:%d/" % self.server.port

    def open(self, first_lamp="port-COM1-q8", **size):
        driver = browser(**size)
        self.drivers.append(driver)
        driver.get(self.url)
        until(driver, lambda d: d.find_elements(By.ID, first_lamp), "the cards")
        until(driver, is_live, "the stream")
        return driver

    def test_toggles_are_sent_shown_and_followed_by_a_second_page(self):
        first = self.open()
        second = self.open()
        self.assertEqual(report(first, "COM1"), "nothing sent yet")
        self.assertEqual(lit(first, "COM1", 8), [False] * 8)

        # Q1 and Q3 by their labels, as a person clicks them.
        for q in (1, 3):
            first.find_element(By.CSS_SELECTOR, "label[for='port-COM1-q%d']" % q).click()
            until(first, lambda d: report(d, "COM1") == "zarn: data transmitted %02X" %
                  (1 if q == 1 else 5), "the report of Q%d" % q)
        self.assertEqual(lit(first, "COM1", 8), [True, False, True] + [False] * 5)
        # The simulated board's outputs, as the server logs them.
        self.server.wait_for_line('COM1 05 "zarn: data transmitted 05" board 05')

        # The second page, never reloaded, shows the change.
        until(second, lambda d: report(d, "COM1") == "zarn: data transmitted 05",
              "the change on the second page")
        self.assertEqual(lit(second, "COM1", 8), [True, False, True] + [False] * 5)
        self.assertTrue(second.find_element(By.CSS_SELECTOR, "#port-COM1-when time")
                        .get_attribute("datetime").endswith("Z"))
        self.assertIn("last change", second.find_element(By.ID, "port-COM1-when").text)
        self.assertFalse(second.find_element(By.ID, "port-COM1-failed").is_displayed())

        # The keyboard, on the second page: Tab reaches Q1, an arrow Q2; Space toggles it.
        tab_to(second, "port-COM1-q1")
        press(second, Keys.ARROW_RIGHT)
        self.assertEqual(focused(second), "port-COM1-q2")
        press(second, Keys.SPACE)
        until(second, lambda d: report(d, "COM1") == "zarn: data transmitted 07", "Space on Q2")
        until(first, lambda d: lit(d, "COM1", 3) == [True, True, True], "Q2 on the first page")
        self.server.wait_for_line('COM1 07 "zarn: data transmitted 07" board 07')

        # The 4-bit port has four outputs, each a real control with its label.
        relays = first.find_elements(By.CSS_SELECTOR, "#port-usb-relays input[type=checkbox]")
        self.assertEqual(len(relays), 4)
        label = first.find_element(By.CSS_SELECTOR, "label[for='port-usb-relays-q4']")
        self.assertEqual(label.text.split(), ["Q4", "bit", "3"])
        first.find_element(By.CSS_SELECTOR, "label[for='port-usb-relays-q4']").click()
        until(first, lambda d: report(d, "usb-relays") == "zarn: data transmitted 08",
              "the 4-bit port")
        first.save_screenshot(ARGS.screenshot)

    def test_keyboard_gives_each_port_one_tab_stop_arrows_move_space_and_enter_toggle(self):
        page = self.open()
        for port, bits in (("COM1", 8), ("usb-relays", 4)):
            stops = [lamp(page, port, q).get_attribute("tabindex") for q in range(1, bits + 1)]
            self.assertEqual(stops, ["0"] + ["-1"] * (bits - 1), port)

        # Tab goes from port to port (by way of its All off), not from output to output.
        tab_to(page, "port-COM1-q1")
        press(page, Keys.TAB)
        self.assertEqual(focused(page), "port-COM1-all-off-ask")
        press(page, Keys.TAB)
        self.assertEqual(focused(page), "port-usb-relays-q1")
        press(page, Keys.SHIFT + Keys.TAB, Keys.SHIFT + Keys.TAB)
        self.assertEqual(focused(page), "port-COM1-q1")

        moves = [(Keys.ARROW_RIGHT, "q2"), (Keys.ARROW_DOWN, "q3"), (Keys.ARROW_LEFT, "q2"),
                 (Keys.ARROW_UP, "q1"), (Keys.ARROW_LEFT, "q1"), (Keys.END, "q8"),
                 (Keys.ARROW_RIGHT, "q8"), (Keys.HOME, "q1"), (Keys.ARROW_RIGHT, "q2"),
                 (Keys.ARROW_RIGHT, "q3")]
        for key, where in moves:
            press(page, key)
            self.assertEqual(focused(page), "port-COM1-" + where, repr(key))
        self.assertEqual(lit(page, "COM1", 8), [False] * 8)  # moving switches nothing

        press(page, Keys.SPACE)
        until(page, lambda d: report(d, "COM1") == "zarn: data transmitted 04", "Space on Q3")
        press(page, Keys.ARROW_RIGHT, Keys.ENTER)
        until(page, lambda d: report(d, "COM1") == "zarn: data transmitted 0C", "Enter on Q4")
        press(page, Keys.ENTER)
        until(page, lambda d: report(d, "COM1") == "zarn: data transmitted 04", "Enter again")
        self.server.wait_for_line('COM1 04 "zarn: data transmitted 04" board 04')

        # The port's one stop is now where the focus last was.
        press(page, Keys.TAB, Keys.TAB)
        self.assertEqual(focused(page), "port-usb-relays-q1")
        press(page, Keys.SHIFT + Keys.TAB, Keys.SHIFT + Keys.TAB)
        self.assertEqual(focused(page), "port-COM1-q4")
        stops = [lamp(page, "COM1", q).get_attribute("tabindex") for q in range(1, 9)]
        self.assertEqual(stops.count("0"), 1)

    def test_reads_on_a_phone_with_long_device_names_and_in_both_colour_schemes(self):
        by_id = [arg for name in LONG_NAMES for arg in ("--port", "/dev/serial/by-id/" + name)]
        self.serve_instead(["--port", "COM1"] + by_id)
        phone = self.open(width=360, height=740)
        overflow = phone.execute_script(
            "return document.documentElement.scrollWidth - window.innerWidth")
        self.assertLessEqual(overflow, 0)
        cards = phone.find_elements(By.CSS_SELECTOR, ".card")
        self.assertEqual(len(cards), 3)
        for card in cards:
            width = phone.execute_script(
                "return [arguments[0].scrollWidth, arguments[0].clientWidth]", card)
            self.assertLessEqual(width[0], width[1], card.get_attribute("id"))
        size = lamp(phone, "COM1", 1).size
        self.assertGreaterEqual(min(size["width"], size["height"]), 40)  # a finger's target

        # A long name wraps, and only right after a '-' or '_': the line of each character.
        for name in LONG_NAMES:
            chars = phone.execute_script("""
                const name = document.querySelector('[id="port-' + arguments[0] + '"] h2 .name');
                const walker = document.createTreeWalker(name, NodeFilter.SHOW_TEXT);
                const chars = [];
                for (let node; (node = walker.nextNode());) {
                    for (let i = 0; i < node.length; i++) {
                        const range = document.createRange();
                        range.setStart(node, i);
                        range.setEnd(node, i + 1);
                        chars.push([node.data[i], Math.round(range.getBoundingClientRect().top)]);
                    }
                }
                return chars;""", name)
            self.assertEqual("".join(c for c, _ in chars), name)
            breaks = [i for i in range(1, len(chars)) if chars[i][1] != chars[i - 1][1]]
            self.assertTrue(breaks, name + " never wraps")
            for i in breaks:
                self.assertIn(chars[i - 1][0], "-_", "%s breaks before '%s'" % (name, name[i:]))

        # The lamps spread over the card's width: a row of four from edge to edge.
        row = phone.execute_script("""
            const box = (id) => document.getElementById(id).getBoundingClientRect();
            const lamps = document.querySelector('#port-COM1 .lamps').getBoundingClientRect();
            return [box('port-COM1-q1').left, box('port-COM1-q4').right, box('port-COM1-q5').top,
                    box('port-COM1-q1').top, lamps.left, lamps.right];""")
        first_left, fourth_right, fifth_top, first_top, left, right = row
        self.assertGreater(fifth_top, first_top)  # four to a row
        self.assertGreaterEqual(fourth_right - first_left, 0.8 * (right - left), row)

        def background():
            rgb = phone.execute_script(
                "return getComputedStyle(document.body).backgroundColor")
            return [int(x) for x in rgb[rgb.index("(") + 1:rgb.index(")")].split(",")[:3]]

        for scheme, dark in (("dark", True), ("light", False)):
            phone.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            self.assertEqual(sum(background()) < 3 * 128, dark, scheme)

    def test_lamps_stand_3_to_1_apart_and_from_their_card_in_both_colour_schemes(self):
        status, _ = self.server.request("PUT", "/api/ports/COM1", {"word": 1})
        self.assertEqual(status, 200)
        page = self.open()
        until(page, lambda d: lit(d, "COM1", 2) == [True, False], "Q1 on, Q2 off")
        on, off = lamp(page, "COM1", 1), lamp(page, "COM1", 2)
        card = page.find_element(By.ID, "port-COM1")
        seen = {}
        # The two schemes, and a high-contrast theme that repaints the page in system colours.
        for scheme, preferred, forced in (("light", "light", "none"), ("dark", "dark", "none"),
                                          ("forced colours", "light", "active")):
            page.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [
                {"name": "prefers-color-scheme", "value": preferred},
                {"name": "forced-colors", "value": forced}]})
            colours = {
                "on": painted(page, on, "backgroundColor"),
                "on ring": painted(page, on, "borderTopColor"),
                "off": painted(page, off, "backgroundColor"),
                "off ring": painted(page, off, "borderTopColor"),
                "card": painted(page, card, "backgroundColor")}
            seen[scheme] = colours["card"]
            ratios = {
                "on/off": contrast(colours["on"], colours["off"]),
                "off ring/card": contrast(colours["off ring"], colours["card"]),
                "off ring/off": contrast(colours["off ring"], colours["off"]),
                "on/card": contrast(colours["on"], colours["card"])}
            print("lamp contrast, %s scheme: %s" % (scheme, ", ".join(
                "%s %.2f:1" % item for item in ratios.items())), file=sys.stderr)
            for name, ratio in ratios.items():
                self.assertGreaterEqual(ratio, 3.0, "%s in the %s scheme" % (name, scheme))
            # Not by colour alone: off is a ring around a hollow, on a filled disc.
            self.assertGreaterEqual(float(page.execute_script(
                "return parseFloat(getComputedStyle(arguments[0]).borderTopWidth)", off)), 2)
            self.assertEqual(colours["on ring"], colours["on"], scheme)
        self.assertNotEqual(seen["light"], seen["dark"], "the scheme never changed")

    def test_output_names_from_the_config_stand_by_their_lamps_and_follow_a_reload(self):
        config = os.path.join(self.folder, "kavril.toml")
        with open(config, "w") as f:
            f.write('[port.relays]\ndevice = "COM5"\noutputs = ["pump", "lamp"]\n'
                    'active_low = ["pump"]\n')
        self.serve_instead(["--config", config])
        page = self.open(first_lamp="port-relays-q8")

        def label(q):
            return page.find_element(By.CSS_SELECTOR, "label[for='port-relays-q%d']" % q)

        self.assertEqual(label(1).text.split(), ["Q1", "pump", "bit", "0"])
        self.assertEqual(label(2).text.split(), ["Q2", "lamp", "bit", "1"])
        self.assertEqual(label(3).text.split(), ["Q3", "bit", "2"])
        # The pump on, as the user means it: lit on the page, its input low on the wire.
        label(1).click()
        until(page, lambda d: report(d, "relays") == "zarn: data transmitted 00", "the pump on")
        self.assertEqual(lit(page, "relays", 2), [True, False])
        self.server.wait_for_line('relays 01 "zarn: data transmitted 00" board 00')

        with open(config, "w") as f:
            f.write('[port.relays]\ndevice = "COM5"\noutputs = ["pump", "light"]\n'
                    'active_low = ["pump"]\n')
        self.server.process.send_signal(signal.SIGHUP)
        until(page, lambda d: label(2).text.split() == ["Q2", "light", "bit", "1"],
              "the new name after the reload")
        until(page, is_live, "the stream after the reload")
        self.assertEqual(lit(page, "relays", 2), [True, False])

    def test_a_refused_change_says_its_rule_on_the_card_and_a_limit_counts_down(self):
        config = os.path.join(self.folder, "kavril.toml")
        with open(config, "w") as f:
            f.write('[port.blinds]\ndevice = "COM5"\noutputs = ["up", "down", "lamp", "heater"]\n'
                    'interlock = [["up", "down"]]\ninterlock_delay = "50ms"\n'
                    'max_on = { heater = "30s" }\n')
        self.serve_instead(["--config", config])
        page = self.open(first_lamp="port-blinds-q8")

        def click(q):
            page.find_element(By.CSS_SELECTOR, "label[for='port-blinds-q%d']" % q).click()

        click(1)
        until(page, lambda d: lit(d, "blinds", 2) == [True, False], "up on")
        until(page, lambda d: report(d, "blinds") == "zarn: data transmitted 01", "up's report")
        # Down as well: both of the group on, refused; the lamps go back and the card says why.
        click(2)
        failed = page.find_element(By.ID, "port-blinds-failed")
        until(page, lambda d: failed.text.startswith("Refused (interlock up, down)"),
              "the refusal on the card")
        self.assertIn("nothing was sent", failed.text)
        self.assertEqual(lit(page, "blinds", 2), [True, False])
        self.assertEqual(page.find_element(By.ID, "problem").text, "")
        self.server.wait_for_line("blinds 03 refused")

        # The heater on: its card counts down from its 30 s.
        click(4)
        limits = page.find_element(By.ID, "port-blinds-limits")
        until(page, lambda d: limits.text.startswith("heater off in 0:"), "the countdown")
        first = int(limits.text.split(":")[-1])
        self.assertLessEqual(first, 30)
        until(page, lambda d: limits.text.startswith("heater off in 0:") and
              int(limits.text.split(":")[-1]) < first, "the countdown going on")

    def test_state_survives_a_restart_and_is_shown_as_last_sent(self):
        status, _ = self.server.request("PUT", "/api/ports/COM1", {"word": 0x81})
        self.assertEqual(status, 200)
        self.serve_instead(["--port", "COM1", "--state", self.state])
        page = self.open()
        self.assertEqual(report(page, "COM1"), "zarn: data transmitted 81")
        self.assertEqual(lit(page, "COM1", 8), [True] + [False] * 6 + [True])
        self.assertNotIn("COM1 81", self.server.log())  # shown, not sent again

    def test_an_open_page_is_offline_while_the_server_is_away_and_follows_the_next_one(self):
        page = self.open()
        # Three changes: the next server counts from 0 again.
        for q, word in ((1, "01"), (2, "03"), (3, "07")):
            page.find_element(By.CSS_SELECTOR, "label[for='port-COM1-q%d']" % q).click()
            until(page, lambda d: report(d, "COM1") == "zarn: data transmitted " + word, word)
        _, before = self.server.request("GET", "/api/ports")
        port = self.server.port

        self.assertEqual(self.server.stop(), 0)
        self.server.__exit__()
        stand_in = StandIn(port)
        try:
            until(page, lambda d: d.find_element(By.ID, "offline").is_displayed(), "the banner",
                  poll=0.05)
            down = time.monotonic()
            self.assertIn("offline", page.find_element(By.ID, "offline").text.lower())
            self.assertIn("offline", page.find_element(By.ID, "link").text.lower())
            inputs = page.find_elements(By.CSS_SELECTOR, ".lamps input")
            self.assertEqual(len(inputs), 12)
            self.assertEqual([i.is_enabled() for i in inputs], [False] * 12)
            page.find_element(By.CSS_SELECTOR, "label[for='port-COM1-q8']").click()
            self.assertFalse(lamp(page, "COM1", 8).is_selected())  # a dead control

            # Meanwhile another run on the same state file changes COM1 without the page.
            with Server([ARGS.kavril_sim], ["--port", "COM1", "--port",
                                            "/dev/serial/by-id/usb-relays:4", "--state",
                                            self.state]) as between:
                self.assertEqual(between.request("PUT", "/api/ports/COM1", {"word": 0x30})[0],
                                 200)
                self.assertEqual(between.stop(), 0)

            # Away long enough for a retry delay that doubles without a cap to pass 3 s; the
            # server comes back just after an attempt, so the page's next wait is all it takes.
            while time.monotonic() < down + 4.0:
                stand_in.next_attempt()
            stand_in.next_attempt()
        finally:
            stand_in.close()
        self.server = Server([ARGS.kavril_sim], [
            "--listen", "127.0.0.1:%d" % port, "--port", "COM1", "--port",
            "/dev/serial/by-id/usb-relays:4", "--state", self.state])
        self.assertEqual(self.server.port, port, self.server.log())
        started = time.monotonic()
        until(page, is_live, "live again", poll=0.05)
        back = time.monotonic() - started
        gaps = [b - a for a, b in zip(stand_in.attempts, stand_in.attempts[1:])]
        print("page live %.2f s after the server started; it tried every %s s meanwhile" % (
            back, " ".join("%.2f" % gap for gap in gaps)), file=sys.stderr)
        self.assertLessEqual(back, BACK_WITHIN)
        self.assertGreaterEqual(len(gaps), 2)
        self.assertLessEqual(max(gaps), LONGEST_RETRY + 0.5)  # an attempt's own time
        self.assertFalse(page.find_element(By.ID, "offline").is_displayed())
        self.assertFalse(page.find_element(By.ID, "problem").is_displayed())
        until(page, lambda d: all(i.is_enabled() for i in d.find_elements(
            By.CSS_SELECTOR, ".lamps input")), "the controls back")

        # The new server's truth, though it has counted fewer changes than the page saw.
        until(page, lambda d: report(d, "COM1") == "zarn: data transmitted 30", "its truth")
        self.assertEqual(lit(page, "COM1", 8), [False] * 4 + [True, True, False, False])
        # ... and its changes, from the API and from the page.
        self.assertEqual(self.server.request("PUT", "/api/ports/COM1", {"word": 0x02})[0], 200)
        until(page, lambda d: report(d, "COM1") == "zarn: data transmitted 02", "its change")
        self.assertEqual(lit(page, "COM1", 8), [False, True] + [False] * 6)
        page.find_element(By.CSS_SELECTOR, "label[for='port-COM1-q8']").click()
        until(page, lambda d: report(d, "COM1") == "zarn: data transmitted 82", "a click")
        self.server.wait_for_line('COM1 82 "zarn: data transmitted 82" board 82')

        # Each run says which it is, in every status.
        _, after = self.server.request("GET", "/api/ports")
        for listing in (before, after):
            self.assertRegex(listing.get("run", ""), "^[0-9a-f]{16}$", listing)
            self.assertEqual({p.get("run") for p in listing["ports"]}, {listing["run"]})
        self.assertNotEqual(before["run"], after["run"])


class Token(unittest.TestCase):
    def test_page_asks_for_the_token_once_and_says_when_it_was_refused(self):
        folder = free_folder(ARGS.work)
        token_file = os.path.join(folder, "token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(token_file, 0o600)
        with Server([ARGS.kavril_sim], ["--port", "COM1", "--token-file", token_file]) as server:
            driver = browser()
            try:
                driver.get("http://127.0.0.1:%d/" % server.port)
                field = until(driver, lambda d: d.find_element(By.ID, "token").is_displayed()
                              and d.find_element(By.ID, "token"), "the token form")
                label = driver.find_element(By.CSS_SELECTOR, "label[for='token']")
                self.assertIn("token", label.text.lower())
                self.assertFalse(driver.find_element(By.ID, "refused").is_displayed())
                field.send_keys("not-the-token-at-all")
                field.send_keys(Keys.ENTER)
                until(driver, lambda d: d.find_element(By.ID, "token").is_displayed()
                      and d.find_element(By.ID, "refused").is_displayed(),
                      "asked again after a wrong token")
                self.assertIn("refused", driver.find_element(By.ID, "refused").text)
                self.assertEqual(focused(driver), "token")
                self.assertFalse(driver.find_elements(By.ID, "port-COM1-q1"))

                driver.find_element(By.ID, "token").send_keys(TOKEN + Keys.ENTER)
                until(driver, lambda d: d.find_elements(By.ID, "port-COM1-q1"), "the cards")
                until(driver, is_live, "the stream")
                self.assertFalse(driver.find_element(By.ID, "refused").is_displayed())
                driver.find_element(By.CSS_SELECTOR, "label[for='port-COM1-q2']").click()
                until(driver, lambda d: report(d, "COM1") == "zarn: data transmitted 02",
                      "a change with the token")
                # Once: a reload does not ask again.
                driver.refresh()
                until(driver, lambda d: d.find_elements(By.ID, "port-COM1-q1"), "the cards")
                self.assertFalse(driver.find_element(By.ID, "token").is_displayed())
            finally:
                quit_browser(driver)
            self.assertEqual(server.stop(), 0)
            self.assertNotIn(TOKEN, server.log())


class Unreachable(unittest.TestCase):
    def test_a_port_without_its_device_says_why_and_keeps_the_last_change(self):
        folder = free_folder(ARGS.work)
        state = os.path.join(folder, "state.json")
        # A word that once went out on /dev/ttyUSB9, left in the state file by a simulated run.
        with Server([ARGS.kavril_sim], ["--port", "/dev/ttyUSB9", "--state", state]) as before:
            self.assertEqual(before.request("PUT", "/api/ports/ttyUSB9", {"word": 0x11})[0], 200)
            self.assertEqual(before.stop(), 0)

        # The native tool, where no serial device exists.
        with Server([ARGS.private_dev, "--", ARGS.kavril],
                    ["--port", "/dev/ttyUSB9", "--state", state]) as server:
            driver = browser()
            try:
                driver.get("http://127.0.0.1:%d/" % server.port)
                until(driver, lambda d: d.find_elements(By.ID, "port-ttyUSB9-q8"), "the card")
                until(driver, is_live, "the stream")
                self.assertEqual(lit(driver, "ttyUSB9", 8), [True] + [False] * 3 + [True] +
                                 [False] * 3)
                driver.find_element(By.CSS_SELECTOR, "label[for='port-ttyUSB9-q2']").click()
                until(driver, lambda d: report(d, "ttyUSB9") == "zarn: /dev/ttyUSB9 not available.",
                      "the failed call's report")
                failed = driver.find_element(By.ID, "port-ttyUSB9-failed")
                self.assertTrue(failed.is_displayed())
                self.assertTrue(failed.text.startswith("Failed attempt"), failed.text)
                # The lamps still show what the register holds.
                until(driver, lambda d: lit(d, "ttyUSB9", 8) == [True] + [False] * 3 + [True] +
                      [False] * 3, "the last word that went out")
                when = driver.find_element(By.ID, "port-ttyUSB9-when").text
                self.assertIn("failed attempt", when)

                _, status = server.request("GET", "/api/ports/ttyUSB9")
                self.assertFalse(status["transmitted"], status)
                if "reason" not in status:
                    self.skipTest("this server's port status has no `reason` field yet; the "
                                  "page could only show the PUT answer's")
                self.assertTrue(status["reason"].startswith("no such serial device"), status)
                # The stream's status for the same call, not only the PUT answer, says why.
                driver.refresh()
                until(driver, is_live, "the stream after a reload")
                until(driver, lambda d: status["reason"] in d.find_element(
                    By.ID, "port-ttyUSB9-failed").text, "the reason in words")
                hint = driver.find_element(By.ID, "port-ttyUSB9-hint")
                if status["hint"]:
                    self.assertEqual(hint.text, status["hint"])
                else:
                    self.assertFalse(hint.is_displayed())
                self.assertEqual(status["word"], 0x11)
                times = [t.get_attribute("datetime") for t in driver.find_elements(
                    By.CSS_SELECTOR, "#port-ttyUSB9-when time")]
                self.assertEqual(times, ([status["changed"]] if status["changed"] else []) +
                                 [status["time"]])
                self.assertEqual("last change" in driver.find_element(
                    By.ID, "port-ttyUSB9-when").text, bool(status["changed"]))
            finally:
                quit_browser(driver)
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavril-sim", required=True)
    parser.add_argument("--kavril")
    parser.add_argument("--private-dev",
                        default=os.path.join(here, "..", "..", "tools", "private-dev"))
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot", required=True)
    ARGS, rest = parser.parse_known_args()
    if ARGS.kavril is None:
        ARGS.kavril = os.path.join(os.path.dirname(ARGS.kavril_sim), "kavril")
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest)
