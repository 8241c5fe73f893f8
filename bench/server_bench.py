#!/usr/bin/python3
"""The server's figures, one row each: figure<TAB>value<TAB>goal.

- changes per second through PUT on loopback (16 keep-alive clients, without and with the
  state file) against the same setcom calls made directly in one process, and their ratio;
- the same rate and the median latency of a change with 1,000 idle keep-alive connections
  open, as ratios against none (medians of runs in pairs on one server, so that both see the
  same machine), and the server's own CPU time per change in each, which the machine's other
  work does not move;
- changes per second on 4 ports whose line changes take 1 ms each (as a USB adapter's control
  transfers do), 4 clients on one port against one client on each: the ports are driven in
  parallel;
- how long a port pulled out while idle takes to show gone on the API;
- what a change through an interlock costs: the median latency of a plain change, of a
  reversal of the group (the group off, then the word; no delay and a 20 ms delay) and of a
  refused one, in one process over a simulated board; and how late an output's max_on off
  comes after its limit (100 ms) on the board's own clock, median and latest of 20;
- the server's peak memory (VmHWM) idle, and with 1,000 connections open;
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
IDLE = 1000
IDLE_ROUNDS = 8  # pairs of short runs on one server, with and without the idle connections
IDLE_EACH = 1000
DIRECT_CALLS = 300000
PAGE_CHANGES = 20
SLOW_PORTS = 4
UNPLUGS = 5
SLOW_EACH = 40  # changes per client: 160 words of 18 ms on one port
RULES_EACH = 1000


def row(figure, value, goal="-"):
    print("%s\t%s\t%s" % (figure, value, goal), flush=True)


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for %d" % pid)


class Held:
    """`count` connections to the server, each idle after one GET, until the block ends."""

    def __init__(self, bin_dir, port, count):
        self.process = subprocess.Popen([os.path.join(bin_dir, "server_bench"), "hold",
                                         "127.0.0.1", str(port), str(count)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "open":
            raise RuntimeError("the idle connections did not open")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.process.stdout.close()


def puts(bin_dir, port, each=EACH):
    """(changes per second, median latency in microseconds) of CLIENTS x each PUTs"""
    done = subprocess.run([os.path.join(bin_dir, "server_bench"), "put", "127.0.0.1", str(port),
                           "COM1", str(CLIENTS), str(each)],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    rate, median = done.stdout.split()
    return float(rate), float(median)


def put_rate(bin_dir, work, with_state=False):
    args = ["--port", "COM1"]
    if with_state:
        args += ["--state", os.path.join(work, "state.json")]
    with Server([os.path.join(bin_dir, "kavril-sim")], args) as server:
        figures = puts(bin_dir, server.port)
        server.stop()
    return figures


def parallel_ports(bin_dir):
    """(changes per second on one port, on SLOW_PORTS ports at once), line changes of 1 ms"""
    done = subprocess.run([os.path.join(bin_dir, "server_bench"), "ports", "1", str(SLOW_PORTS),
                           str(SLOW_EACH)], capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    one, spread = done.stdout.split()
    return float(one), float(spread)


def unplugged(bin_dir):
    """(median, slowest) ms from a port pulled out while idle to the API showing it gone"""
    done = subprocess.run([os.path.join(bin_dir, "server_bench"), "unplug", str(UNPLUGS)],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    median, slowest = done.stdout.split()
    return float(median), float(slowest)


def cpu_seconds(pid):
    """The user and system time `pid` has used so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_rates(bin_dir):
    """Runs without and with IDLE idle connections on one server, in pairs whose order
    alternates so that both see the same machine: {"none": [...], "idle": [...]}, each run
    (changes per second, median latency in us, the server's CPU time per change in us)."""
    runs = {"none": [], "idle": []}
    with Server([os.path.join(bin_dir, "kavril-sim")], ["--port", "COM1"]) as server:
        pid = server.process.pid
        puts(bin_dir, server.port, IDLE_EACH)  # warm
        for pair in range(IDLE_ROUNDS):
            for kind in ("none", "idle") if pair % 2 else ("idle", "none"):
                held = Held(bin_dir, server.port, IDLE) if kind == "idle" else None
                used = cpu_seconds(pid)
                rate, median = puts(bin_dir, server.port, IDLE_EACH)
                used = cpu_seconds(pid) - used
                if held:
                    held.__exit__()
                runs[kind].append((rate, median, used / (CLIENTS * IDLE_EACH) * 1e6))
        server.stop()
    return runs


