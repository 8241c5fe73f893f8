"""cmake --install into a DESTDIR tree under /usr, and what a Linux user gets from it.

Needs KAVRIL_BUILD (a built host tree) and KAVRIL_SOURCE. Every run of the native tool or
library goes through tools/private-dev.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["KAVRIL_BUILD"]
SOURCE = os.environ["KAVRIL_SOURCE"]
PRIVATE_DEV = os.path.join(SOURCE, "tools", "private-dev")
MULTIARCH = subprocess.run(["gcc", "-print-multiarch"], capture_output=True,
                           text=True).stdout.strip() or "x86_64-linux-gnu"
LIBDIR = "usr/lib/" + MULTIARCH

EXPECTED = [
    "usr/bin/kavril",
    "usr/bin/kavril-sim",
    LIBDIR + "/libkavril.so.1.0.0",
    LIBDIR + "/libkavril.so.1",
    LIBDIR + "/libkavril.so",
    LIBDIR + "/pkgconfig/kavril.pc",
    "usr/include/kavril/KAVRIL.h",
    "usr/include/kavril/kavril_failure.h",
    "usr/include/kavril/kavril_port.h",
    "usr/share/man/man1/kavril.1.gz",
    "usr/share/man/man1/kavril-sim.1.gz",
    "usr/share/man/man1/kavril-serve.1.gz",
    "usr/share/man/man5/kavril.toml.5.gz",
    "usr/share/bash-completion/completions/kavril",
    "usr/share/zsh/vendor-completions/_kavril",
    "lib/systemd/system/kavril-serve.service",
    "usr/share/doc/kavril/examples/kavril.toml",
    "usr/share/doc/kavril/examples/60-kavril.rules",
]

# A client of the installed library, built only from what pkg-config says.
CLIENT = r"""
#include <stdio.h>
#include "KAVRIL.h"
#include "kavril_failure.h"
int main(int argc, char** argv) {
    uint32_t word = 0xA5;
    puts(setcom(argc > 1 ? argv[1] : "", &word, 8));
    puts(kavril_reason_text(kavril_failure()));
    return 0;
}
"""


def install(destdir, prefix="/usr"):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                   env=dict(os.environ, DESTDIR=destdir), check=True,
                   stdout=subprocess.DEVNULL)


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="kavril-install-")
        install(cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def test_every_file_is_in_place_and_nothing_in_etc(self):
        for relative in EXPECTED:
            self.assertTrue(os.path.lexists(self.path(relative)), relative)
        # Only the Debian package owns /etc/kavril; cmake --install leaves /etc alone.
        self.assertFalse(os.path.exists(self.path("etc")), "installing enables nothing")
        self.assertEqual(os.readlink(self.path(LIBDIR + "/libkavril.so")), "libkavril.so.1")
        self.assertEqual(os.readlink(self.path(LIBDIR + "/libkavril.so.1")), "libkavril.so.1.0.0")
        self.assertEqual(os.readlink(self.path("usr/share/man/man1/kavril-sim.1.gz")), "kavril.1.gz")

    def test_the_library_has_its_soname_and_only_its_entries(self):
        library = self.path(LIBDIR + "/libkavril.so.1.0.0")
        dynamic = subprocess.run(["readelf", "-d", library], capture_output=True, text=True,
                                 check=True).stdout
        self.assertRegex(dynamic, r"\(SONAME\)\s+Library soname: \[libkavril\.so\.1\]")
        symbols = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True,
                                 text=True, check=True).stdout
        exported = sorted(line.split()[-1] for line in symbols.splitlines()
                          if re.search(r" T ", line))
        self.assertEqual(exported, ["kavril_check", "kavril_close", "kavril_examine",
                                    "kavril_failure", "kavril_failure_errno",
                                    "kavril_open", "kavril_open_bitbang", "kavril_reason_hint",
                                    "kavril_reason_text", "kavril_send", "setcom"])

    def test_a_c_client_builds_with_pkg_config_and_runs(self):
        env = dict(os.environ, PKG_CONFIG_PATH=self.path(LIBDIR + "/pkgconfig"),
                   PKG_CONFIG_LIBDIR="")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "kavril"], env=env,
                               capture_output=True, text=True, check=True).stdout.split()
        # Relative to the .pc file, so that it holds inside this DESTDIR tree.
        folders = [flag[:2] + os.path.normpath(flag[2:]) for flag in flags if flag[:2] in ("-I", "-L")]
        self.assertEqual(folders, ["-I" + self.path("usr/include/kavril"), "-L" + self.path(LIBDIR)])
        self.assertEqual(subprocess.run(["pkg-config", "--modversion", "kavril"], env=env,
                                        capture_output=True, text=True).stdout.strip(),
                         "1.0.0.0")
        source = self.path("client.c")
        program = self.path("client")
        with open(source, "w") as out:
            out.write(CLIENT)
        subprocess.run(["cc", "-Wall", "-Werror", source, "-o", program] + flags, check=True)
        run = subprocess.run([PRIVATE_DEV, "--", "env",
                              "LD_LIBRARY_PATH=" + self.path(LIBDIR), program,
                              "/nonexistent/ttyUSB7"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.stdout, "zarn: /nonexistent/ttyUSB7 not available.\n"
                                     "no such serial device\n", run.stderr)
        linked = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout
        self.assertIn("Shared library: [libkavril.so.1]", linked)

    def test_the_installed_tool_finds_kavril_sim_beside_it(self):
        run = subprocess.run([PRIVATE_DEV, "--", self.path("usr/bin/kavril"), "--simulate",
                              "0xA5"], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.startswith("zarn: data transmitted A5\nCOM1  Q8"), run.stdout)

    def test_the_unit_names_the_installed_tool(self):
        with open(self.path("lib/systemd/system/kavril-serve.service")) as unit:
            text = unit.read()
        self.assertIn("\nExecStart=/usr/bin/kavril serve ", text)
        self.assertNotIn("@KAVRIL", text)

    def test_another_prefix_keeps_its_own_paths(self):
        root = tempfile.mkdtemp(prefix="kavril-local-")
        try:
            install(root, "/usr/local")
            with open(os.path.join(root, "usr/local/lib/systemd/system/kavril-serve.service")) as u:
                self.assertIn("\nExecStart=/usr/local/bin/kavril serve ", u.read())
            self.assertTrue(os.path.exists(os.path.join(
                root, "usr/local/share/zsh/site-functions/_kavril")))
        finally:
            shutil.rmtree(root)


class ManPages(unittest.TestCase):
    PAGES = ["kavril.1", "kavril-serve.1", "kavril.toml.5"]

    def page(self, name):
        return os.path.join(SOURCE, "docs", "man", name)

    def test_mandoc_finds_nothing_to_say(self):
        for name in self.PAGES:
            run = subprocess.run(["mandoc", "-T", "lint", self.page(name)], capture_output=True,
                                 text=True)
            self.assertEqual(run.stdout + run.stderr, "", name)

    def test_groff_warns_of_nothing(self):
        for name in self.PAGES:
            run = subprocess.run(["groff", "-ww", "-z", "-man", self.page(name)],
                                 capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stderr), (0, ""), name)

    def test_man_renders_each_page(self):
        for name in self.PAGES:
            run = subprocess.run(["man", "-l", self.page(name)], capture_output=True, text=True,
                                 env=dict(os.environ, MANWIDTH="80", MAN_KEEP_STDERR="1"))
            self.assertEqual((run.returncode, run.stderr), (0, ""), name)
            self.assertIn("SEE ALSO", run.stdout, name)

    def test_the_example_config_in_the_page_is_a_good_one(self):
        with open(self.page("kavril.toml.5")) as page:
            text = page.read()
        example = text.split(".SH EXAMPLE\n.nf\n", 1)[1].split("\n.fi\n", 1)[0]
        with open(os.path.join(SOURCE, "packaging/linux/kavril.toml")) as shipped:
            examples = [example.replace("\\-", "-"), shipped.read()]
        for ours in examples:
            with tempfile.NamedTemporaryFile("w", suffix=".toml") as config:
                config.write(ours)
                config.flush()
                run = subprocess.run([os.path.join(BUILD, "bin", "kavril-sim"), "config", "check",
                                      "--config", config.name], capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("port relays  ", run.stdout)


def exposure(unit):
    """systemd-analyze security's overall exposure of the unit file, 0.0 (best) to 10.0."""
    run = subprocess.run(["systemd-analyze", "security", "--offline=true", unit],
                         capture_output=True, text=True)
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", run.stdout)
    if found is None:
        raise AssertionError("no exposure in:\n" + run.stdout + run.stderr)
    return float(found.group(1))


