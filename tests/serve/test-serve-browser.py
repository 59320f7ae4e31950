#!/usr/bin/env python3
"""The live-view page in a real browser: headless Chromium, driven over
WebDriver (chromedriver), against kelo-serve on kelo-sim.

Runs under "kelo-sim run --config serve.conf": checks the page's channel
list against /api/channels and the device description, and that the live
picture is the service's moving test pattern (luma (x + y + s) mod 256)
and moves. Arguments: KELO_SERVE CHROMIUM CHROMEDRIVER."""

import fcntl
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
WAIT = 30  # seconds for any one thing to come up


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def loopback_up():
    """A private network namespace starts with its loopback down."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | IFF_UP))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, timeout=WAIT):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as reply:
        return json.loads(reply.read() or b"null")


def start_serve(exe):
    proc = subprocess.Popen([exe, "--rtsp-port", "0", "--http-port", "0"],
                            stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            fail("kelo-serve ended before it listened (status %s)" % proc.wait())
        if line.startswith("kelo-serve: http://"):
            return proc, line.split("http://", 1)[1].strip().rstrip("/")
    fail("kelo-serve did not listen within %d s" % WAIT)


class Browser:
    def __init__(self, chromium, chromedriver, extra_args=()):
        self.profile = tempfile.mkdtemp(prefix="kelo-serve-chromium-")
        port = free_port()
        self.base = "http://127.0.0.1:%d" % port
        self.driver = subprocess.Popen([chromedriver, "--port=%d" % port],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                if http("GET", self.base + "/status", timeout=2)["value"]["ready"]:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                fail("chromedriver did not come up within %d s" % WAIT)
            time.sleep(0.1)
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + self.profile] + list(extra_args)
        # Chromium refuses to start its sandbox as root, and nowhere else
        # may it go without one.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": chromium, "args": args}}}}
        self.session = self.base + "/session/" + http("POST", self.base + "/session", caps)["value"]["sessionId"]

    def go(self, url):
        http("POST", self.session + "/url", {"url": url})

    def run(self, script, *args):
        return http("POST", self.session + "/execute/sync", {"script": script, "args": list(args)})["value"]

    def close(self):
        try:
            http("DELETE", self.session, timeout=10)
        except OSError:
            pass
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
            self.driver.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


def wait_for(browser, script, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = browser.run(script)
        if value:
            return value
        time.sleep(0.2)
    fail("%s within %d s" % (what, WAIT))


# The picture as the page shows it, drawn into a canvas and compared with
# the service's pattern for every phase s: luma (x + y + s) mod 256 and
# chroma Cb = (x - x mod 2 + y / 2 + 64 + s) mod 256, Cr = Cb + 1, turned
# into RGB as a JPEG decoder does. Returns the phase that fits best and the
# share of grid pixels it fits (JPEG blurs the ramp's wrap-around).
PHASE = """
const img = document.getElementById("live");
if (!img.complete || !img.naturalWidth) return null;
const c = document.createElement("canvas");
c.width = img.naturalWidth; c.height = img.naturalHeight;
const g = c.getContext("2d");
g.drawImage(img, 0, 0);
const d = g.getImageData(0, 0, c.width, c.height).data;
const clip = v => Math.min(255, Math.max(0, v));
const points = [];
for (let y = 4; y < c.height - 4; y += 9)
  for (let x = 12; x < c.width - 4; x += 13)
    points.push([x, y, 4 * (y * c.width + x)]);
