#!/usr/bin/python3
"""The Python package as a user gets it: the wheel built offline from python/ with Debian's
python3-build, installed into a fresh venv, and the package's own tests run there against the
simulated library and a kavril-sim serve; then, inside tools/private-dev, the same venv finds
the native libkavril.so.1 by its name.

usage: test_package.py --source python/ --work FOLDER --sim-library PATH --native-folder DIR
                       --kavril-sim PATH --private-dev PATH [--preload=NAME=VALUE]...
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys

PYTHON = "/usr/bin/python3"


def run(command, **options):
    print("$ " + " ".join(command), flush=True)
    subprocess.run(command, check=True, **options)


def main():
    parser = argparse.ArgumentParser()
    for name in ("source", "work", "sim-library", "native-folder", "kavril-sim", "private-dev"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--preload", action="append", default=[],
                        help="NAME=VALUE for the tests' runs (a sanitizer's runtime)")
    args = parser.parse_args()
    preload = dict(item.split("=", 1) for item in args.preload)
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    # Built from a copy, so the source tree gets no build/ or egg-info of its own.
    source = os.path.join(work, "source")
    shutil.copytree(args.source, source, ignore=shutil.ignore_patterns("__pycache__", "tests"))
    tests = os.path.join(work, "tests")
    shutil.copytree(os.path.join(args.source, "tests"), tests,
                    ignore=shutil.ignore_patterns("__pycache__"))
    dist = os.path.join(work, "dist")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    run([PYTHON, "-m", "build", "--wheel", "--no-isolation", "--outdir", dist, source], env=env)
    wheels = glob.glob(os.path.join(dist, "kavril-1.0.0.0-py3-none-any.whl"))
    if len(wheels) != 1:
        sys.exit("no wheel kavril-1.0.0.0-py3-none-any.whl in %s" % os.listdir(dist))

    venv = os.path.join(work, "venv")
    run([PYTHON, "-m", "venv", venv], env=env)
    python = os.path.join(venv, "bin", "python")
    run([python, "-m", "pip", "install", "--no-deps", wheels[0]], env=env)

    # From a folder of its own: the package comes from the venv, not from a source folder.
    elsewhere = os.path.join(work, "run")
    os.mkdir(elsewhere)
    simulated = dict(env, **preload, KAVRIL_LIBRARY=os.path.abspath(args.sim_library),
                     KAVRIL_SIM=os.path.abspath(args.kavril_sim), PYTHONDONTWRITEBYTECODE="1")
    run([python, "-m", "unittest", "discover", "-v", "-s", tests], cwd=elsewhere, env=simulated)

    native = dict(env, **preload, LD_LIBRARY_PATH=os.path.abspath(args.native_folder),
                  KAVRIL_SYSTEM_LIBRARY="1", PYTHONDONTWRITEBYTECODE="1")
    native.pop("KAVRIL_LIBRARY", None)
    run([args.private_dev, "--", python, "-m", "unittest", "discover", "-v", "-s", tests,
         "-p", "test_library.py"], cwd=elsewhere, env=native)


if __name__ == "__main__":
    main()