class Service(unittest.TestCase):
    """kavril-serve.service as installed (a prefix of its own, so that its ExecStart and man
    pages exist where the unit says)."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="kavril-unit-")
        cls.prefix = os.path.join(cls.root, "usr")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True,
                       stdout=subprocess.DEVNULL)
        cls.unit = os.path.join(cls.prefix, "lib/systemd/system/kavril-serve.service")
        with open(cls.unit) as unit:
            cls.settings = [line.strip() for line in unit if re.match(r"^[A-Z]\w+=", line)]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_systemd_analyze_verify_is_clean(self):
        run = subprocess.run(["systemd-analyze", "verify", self.unit], capture_output=True,
                             text=True, cwd=self.root,
                             env=dict(os.environ, MANPATH=os.path.join(self.prefix, "share/man")))
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))

    def test_exposure_is_at_most_2_5(self):
        self.assertLessEqual(exposure(self.unit), 2.5)

    def test_runs_sandboxed_as_a_user_of_its_own(self):
        for setting in ["Type=notify", "DynamicUser=yes", "Group=dialout",
                        "StateDirectory=kavril", "ConfigurationDirectory=kavril",
                        "RuntimeDirectory=kavril", "RuntimeDirectoryMode=0750",
                        "LoadCredential=token:/etc/kavril/token",
                        "DevicePolicy=closed", "DeviceAllow=char-ttyUSB rw",
                        "DeviceAllow=char-ttyACM rw", "ProtectSystem=strict", "ProtectHome=yes",
                        "NoNewPrivileges=yes", "CapabilityBoundingSet=", "PrivateTmp=yes",
                        "ExecReload=/bin/kill -HUP $MAINPID"]:
            self.assertIn(setting, self.settings)

    def test_reads_the_config_and_takes_optional_secrets_as_credentials(self):
        start = [s for s in self.settings if s.startswith("ExecStart=")]
        self.assertEqual(len(start), 1)
        self.assertIn(" serve --config ${CONFIGURATION_DIRECTORY}/kavril.toml ", start[0])
        self.assertNotIn("KAVRIL_SERVE_ARGS", "\n".join(self.settings))
        # A missing optional file must not stop the service: each has a fallback.
        for name, path in [("mqtt-password", "/etc/kavril/mqtt-password"),
                           ("tls-key", "/etc/kavril/tls-key.pem")]:
            self.assertIn("LoadCredential=%s:%s" % (name, path), self.settings)
            self.assertIn("SetCredential=%s:\\n" % name, self.settings)

    def test_the_adapters_drivers_load_before_it(self):
        # DeviceAllow= takes a driver's major only if it is registered when the unit starts.
        for setting in ["Wants=", "After="]:
            line = [s for s in self.settings if s.startswith(setting)]
            self.assertEqual(len(line), 1, setting)
            for unit in ["modprobe@usbserial.service", "modprobe@cdc_acm.service"]:
                self.assertIn(unit, line[0].split("=", 1)[1].split())

    def test_never_allows_the_ttys_major(self):
        # It also holds tty0 to tty63 and the console.
        allowed = [s for s in self.settings if s.startswith("DeviceAllow=")]
        self.assertEqual(allowed, ["DeviceAllow=char-ttyUSB rw", "DeviceAllow=char-ttyACM rw"])
        self.assertFalse(any(re.search(r"ttyS|char-tty\b", s) for s in allowed))


class BashCompletion(unittest.TestCase):
    """The completion function as bash runs it, over kavril-sim standing in for kavril (its
    --list names COM1 to COM4 and opens nothing) and a config of our own."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="kavril-completion-")
        os.symlink(os.path.join(BUILD, "bin", "kavril-sim"), os.path.join(cls.root, "kavril"))
        os.makedirs(os.path.join(cls.root, "xdg", "kavril"))
        with open(os.path.join(cls.root, "xdg", "kavril", "kavril.toml"), "w") as config:
            config.write('[port.relays]\ndevice = "COM2"\nbits = 4\n'
                         'outputs = ["heater", "lamp", "fan"]\nactive_low = ["lamp"]\n'
                         '[port.lamps]\ndevice = "COM3"\n')
        with open(os.path.join(cls.root, "other.toml"), "w") as config:
            config.write('[port.pump]\ndevice = "COM4"\n')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def complete(self, line):
        """The words bash would offer at the end of `line`, sorted."""
        script = (
            'source "$1"; COMP_LINE=$2; COMP_POINT=${#2}\n'
            'read -ra COMP_WORDS <<<"$2"; [[ $2 == *" " ]] && COMP_WORDS+=("")\n'
            'COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n'
            '_kavril kavril "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"\n'
            'printf "%s\\n" "${COMPREPLY[@]}"\n')
        env = dict(os.environ, PATH=self.root + ":" + os.environ["PATH"],
                   XDG_CONFIG_HOME=os.path.join(self.root, "xdg"), HOME=self.root)
        run = subprocess.run(["bash", "-c", script, "bash",
                              os.path.join(SOURCE, "packaging/linux/completion/kavril.bash"),
                              line], capture_output=True, text=True, env=env, cwd=self.root,
                             timeout=60)
        self.assertEqual(run.stderr, "")
        return sorted(word for word in run.stdout.split("\n") if word)

    def test_a_port_is_a_device_from_list_or_a_config_name(self):
        self.assertEqual(self.complete("kavril -p "),
                         ["COM1", "COM2", "COM3", "COM4", "lamps", "relays"])
        self.assertEqual(self.complete("kavril 0xA5 --port re"), ["relays"])

    def test_a_config_given_on_the_line_names_the_ports(self):
        self.assertEqual(self.complete("kavril --config other.toml -p p"), ["pump"])

    def test_options_and_commands(self):
        self.assertEqual(self.complete("kavril --tr"), ["--trace"])
        self.assertEqual(self.complete("kavril -"), sorted(
            ["-p", "--port", "-n", "--bits", "--bitbang", "--config", "--list", "--simulate",
             "--trace", "--svg", "--interval", "--json", "-h", "--help", "-V", "--version"]))
        everyday = ["all-off", "off", "on", "pulse", "status", "toggle"]
        self.assertEqual(self.complete("kavril "), sorted(["config", "serve"] + everyday))
        self.assertEqual(self.complete("kavril config "), ["check"])
        self.assertEqual(self.complete("kavril 0xA5 "), [], "no command after a value")
        self.assertEqual(self.complete("kavril -p relays "), everyday)
        self.assertEqual(self.complete("kavril -n 4 --port=relays o"), ["off", "on"])

    def test_the_everyday_commands_offer_the_ports_outputs(self):
        cases = [
            ("kavril -p relays on ", ["fan", "heater", "lamp"]),
            ("kavril -p relays toggle lamp f", ["fan"]),
            ("kavril -prelays off h", ["heater"]),
            ("kavril -p relays pulse ", ["fan", "heater", "lamp"]),
            ("kavril -p relays pulse fan ", []),   # the duration
            ("kavril -p lamps on ", []),           # a port without names: Q numbers
            ("kavril -p relays all-off ", []),
        ]
        for line, offered in cases:
            self.assertEqual(self.complete(line), offered, line)

    def test_serve_offers_its_own_options(self):
        offered = self.complete("kavril serve --")
        for option in ["--listen", "--port", "--state", "--token-file", "--host", "--simulate",
                       "--config", "--socket", "--no-socket", "--version"]:
            self.assertIn(option, offered)
        self.assertNotIn("--trace", offered)
        self.assertEqual(self.complete("kavril serve --socket oth"), ["other.toml"])

    def test_files_after_config(self):
        self.assertEqual(self.complete("kavril --config oth"), ["other.toml"])


class ZshCompletion(unittest.TestCase):
    def test_zsh_reads_it_and_it_names_its_command(self):
        completion = os.path.join(SOURCE, "packaging/linux/completion/_kavril")
        run = subprocess.run(["zsh", "-n", completion], capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        with open(completion) as script:
            self.assertEqual(script.readline(), "#compdef kavril\n")


if __name__ == "__main__":
    unittest.main()