let best = 0, bestFit = -1;
for (let s = 0; s < 256; s++) {
  let fit = 0;
  for (const [x, y, i] of points) {
    const luma = (x + y + s) % 256;
    const cb = (x - (x % 2) + (y >> 1) + 64 + s) % 256 - 128;
    const cr = (cb + 129) % 256 - 128;
    const r = clip(luma + 1.402 * cr);
    const gr = clip(luma - 0.344136 * cb - 0.714136 * cr);
    const b = clip(luma + 1.772 * cb);
    if (Math.abs(d[i] - r) <= 24 && Math.abs(d[i + 1] - gr) <= 24 && Math.abs(d[i + 2] - b) <= 24)
      fit++;
  }
  if (fit > bestFit) { bestFit = fit; best = s; }
}
return {phase: best, share: bestFit / points.length, width: c.width, height: c.height};
"""


def main():
    if len(sys.argv) != 4:
        fail("usage: test-serve-browser.py KELO_SERVE CHROMIUM CHROMEDRIVER")
    serve_exe, chromium, chromedriver = sys.argv[1:]
    loopback_up()
    serve, host = start_serve(serve_exe)
    browser = None
    try:
        api = http("GET", "http://%s/api/channels" % host)["channels"]
        names = [c["name"] for c in api]
        # What serve.conf describes: two plain channels, a view and the
        # inputs, with their crop rectangles.
        if names[:3] != ["0", "1", "view0"] or "input1" not in names:
            fail("/api/channels lists %s" % names)
        crops = {c["name"]: c["crop"] for c in api}
        if crops["view0"] != {"x": 0, "y": 0, "width": 320, "height": 180}:
            fail("view0's crop is %s" % crops["view0"])

        browser = Browser(chromium, chromedriver)
        browser.go("http://%s/?channel=0" % host)
        rows = wait_for(browser, """
            const rows = [...document.querySelectorAll("#channels tbody tr")];
            return rows.length ? rows.map(r => [r.dataset.channel,
                r.querySelector(".crop").textContent,
                r.querySelector(".resolutions").textContent]) : null;""",
                        "the page listed no channels")
        if [r[0] for r in rows] != names:
            fail("the page lists %s, /api/channels %s" % ([r[0] for r in rows], names))
        # On the loopback without users, the page says that nobody signs in.
        wait_for(browser, 'const p = document.getElementById("open"); return p && !p.hidden;',
                 "the page did not say that nobody signs in")
        page = {r[0]: r for r in rows}
        if page["view0"][1] != "0, 0, 320 \u00d7 180":
            fail("the page shows view0's crop as %r" % page["view0"][1])
        if "640\u00d7360" not in page["0"][2]:
            fail("the page shows channel 0's resolutions as %r" % page["0"][2])

        first = wait_for(browser, PHASE, "the live picture did not load")
        if (first["width"], first["height"]) != (640, 360):
            fail("the live picture is %dx%d, not 640x360" % (first["width"], first["height"]))
        if first["share"] < 0.6:
            fail("the live picture is not the test pattern (%.0f %% of the pixels fit)"
                 % (100 * first["share"]))
        shown = wait_for(browser, """
            const r = document.getElementById("resolution").textContent;
            const f = parseFloat(document.getElementById("fps").textContent);
            return r === "640\u00d7360" && f > 0 ? [r, f] : null;""",
                         "the page showed no resolution and frame rate")
        # Later frames: the pattern moves one step per frame.
        deadline = time.monotonic() + WAIT
        while True:
            time.sleep(0.3)
            later = browser.run(PHASE)
            if later and later["share"] >= 0.6 and later["phase"] != first["phase"]:
                break
            if time.monotonic() > deadline:
                fail("the live picture did not change within %d s (phase %d)" % (WAIT, first["phase"]))
        print("page lists %s; picture %dx%d at %.1f fps, phase %d then %d, %.0f %% of pixels fit"
              % (names, first["width"], first["height"], shown[1], first["phase"], later["phase"],
                 100 * first["share"]))
    finally:
        if browser:
            browser.close()
        serve.terminate()
        try:
            status = serve.wait(10)
        except subprocess.TimeoutExpired:
            serve.kill()
            fail("kelo-serve did not end within 10 s of SIGTERM")
    if status != 0:
        fail("kelo-serve ended with status %d" % status)


if __name__ == "__main__":
    main()
