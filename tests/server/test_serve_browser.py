"""The page in a real browser, Debian's headless Chromium driven through chromedriver, against
kavril-sim serve: toggles sent and shown, a second page that follows without a reload, the
keyboard, a phone's width, both colour schemes, and the token asked for once.

usage: test_serve_browser.py --kavril-sim S --work DIR --screenshot FILE [unittest args]
"""

import argparse
import os
import shutil
import sys
import tempfile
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


def until(driver, condition, what):
    return WebDriverWait(driver, WAIT).until(lambda d: condition(d), message=what)


def lamp(driver, port, q):
    return driver.find_element(By.ID, "port-%s-q%d" % (port, q))


def report(driver, port):
    return driver.find_element(By.ID, "port-%s-report" % port).text


def lit(driver, port, bits):
    return [lamp(driver, port, q).is_selected() for q in range(1, bits + 1)]


class Page(unittest.TestCase):
    def setUp(self):
        self.folder = free_folder(ARGS.work)
        self.server = Server([ARGS.kavril_sim], [
            "--port", "COM1", "--port", "/dev/serial/by-id/usb-relays:4",
            "--state", os.path.join(self.folder, "state.json")])
        self.url = "http://127.0.0.1:%d/" % self.server.port
        self.drivers = []

    def tearDown(self):
        for driver in self.drivers:
            quit_browser(driver)
        self.assertEqual(self.server.stop(), 0)
        self.server.__exit__()

    def open(self, **size):
        driver = browser(**size)
        self.drivers.append(driver)
        driver.get(self.url)
        until(driver, lambda d: d.find_elements(By.ID, "port-COM1-q8"), "the cards")
        return driver

    def test_toggles_are_sent_shown_and_followed_by_a_second_page(self):
        first = self.open()
        second = self.open()
        self.assertEqual(report(first, "COM1"), "nothing sent yet")
        self.assertEqual(lit(first, "COM1", 8), [False] * 8)
        until(first, lambda d: d.find_element(By.ID, "link").text == "live", "the stream")
        until(second, lambda d: d.find_element(By.ID, "link").text == "live", "the stream")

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

        # The keyboard, on the second page: Tab reaches Q1, then Q2; Space toggles it.
        second.execute_script("document.activeElement.blur()")  # from the top of the page
        for _ in range(40):
            if second.switch_to.active_element.get_attribute("id") == "port-COM1-q1":
                break
            second.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(second.switch_to.active_element.get_attribute("id"), "port-COM1-q1")
        second.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(second.switch_to.active_element.get_attribute("id"), "port-COM1-q2")
        second.switch_to.active_element.send_keys(Keys.SPACE)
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

    def test_reads_on_a_phone_and_in_both_colour_schemes(self):
        phone = self.open(width=360, height=740)
        overflow = phone.execute_script(
            "return document.documentElement.scrollWidth - window.innerWidth")
        self.assertLessEqual(overflow, 0)
        size = lamp(phone, "COM1", 1).size
        self.assertGreaterEqual(min(size["width"], size["height"]), 40)  # a finger's target

        def background():
            rgb = phone.execute_script(
                "return getComputedStyle(document.body).backgroundColor")
            return [int(x) for x in rgb[rgb.index("(") + 1:rgb.index(")")].split(",")[:3]]

        for scheme, dark in (("dark", True), ("light", False)):
            phone.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            self.assertEqual(sum(background()) < 3 * 128, dark, scheme)

    def test_state_survives_a_restart_and_is_shown_as_last_sent(self):
        state = os.path.join(self.folder, "state.json")
        status, _ = self.server.request("PUT", "/api/ports/COM1", {"word": 0x81})
        self.assertEqual(status, 200)
        self.assertEqual(self.server.stop(), 0)
        self.server.__exit__()
        self.server = Server([ARGS.kavril_sim], ["--port", "COM1", "--state", state])
        self.url = "http://127.0.0.1:%d/" % self.server.port
        page = self.open()
        self.assertEqual(report(page, "COM1"), "zarn: data transmitted 81")
        self.assertEqual(lit(page, "COM1", 8), [True] + [False] * 6 + [True])
        self.assertNotIn("COM1 81", self.server.log())  # shown, not sent again


class Token(unittest.TestCase):
    def test_page_asks_for_the_token_once(self):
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
                field.send_keys("not-the-token-at-all")
                field.send_keys(Keys.ENTER)
                until(driver, lambda d: d.find_element(By.ID, "token").is_displayed(),
                      "asked again after a wrong token")
                self.assertFalse(driver.find_elements(By.ID, "port-COM1-q1"))

                driver.find_element(By.ID, "token").send_keys(TOKEN + Keys.ENTER)
                until(driver, lambda d: d.find_elements(By.ID, "port-COM1-q1"), "the cards")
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


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavril-sim", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest)
