"""The Debian packages, made by debian/rules from a built tree (KAVRIL_BUILT), checked by
lintian and by their contents, then unpacked with dpkg -x and run from there.

Needs KAVRIL_BUILD and KAVRIL_SOURCE; runs of the native tool go through tools/private-dev. A
board build sets KAVRIL_DEB_ARCH (arm64, armhf) and KAVRIL_EMULATOR, the qemu-user command its
programs run under: its packages are cross-built (dpkg-buildpackage -a) from its tree.
"""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["KAVRIL_BUILD"]
SOURCE = os.environ["KAVRIL_SOURCE"]
PRIVATE_DEV = os.path.join(SOURCE, "tools", "private-dev")
VERSION = "1.0.0.0-1"
ARCH = os.environ.get("KAVRIL_DEB_ARCH") or subprocess.run(
    ["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
MULTIARCH = subprocess.run(["dpkg-architecture", "-a", ARCH, "-qDEB_HOST_MULTIARCH"],
                           capture_output=True, text=True).stdout.strip()
EMULATOR = os.environ.get("KAVRIL_EMULATOR", "").split()
LIB = "./usr/lib/%s/" % MULTIARCH

# What each package holds (folders left out).
CONTENTS = {
    "kavril": {
        "./usr/bin/kavril", "./usr/bin/kavril-sim",
        "./usr/share/man/man1/kavril.1.gz", "./usr/share/man/man1/kavril-sim.1.gz",
        "./usr/share/man/man1/kavril-serve.1.gz", "./usr/share/man/man5/kavril.toml.5.gz",
        "./usr/share/bash-completion/completions/kavril",
        "./usr/share/zsh/vendor-completions/_kavril",
        "./lib/systemd/system/kavril-serve.service",
        "./usr/share/doc/kavril/examples/kavril.toml",
        "./usr/share/doc/kavril/examples/60-kavril.rules",
        "./usr/share/doc/kavril/copyright", "./usr/share/doc/kavril/changelog.Debian.gz",
    },
    "libkavril1": {
        LIB + "libkavril.so.1.0.0", LIB + "libkavril.so.1",
        "./usr/share/doc/libkavril1/copyright", "./usr/share/doc/libkavril1/changelog.Debian.gz",
    },
    "libkavril-dev": {
        LIB + "libkavril.so", LIB + "pkgconfig/kavril.pc",
        "./usr/include/kavril/KAVRIL.h", "./usr/include/kavril/kavril_failure.h",
        "./usr/include/kavril/kavril_port.h",
        "./usr/share/doc/libkavril-dev/copyright",
        "./usr/share/doc/libkavril-dev/changelog.Debian.gz",
    },
}

# The lintian warnings the README explains (section "Install on Linux").
EXPLAINED = {"initial-upload-closes-no-bugs"}


class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="kavril-deb-")
        run = subprocess.run([os.path.join(SOURCE, "tools", "build-debs.sh"), BUILD, cls.root,
                              ARCH], capture_output=True, text=True, timeout=280)
        if run.returncode != 0:
            raise AssertionError(run.stdout + run.stderr)
        cls.debs = {name: os.path.join(cls.root, "%s_%s_%s.deb" % (name, VERSION, ARCH))
                    for name in CONTENTS}
        cls.unpacked = os.path.join(cls.root, "unpacked")
        for deb in cls.debs.values():
            subprocess.run(["dpkg", "-x", deb, cls.unpacked], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def field(self, package, name):
        return subprocess.run(["dpkg-deb", "-f", self.debs[package], name], capture_output=True,
                              text=True, check=True).stdout.strip()

    def test_exactly_the_three_packages_are_made(self):
        made = sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.root, "*.deb")))
        self.assertEqual(made, sorted(os.path.basename(p) for p in self.debs.values()))

    def test_lintian_has_no_errors_and_no_unexplained_warnings(self):
        run = subprocess.run(["lintian", "--tag-display-limit", "0"] + list(self.debs.values()),
                             capture_output=True, text=True, timeout=240)
        tags = re.findall(r"^([EW]): \S+: (\S+)", run.stdout, re.M)
        self.assertEqual([t for t in tags if t[0] == "E"], [], run.stdout)
        self.assertEqual({t[1] for t in tags} - EXPLAINED, set(), run.stdout)

    def test_each_package_holds_its_files(self):
        for package, expected in CONTENTS.items():
            listing = subprocess.run(["dpkg-deb", "-c", self.debs[package]], capture_output=True,
                                     text=True, check=True).stdout.splitlines()
            files = {line.split()[5] for line in listing if not line.startswith("d")}
            self.assertEqual(files, expected, package)

    def test_depends_on_what_the_binaries_link(self):
        tool = self.field("kavril", "Depends")
        for library in ["libc6", "libstdc++6", "libssl3", "libtomlplusplus3"]:
            self.assertIn(library + " ", tool)
        self.assertNotIn("libkavril1", tool, "kavril links the library statically")
        # The unit's ExecReload= is /bin/kill, which a minimal Debian lacks.
        self.assertIn("procps", [d.strip() for d in tool.split(",")])
        self.assertIn("libc6", self.field("libkavril1", "Depends"))
        self.assertEqual(self.field("libkavril-dev", "Depends"), "libkavril1 (= %s)" % VERSION)
        self.assertEqual(self.field("libkavril1", "Multi-Arch"), "same")

    def test_the_library_package_has_its_shlibs_and_ldconfig_trigger(self):
        control = os.path.join(self.root, "control")
        subprocess.run(["dpkg-deb", "-e", self.debs["libkavril1"], control], check=True)
        with open(os.path.join(control, "shlibs")) as shlibs:
            self.assertEqual(shlibs.read().strip(), "libkavril 1 libkavril1 (>= 1.0.0.0)")
        with open(os.path.join(control, "triggers")) as triggers:
            self.assertIn("activate-noawait ldconfig", triggers.read())

    def test_the_service_is_neither_enabled_nor_started(self):
        control = os.path.join(self.root, "kavril-control")
        subprocess.run(["dpkg-deb", "-e", self.debs["kavril"], control], check=True)
        scripts = ""
        for name in ("postinst", "prerm", "postrm"):
            if os.path.exists(os.path.join(control, name)):
                with open(os.path.join(control, name)) as script:
                    scripts += script.read()
        self.assertNotRegex(scripts, r"deb-systemd-invoke (start|restart)")
        # Only a unit someone enabled before is enabled again on an upgrade.
        code = [line.strip() for line in scripts.splitlines()
                if line.strip() and not line.strip().startswith("#")]
        for i, line in enumerate(code):
            if "deb-systemd-helper enable" in line:
                self.assertIn("was-enabled", code[i - 1])
        # The package owns /etc/kavril, empty, for the config and the token it names.
        etc = [(path, dirs, files) for path, dirs, files in
               os.walk(os.path.join(self.unpacked, "etc"))]
        self.assertEqual([(os.path.relpath(path, self.unpacked), dirs, files)
                          for path, dirs, files in etc],
                         [("etc", ["kavril"], []), ("etc/kavril", [], [])])

    def test_the_unpacked_tool_runs_and_finds_kavril_sim_beside_it(self):
        tool = os.path.join(self.unpacked, "usr", "bin", "kavril")
        version = subprocess.run([PRIVATE_DEV, "--"] + EMULATOR + [tool, "--version"],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual((version.returncode, version.stdout), (0, "kavril 1.0.0.0\n"))
        # Under qemu-user the exec of kavril-sim would reach the host's kernel, which runs no
        # board program: there kavril-sim is started itself.
        command = [tool, "--simulate", "0xA5"]
        if EMULATOR:
            command = EMULATOR + [os.path.join(self.unpacked, "usr", "bin", "kavril-sim"), "0xA5"]
        sent = subprocess.run([PRIVATE_DEV, "--"] + command, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertEqual(sent.stdout, "zarn: data transmitted A5\n"
                                      "COM1  Q8  Q7  Q6  Q5  Q4  Q3  Q2  Q1\n"
                                      "      (*) ( ) (*) ( ) ( ) (*) ( ) (*)\n")

    def test_the_packages_are_of_their_architecture(self):
        machine = {"amd64": "X86-64", "arm64": "AArch64", "armhf": "ARM", "i386": "80386"}[ARCH]
        for package in CONTENTS:
            self.assertEqual(self.field(package, "Architecture"), ARCH, package)
        for program in ["usr/bin/kavril", "usr/bin/kavril-sim", LIB + "libkavril.so.1.0.0"]:
            header = subprocess.run(["readelf", "-h", os.path.join(self.unpacked, program)],
                                    capture_output=True, text=True, check=True).stdout
            self.assertRegex(header, r"Machine:\s+(Advanced Micro Devices )?%s\n" % machine,
                             program)

    def test_the_unpacked_library_has_its_soname(self):
        library = os.path.join(self.unpacked, LIB, "libkavril.so.1.0.0")
        dynamic = subprocess.run(["readelf", "-d", library], capture_output=True, text=True,
                                 check=True).stdout
        self.assertIn("Library soname: [libkavril.so.1]", dynamic)


if __name__ == "__main__":
    unittest.main()
