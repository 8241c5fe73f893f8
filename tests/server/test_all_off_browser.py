"""The page's All off in headless Chromium against kavril-sim serve: it asks once, in place,
before it acts; Cancel sends nothing; "Switch all off" sends one request and the lamps follow.

usage: test_all_off_browser.py --kavril-sim S --work DIR [unittest args]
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
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import Server  # noqa: E402

ARGS = None
WAIT = 60  # seconds: a hang guard, never a speed goal


def browser():
    profile = tempfile.mkdtemp(prefix="chromium-", dir=ARGS.work)
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-sync",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile,
                 "--window-size=1000,640"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.profile_folder = profile
    return driver


def until(driver, condition, what):
    return WebDriverWait(driver, WAIT, poll_frequency=0.2).until(lambda d: condition(d),
                                                                 message=what)


class AllOff(unittest.TestCase):
    def setUp(self):
        self.server = Server([ARGS.kavril_sim], ["--port", "COM1", "--no-socket"])
        self.assertEqual(self.server.request("PUT", "/api/ports/COM1", {"word": 0x0F})[0], 200)
        self.driver = browser()
        self.driver.get("http://127.0.0.1:%d/" % self.server.port)
        until(self.driver, lambda d: d.find_elements(By.ID, "port-COM1-q1") and
              d.find_element(By.ID, "port-COM1-q1").is_selected(), "the lamps, Q1 lit")

    def tearDown(self):
        self.driver.quit()
        shutil.rmtree(self.driver.profile_folder, ignore_errors=True)
        self.assertEqual(self.server.stop(), 0)
        self.server.__exit__()

    def buttons(self):
        box = self.driver.find_element(By.ID, "port-COM1-all-off")
        return {b.text: b for b in box.find_elements(By.TAG_NAME, "button")}

    def word(self):
        return self.server.request("GET", "/api/ports/COM1")[1]["word"]

    def lit(self):
        return [self.driver.find_element(By.ID, "port-COM1-q%d" % q).is_selected()
                for q in range(1, 9)]

    def test_asks_once_and_cancel_sends_nothing(self):
        self.buttons()["All off"].click()
        box = self.driver.find_element(By.ID, "port-COM1-all-off")
        self.assertIn("Switch all 8 outputs of COM1 off?", box.text)
        self.assertEqual(self.driver.switch_to.active_element.text, "Switch all off")
        self.assertEqual(self.word(), 0x0F, "nothing yet")
        self.buttons()["Cancel"].click()
        self.assertEqual(list(self.buttons()), ["All off"])
        self.assertEqual(self.driver.switch_to.active_element.text, "All off")
        self.assertEqual(self.word(), 0x0F)
        self.assertEqual(self.server.request("GET", "/api/ports/COM1")[1]["changes"], 1)

    def test_the_second_click_switches_every_output_off_in_one_request(self):
        self.buttons()["All off"].click()
        self.buttons()["Switch all off"].click()
        until(self.driver, lambda d: not any(self.lit()), "every lamp dark")
        status = self.server.request("GET", "/api/ports/COM1")[1]
        self.assertEqual((status["word"], status["changes"]), (0, 2))
        self.assertIn(" COM1 00 ", self.server.log())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavril-sim", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
