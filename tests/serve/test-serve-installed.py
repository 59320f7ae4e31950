#!/usr/bin/env python3
"""kelo-serve as installed: into a folder of its own, run with nothing set
in its environment, it finds libkelostream.so.1 and the plugin installed
beside it, and serves.

Runs under "kelo-sim run --config serve.conf", whose private system bus is
the one thing passed on. Arguments: MESON BUILD_DIR."""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

WAIT = 30


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def main():
    meson, build = sys.argv[1:]
    root = tempfile.mkdtemp(prefix="kelo-serve-installed-")
    try:
        subprocess.run([meson, "install", "-C", build, "--no-rebuild", "--quiet",
                        "--tags", "runtime", "--destdir", root], check=True, timeout=WAIT,
                       stdout=subprocess.DEVNULL)
        found = [os.path.join(d, "kelo-serve") for d, _, files in os.walk(root)
                 if "kelo-serve" in files and d.endswith("/bin")]
        if len(found) != 1:
            fail("the installation holds %d kelo-serve programs" % len(found))
        exe = found[0]
        # HOME for GStreamer's registry alone; the bus of kelo-sim run stands
        # for the device's system bus.
        env = {"HOME": root, "DBUS_SYSTEM_BUS_ADDRESS": os.environ["DBUS_SYSTEM_BUS_ADDRESS"]}
        version = subprocess.run([exe, "--version"], env={}, capture_output=True, text=True,
                                 timeout=WAIT)
        if version.returncode != 0 or not version.stdout.startswith("kelo-serve "):
            fail("--version: status %d, %r %r" % (version.returncode, version.stdout,
                                                  version.stderr))
        serve = subprocess.Popen([exe, "--rtsp-port", "0", "--http-port", "0"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([serve.stdout], [], [], WAIT)
            line = serve.stdout.readline() if ready else ""
            if not line.startswith("kelo-serve: 5 channels"):
                serve.kill()
                fail("the installed kelo-serve did not start: %r %r"
                     % (line, serve.communicate(timeout=WAIT)[1]))
        finally:
            serve.terminate()
            serve.wait(WAIT)
        print("installed at %s: %s; %s" % (exe, version.stdout.strip(), line.strip()))
    finally:
        shutil.rmtree(root, ignore_errors=True)


main()
