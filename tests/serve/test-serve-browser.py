#!/usr/bin/env python3
"""The live-view page in a real browser: headless Chromium, driven over
WebDriver (chromedriver), against kelo-serve on kelo-sim.

Runs under "kelo-sim run --config serve.conf": in a 1280x900 window, the
picture fills the first screen, says how it is carried (WebRTC, or MJPEG
and why), is the service's moving test pattern (luma (x + y + s) mod 256)
at a size that fits, and moves; the chooser lists the channels of
/api/channels and the facts say the crop in plain words; a channel that is
not there is named with the list; at a phone's width nothing runs off the
side and every URL is whole. With SERVE_SCREENSHOTS set to a folder, the
screens are saved there. Arguments: KELO_SERVE CHROMIUM CHROMEDRIVER."""

import base64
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
                "--disable-sync", "--window-size=1280,900", "--hide-scrollbars",
                "--user-data-dir=" + self.profile] + list(extra_args)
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

    def grant_media(self, origin):
        """Headless Chromium gathers no ICE candidates in a network
        namespace unless the page may use a camera: it is allowed one."""
        http("POST", self.session + "/goog/cdp/execute",
             {"cmd": "Browser.grantPermissions",
              "params": {"origin": origin, "permissions": ["videoCapture", "audioCapture"]}})

    def size(self, width, height):
        http("POST", self.session + "/window/rect", {"width": width, "height": height})

    def screenshot(self, name):
        folder = os.environ.get("SERVE_SCREENSHOTS")
        if not folder:
            return
        png = base64.b64decode(http("GET", self.session + "/screenshot")["value"])
        with open(os.path.join(folder, name), "wb") as f:
            f.write(png)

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
if (img.hidden || !img.complete || !img.naturalWidth) return null;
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


# Where the picture is and how the page says it is carried.
SHOWN = """
const video = document.getElementById("video"), img = document.getElementById("live");
const transport = document.getElementById("transport").textContent;
const media = !video.hidden ? video : !img.hidden ? img : null;
if (!media || !(transport === "WebRTC" || transport === "MJPEG")) return null;
if (media === img && (!img.complete || !img.naturalWidth)) return null;
const r = media.getBoundingClientRect();
const why = document.getElementById("why");
const status = document.getElementById("status").getBoundingClientRect();
return {transport: transport, top: r.top, bottom: r.bottom, width: r.width, status: status.bottom,
        why: why.hidden ? "" : why.textContent, innerWidth: innerWidth, innerHeight: innerHeight};
"""

FACTS = """
const crop = document.querySelector("#about .crop");
const rtsp = [...document.querySelectorAll('#urls a[href^="rtsp:"]')].map(a => a.href);
const channels = [...document.querySelectorAll("#channel-list a")].map(a => a.dataset.channel);
return crop && channels.length ? {crop: crop.textContent, rtsp: rtsp, channels: channels,
    current: document.querySelector('#channel-list a[aria-current="page"]').dataset.channel} : null;
"""

# What runs off the side at this width: the page itself, or a URL cut short.
OVERFLOW = """
const wide = [...document.querySelectorAll("body *")].filter(
  e => e.getBoundingClientRect().right > innerWidth + 1).map(e => e.tagName + "#" + e.id + "." + e.className);
const cut = [...document.querySelectorAll("code.url")].filter(c => {
  const r = c.getBoundingClientRect();
  return c.scrollWidth > c.clientWidth + 1 || r.right > innerWidth + 1;
}).map(c => c.textContent);
return {wide: wide, cut: cut, urls: document.querySelectorAll("code.url").length};
"""


def check_first_screen(browser, host, names):
    browser.size(1280, 900)
    browser.go("http://%s/health" % host)
    browser.grant_media("http://" + host)
    browser.go("http://%s/?channel=0" % host)
    shown = wait_for(browser, SHOWN, "the page showed no picture")
    if shown["transport"] != "WebRTC":
        fail("the page fell back to MJPEG where WebRTC connects: %r" % shown["why"])
    status = wait_for(browser, """
        const t = id => document.getElementById(id).textContent;
        return parseFloat(t("fps")) > 0 && t("delay") ? [t("resolution"), t("fps"), t("delay")] : null;""",
                      "the page showed no measured frame rate for WebRTC")
    # On one machine the device's clock is the browser's: the delay is
    # measured, and small on the loopback.
    delay = status[2].split()
    if status[0] != "640\u00d7360" or delay[0] != "delay" or not 0 <= int(delay[1]) < 1000:
        fail("the status line says %s" % status)
    shown["measured"] = status
    if shown["innerWidth"] != 1280 or shown["innerHeight"] > 900:
        fail("the window is %dx%d, not 1280x900" % (shown["innerWidth"], shown["innerHeight"]))
    # The picture, and the line that says what it is, in the first screen.
    if shown["top"] > 10 or shown["status"] > shown["innerHeight"] or shown["width"] < 0.75 * 1280:
        fail("the picture is not the top of the first screen: %s" % shown)
    facts = wait_for(browser, FACTS, "the page showed no facts")
    if facts["channels"] != names or facts["current"] != "0":
        fail("the chooser lists %s (current %s), /api/channels %s"
             % (facts["channels"], facts["current"], names))
    if facts["crop"] != "640\u00a0\u00d7\u00a0360 pixels from (0,\u00a00) of input 1's 640\u00a0\u00d7\u00a0360":
        fail("the page says channel 0's crop is %r" % facts["crop"])
    # On the loopback without users, the page says that nobody signs in.
    wait_for(browser, 'const p = document.getElementById("open"); return p && !p.hidden;',
             "the page did not say that nobody signs in")
    if sorted(u.rsplit("/", 1)[1] for u in facts["rtsp"]) != ["h264", "h265", "jpeg"] \
            or not all(u.startswith("rtsp://%s:" % host.split(":")[0]) for u in facts["rtsp"]):
        fail("the RTSP links are %s" % facts["rtsp"])
    browser.screenshot("page-1280x900.png")
    browser.run('document.getElementById("facts").scrollIntoView()')
    browser.screenshot("page-1280x900-facts.png")
    return shown


