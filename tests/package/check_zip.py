#!/usr/bin/python3
"""Makes the release zip with cpack and checks what is in it.

usage: check_zip.py CPACK BUILD_DIR DLL ARCH [NAME=FILE]...

Every file the release of ARCH (win32 or win64) promises must be there and nothing else,
and the zipped KAVRIL.dll must be byte for byte the DLL the tests ran, as each zipped NAME
must be its FILE (the build's own .def and import library, not the other build's).
"""

import os
import subprocess
import sys
import tempfile
import zipfile

# What both zips hold: the DLL and what a program that calls it needs.
LIBRARY = [
    "KAVRIL.dll",
    "KAVRIL.h",
    "KAVRIL.def",
    "libKAVRIL.dll.a",
    "README.txt",
    "examples/c/kavril_client.c",
    "examples/python/kavril.py",
]
EXPECTED = {
    "win32": LIBRARY + [
        "test_KAVRIL.exe",
        "kavril.exe",
        "examples/pascal/kavril_demo.pas",
        "docs/wiring.svg",
        "docs/timing.svg",
        "docs/panel.png",
    ],
    "win64": LIBRARY,
}


def main():
    cpack, build, dll, arch = sys.argv[1:5]
    same = dict(arg.split("=", 1) for arg in sys.argv[5:])
    same["KAVRIL.dll"] = dll
    top = "KAVRIL-1.0.0.0-%s/" % arch
    with tempfile.TemporaryDirectory(prefix="kavril-zip-") as out:
        run = subprocess.run([cpack, "-G", "ZIP", "--config",
                              os.path.join(build, "CPackConfig.cmake"), "-B", out],
                             capture_output=True, text=True, timeout=240)
        if run.returncode != 0:
            print(run.stdout + run.stderr)
            print("FAILED: cpack exited with %d" % run.returncode)
            return 1
        path = os.path.join(out, top.rstrip("/") + ".zip")
        if not os.path.exists(path):
            print("FAILED: no %s among %s" % (os.path.basename(path), os.listdir(out)))
            return 1
        with zipfile.ZipFile(path) as archive:
            names = [n for n in archive.namelist() if not n.endswith("/")]
            zipped = {name: archive.read(top + name) for name in same if top + name in names}

    failures = []
    wanted = [top + name for name in EXPECTED[arch]]
    failures += ["missing from the zip: %s" % n for n in wanted if n not in names]
    failures += ["not meant for the zip: %s" % n for n in names if n not in wanted]
    for name, data in zipped.items():
        with open(same[name], "rb") as built:
            if data != built.read():
                failures.append("the zipped %s is not %s" % (name, same[name]))
    for failure in failures:
        print("FAILED: " + failure)
    print("%d files checked, %d failures" % (len(names), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
