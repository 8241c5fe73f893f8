#!/usr/bin/python3
"""Makes the release zip with cpack and checks what is in it.

usage: check_zip.py CPACK BUILD_DIR DLL

Every file the release promises must be there and nothing else, and the zipped KAVRIL.dll
must be byte for byte the DLL the tests ran.
"""

import os
import subprocess
import sys
import tempfile
import zipfile

TOP = "KAVRIL-1.0.0.0-win32/"
EXPECTED = [
    "KAVRIL.dll",
    "test_KAVRIL.exe",
    "kavril.exe",
    "KAVRIL.h",
    "KAVRIL.def",
    "libKAVRIL.dll.a",
    "README.txt",
    "examples/c/kavril_client.c",
    "examples/python/kavril.py",
    "examples/pascal/kavril_demo.pas",
    "docs/wiring.svg",
    "docs/timing.svg",
    "docs/panel.png",
]


def main():
    cpack, build, dll = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="kavril-zip-") as out:
        run = subprocess.run([cpack, "-G", "ZIP", "--config",
                              os.path.join(build, "CPackConfig.cmake"), "-B", out],
                             capture_output=True, text=True, timeout=240)
        if run.returncode != 0:
            print(run.stdout + run.stderr)
            print("FAILED: cpack exited with %d" % run.returncode)
            return 1
        path = os.path.join(out, TOP.rstrip("/") + ".zip")
        if not os.path.exists(path):
            print("FAILED: no %s among %s" % (os.path.basename(path), os.listdir(out)))
            return 1
        with zipfile.ZipFile(path) as archive:
            names = [n for n in archive.namelist() if not n.endswith("/")]
            zipped_dll = archive.read(TOP + "KAVRIL.dll") if TOP + "KAVRIL.dll" in names else None

    failures = []
    wanted = [TOP + name for name in EXPECTED]
    failures += ["missing from the zip: %s" % n for n in wanted if n not in names]
    failures += ["not meant for the zip: %s" % n for n in names if n not in wanted]
    with open(dll, "rb") as built:
        if zipped_dll is not None and zipped_dll != built.read():
            failures.append("the zipped KAVRIL.dll is not %s" % dll)
    for failure in failures:
        print("FAILED: " + failure)
    print("%d files checked, %d failures" % (len(names), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
