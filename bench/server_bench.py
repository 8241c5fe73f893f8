#!/usr/bin/python3
"""The server's figures, one row each: figure<TAB>value<TAB>goal.

- changes per second through PUT on loopback (16 keep-alive clients, without and with the
  state file) against the same setcom calls made directly in one process, and their ratio;
- the time from a change on one page to its display on a second page, in two headless
  Chromium browsers (median and slowest of 20 changes).

usage: bench/server_bench.py BIN   (BIN: the host build's bin folder, with kavril-sim and
                                    server_bench)
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "tests", "server"))
from serve_process import Server  # noqa: E402

CLIENTS = 16
EACH = 2000
DIRECT_CALLS = 300000
PAGE_CHANGES = 20


def row(figure, value, goal="-"):
    print("%s\t%s\t%s" % (figure, value, goal), flush=True)


def put_rate(bin_dir, work, with_state):
    args = ["--port", "COM1"]
    if with_state:
        args += ["--state", os.path.join(work, "state.json")]
    with Server([os.path.join(bin_dir, "kavril-sim")], args) as server:
        done = subprocess.run([os.path.join(bin_dir, "server_bench"), "put", "127.0.0.1",
                               str(server.port), "COM1", str(CLIENTS), str(EACH)],
                              capture_output=True, text=True, timeout=600)
        server.stop()
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return float(done.stdout)


def browser(work):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=work)):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


# On the second page: when each text was shown in COM1's report.
WATCH = """
window.shown = [];
const report = document.getElementById("port-COM1-report");
new MutationObserver(() => window.shown.push([report.textContent, Date.now()]))
    .observe(report, {childList: true, characterData: true, subtree: true});
"""


def page_to_page(bin_dir, work):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    with Server([os.path.join(bin_dir, "kavril-sim")], ["--port", "COM1"]) as server:
        url = "http://127.0.0.1:%d/" % server.port
        pages = [browser(work), browser(work)]
        try:
            for page in pages:
                page.get(url)
                WebDriverWait(page, 60).until(
                    lambda d: d.find_element(By.ID, "link").text == "live")
            sender, watcher = pages
            watcher.execute_script(WATCH)
            delays = []
            for i in range(PAGE_CHANGES):
                want = "zarn: data transmitted %02X" % ((i + 1) % 2)
                clicked = sender.execute_script(
                    "const t = Date.now();"
                    "document.querySelector(\"label[for='port-COM1-q1']\").click();"
                    "return t;")
                shown = WebDriverWait(watcher, 60).until(lambda d: d.execute_script(
                    "const s = window.shown.filter(e => e[0] === arguments[0] && e[1] >= "
                    "arguments[1]); return s.length ? s[0][1] : null;", want, clicked))
                delays.append(shown - clicked)
                WebDriverWait(sender, 60).until(lambda d: d.find_element(
                    By.ID, "port-COM1-report").text == want)
        finally:
            for page in pages:
                page.quit()
        server.stop()
    return statistics.median(delays), max(delays)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bin_dir = sys.argv[1]
    work = tempfile.mkdtemp(prefix="server-bench-")
    try:
        direct = float(subprocess.run([os.path.join(bin_dir, "server_bench"), "direct",
                                       str(DIRECT_CALLS)], capture_output=True, text=True,
                                      check=True, timeout=600).stdout)
        plain = put_rate(bin_dir, work, False)
        kept = put_rate(bin_dir, work, True)
        row("setcom calls per second, direct in one process", "%.0f" % direct)
        row("changes per second through PUT, %d clients" % CLIENTS, "%.0f" % plain, ">= 1000")
        row("changes per second through PUT, with --state", "%.0f" % kept, ">= 1000")
        row("ratio PUT / direct setcom", "%.4f" % (plain / direct))
        row("ratio PUT with --state / direct setcom", "%.4f" % (kept / direct))
        median, slowest = page_to_page(bin_dir, work)
        row("change on one page to display on another, median (ms)", "%.0f" % median, "<= 250")
        row("change on one page to display on another, slowest of %d (ms)" % PAGE_CHANGES,
            "%.0f" % slowest, "<= 1000")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