def memory(bin_dir):
    """The server's peak memory in KiB: idle, and with IDLE connections open."""
    with Server([os.path.join(bin_dir, "kavril-sim")], ["--port", "COM1"]) as server:
        idle = peak_kib(server.process.pid)
        with Held(bin_dir, server.port, IDLE):
            held = peak_kib(server.process.pid)
        server.stop()
    return idle, held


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
        plain, plain_latency = put_rate(bin_dir, work)
        kept, _ = put_rate(bin_dir, work, with_state=True)
        row("setcom calls per second, direct in one process", "%.0f" % direct)
        row("changes per second through PUT, %d clients" % CLIENTS, "%.0f" % plain, ">= 1000")
        row("changes per second through PUT, with --state", "%.0f" % kept, ">= 1000")
        row("ratio PUT / direct setcom", "%.4f" % (plain / direct))
        row("ratio PUT with --state / direct setcom", "%.4f" % (kept / direct))
        row("median latency of a PUT, %d clients (us)" % CLIENTS, "%.0f" % plain_latency)

        one, spread = parallel_ports(bin_dir)
        row("changes per second, line changes of 1 ms, %d clients on one port" % SLOW_PORTS,
            "%.1f" % one)
        row("changes per second, line changes of 1 ms, one client on each of %d ports"
            % SLOW_PORTS, "%.1f" % spread)
        row("ratio %d ports at once / one port, line changes of 1 ms" % SLOW_PORTS,
            "%.2f" % (spread / one), ">= 3")
        gone_median, gone_slowest = unplugged(bin_dir)
        row("a port pulled out while idle, shown gone on the API (median of %d, ms)" % UNPLUGS,
            "%.0f" % gone_median, "< 1000")
        row("the same, slowest (ms)", "%.0f" % gone_slowest, "< 1000")

        plain, reversal, delayed, refused, late, latest = (float(v) for v in subprocess.run(
            [os.path.join(bin_dir, "server_bench"), "rules", str(RULES_EACH)],
            capture_output=True, text=True, check=True, timeout=600).stdout.split())
        row("median latency of a plain change, one client (us)", "%.0f" % plain)
        row("median latency of a reversal through an interlock, no delay (us)", "%.0f" % reversal)
        row("median latency of a reversal, interlock_delay 20ms (us)", "%.0f" % delayed,
            ">= 20000")
        row("median latency of a change refused by an interlock (us)", "%.0f" % refused)
        row("max_on off after its limit on the board's clock, median (ms)", "%.2f" % late,
            "<= 20")
        row("max_on off after its limit on the board's clock, latest of 20 (ms)", "%.2f" % latest,
            "<= 50")

        runs = idle_rates(bin_dir)
        rate, latency, cpu = ({kind: statistics.median(run[i] for run in runs[kind])
                               for kind in runs} for i in range(3))
        row("changes per second through PUT, no idle connection (median of %d runs)"
            % IDLE_ROUNDS, "%.0f" % rate["none"])
        row("changes per second through PUT, %d idle connections open" % IDLE,
            "%.0f" % rate["idle"])
        row("median latency of a PUT, no idle connection (us)", "%.0f" % latency["none"])
        row("median latency of a PUT, %d idle connections open (us)" % IDLE,
            "%.0f" % latency["idle"])
        row("ratio changes per second, %d idle / none" % IDLE,
            "%.3f" % (rate["idle"] / rate["none"]), ">= 0.9")
        row("ratio median latency, none / %d idle" % IDLE,
            "%.3f" % (latency["none"] / latency["idle"]), ">= 0.9")
        row("server CPU time per change, no idle connection (us)", "%.1f" % cpu["none"])
        row("server CPU time per change, %d idle connections open (us)" % IDLE,
            "%.1f" % cpu["idle"])
        idle_kib, held_kib = memory(bin_dir)
        row("peak memory (VmHWM), idle server (KiB)", "%d" % idle_kib)
        row("peak memory (VmHWM), %d connections open (KiB)" % IDLE, "%d" % held_kib)
        row("memory per open connection (bytes)", "%.0f" % ((held_kib - idle_kib) * 1024.0 / IDLE))
        median, slowest = page_to_page(bin_dir, work)
        row("change on one page to display on another, median (ms)", "%.0f" % median, "<= 250")
        row("change on one page to display on another, slowest of %d (ms)" % PAGE_CHANGES,
            "%.0f" % slowest, "<= 1000")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