def check_mjpeg(browser, host):
    browser.go("http://%s/?channel=0&via=mjpeg" % host)
    first = wait_for(browser, PHASE, "the live picture did not load")
    # 640x360 is the largest JPEG that fits the 1280x720 stage.
    if (first["width"], first["height"]) != (640, 360):
        fail("the live picture is %dx%d, not 640x360" % (first["width"], first["height"]))
    if first["share"] < 0.6:
        fail("the live picture is not the test pattern (%.0f %% of the pixels fit)"
             % (100 * first["share"]))
    status = wait_for(browser, """
        const t = id => document.getElementById(id).textContent;
        return t("transport") === "MJPEG" && parseFloat(t("fps")) > 0 ?
            [t("resolution"), parseFloat(t("fps")), t("delay")] : null;""",
                      "the page showed no frame rate for MJPEG")
    if status[0] != "640\u00d7360" or status[2] != "delay not measurable for MJPEG":
        fail("the status line says %s" % status)
    deadline = time.monotonic() + WAIT
    while True:
        time.sleep(0.3)
        later = browser.run(PHASE)
        if later and later["share"] >= 0.6 and later["phase"] != first["phase"]:
            break
        if time.monotonic() > deadline:
            fail("the live picture did not change within %d s (phase %d)" % (WAIT, first["phase"]))
    return first, later, status


def check_view_and_bogus(browser, host, names):
    browser.go("http://%s/?channel=view0&via=mjpeg" % host)
    facts = wait_for(browser, FACTS, "the page showed no facts for view0")
    if facts["crop"] != "320\u00a0\u00d7\u00a0180 pixels from (0,\u00a00) of input 1's 640\u00a0\u00d7\u00a0360":
        fail("the page says view0's crop is %r" % facts["crop"])
    browser.go("http://%s/?channel=bogus" % host)
    notice = wait_for(browser, """
        const n = document.getElementById("notice");
        return n.hidden ? null : [n.textContent, document.getElementById("live").hidden,
            document.getElementById("video").hidden];""", "the page said nothing of channel bogus")
    if "no channel \u201cbogus\u201d" not in notice[0] or not all(n in notice[0] for n in names):
        fail("for channel bogus the page says %r" % notice[0])
    if not (notice[1] and notice[2]):
        fail("the page shows a picture for channel bogus")
    browser.screenshot("page-bogus.png")


def check_phone(browser, host):
    """At a phone's width, on an origin that may not use a camera: there
    WebRTC finds no path, and the page falls back to MJPEG and says why."""
    browser.size(390, 844)
    browser.go("http://localhost:%s/?channel=0" % host.rsplit(":", 1)[1])
    shown = wait_for(browser, SHOWN, "the page showed no picture at a phone's width")
    if shown["transport"] != "MJPEG" or "WebRTC did not connect: " not in shown["why"]:
        fail("without WebRTC the page shows %s and says %r" % (shown["transport"], shown["why"]))
    if shown["top"] > 10 or shown["status"] > shown["innerHeight"] or shown["width"] < 370:
        fail("at a phone's width the picture is not the top of the first screen: %s" % shown)
    wait_for(browser, FACTS, "the page showed no facts at a phone's width")
    browser.screenshot("page-390x844.png")
    browser.run('document.getElementById("urls").scrollIntoView()')
    browser.screenshot("page-390x844-urls.png")
    over = browser.run(OVERFLOW)
    if over["wide"] or over["cut"] or not over["urls"]:
        fail("at a phone's width: %s" % over)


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
        # The namespace has only its loopback, which Chromium leaves out
        # of its WebRTC candidates unless told.
        browser = Browser(chromium, chromedriver, ["--allow-loopback-in-peer-connection"])
        shown = check_first_screen(browser, host, names)
        first, later, status = check_mjpeg(browser, host)
        check_view_and_bogus(browser, host, names)
        check_phone(browser, host)
        print("page at 1280x900 shows %s: %s; MJPEG picture %dx%d at %.1f fps, phase %d then %d, "
              "%.0f %% of pixels fit" % (shown["transport"], ", ".join(shown["measured"]),
                                        first["width"], first["height"], status[1], first["phase"],
                                        later["phase"], 100 * first["share"]))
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
