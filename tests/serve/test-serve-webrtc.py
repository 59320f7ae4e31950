#!/usr/bin/env python3
"""kelo-serve's WebRTC view in a real browser: headless Chromium, driven
over WebDriver, plays a channel with /whep.js's kelo_whep_play() and reads
every frame's metadata through requestVideoFrameCallback.

Runs under "kelo-sim run --config CONF". Arguments: KELO_SERVE CHROMIUM
CHROMEDRIVER [--measure [SECONDS]].

By default (the suite) it checks that channel 0 plays: frames decoded at
its size, each with the capture time the server's sender reports give it.
With --measure it plays the largest H.264 size of channel 0 and reports
frames per second against the channel's rate, the delay from capture to
presentation (p50, p99), kelo-serve's CPU per WebRTC viewer against one
RTSP viewer of the same stream, and eight viewers at once of that stream:
each one's rate and the service's stream count. The figures are printed;
it fails only when the goals are missed (rate >= 0.95, p50 <= 50 ms,
p99 <= 100 ms, CPU <= 2x RTSP's, one stream for eight viewers)."""

import importlib.util
import os
import sys
import time


def load(name):
    here = os.path.dirname(os.path.abspath(__file__))
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"),
                                                  os.path.join(here, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


page = load("test-serve-browser")
rtsp = load("measure-serve")
fail = page.fail

# Plays arguments[0] in arguments[1] new <video> elements and collects, for
# arguments[2] seconds after each one's first frame, every frame's expected
# display time (ms on the wall clock), the browser's count of presented
# frames, and its RTP time stamp: kelo-serve stamps each frame with its
# capture time on the wall clock at 90 kHz, which this Chromium's own
# captureTime (it wants the abs-capture-time header extension) does not
# give.
PLAY = """
const [url, count, seconds, done] = arguments;
const script = document.createElement("script");
script.src = "/whep.js";
script.onerror = () => done({error: "/whep.js did not load"});
script.onload = async () => {
  const play = async () => {
    const video = document.createElement("video");
    video.width = 320;
    document.body.prepend(video);
    const session = await kelo_whep_play(video, url);
    const frames = [];
    await new Promise(end => {
      const until = performance.now() + seconds * 1000;
      const next = (now, m) => {
        frames.push([performance.timeOrigin + m.expectedDisplayTime, m.presentedFrames,
                     m.rtpTimestamp === undefined ? null : m.rtpTimestamp]);
        if (now < until) video.requestVideoFrameCallback(next); else end();
      };
      video.requestVideoFrameCallback(next);
    });
    const size = [video.videoWidth, video.videoHeight];
    session.close();
    return {frames, size};
  };
  try {
    done({viewers: await Promise.all([...Array(count)].map(play))});
  } catch (error) {
    done({error: String(error.message || error)});
  }
};
document.head.append(script);
"""


def play(browser, url, count, seconds):
    browser.timeout(seconds + 30)
    result = browser.run_async(PLAY, url, count, seconds)
    if "error" in result:
        fail("WebRTC did not play %s: %s" % (url, result["error"]))
    return result["viewers"]


RTP_WRAP_MS = 2**32 / 90


def figures(viewer):
    """Frames per second (presented frames counted by the browser, so
    callbacks it skipped are counted too) and the capture-to-presentation
    delays in ms, each capture time the latest one before its display
    that its wrapping RTP time stamp names."""
    frames = viewer["frames"]
    span = (frames[-1][0] - frames[0][0]) / 1000
    fps = (frames[-1][1] - frames[0][1]) / span if span > 0 else 0
    delays = sorted((shown - rtp / 90) % RTP_WRAP_MS for shown, _, rtp in frames if rtp is not None)
    return fps, delays


def pct(values, p):
    return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float("nan")


class Browser(page.Browser):
    def timeout(self, seconds):
        page.http("POST", self.session + "/timeouts", {"script": int(seconds * 1000)})

    def run_async(self, script, *args):
        return page.http("POST", self.session + "/execute/async",
                         {"script": script, "args": list(args)}, timeout=300)["value"]


class CpuSampler:
    """kelo-serve's CPU, sampled twice a second while a browser plays, so
    that the figure covers the steady stream and not its negotiation."""

    def __init__(self, pid):
        import threading
        self.pid = pid
        self.samples = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.5):
            self.samples.append((time.monotonic(), rtsp.cpu_seconds(self.pid), rtsp.stream_count()))

    def done(self, skip):
        """Share of a core from @skip s after the start to the last sample
        but one, and the most service streams seen then (before, the
        stream of the run before may still be ending)."""
        self.stop.set()
        self.thread.join()
        start = self.samples[0][0] + skip
        window = [s for s in self.samples if s[0] >= start][:-1]
        if len(window) < 2:
            return float("nan"), -1
        (t0, c0, _), (t1, c1, _) = window[0], window[-1]
        return (c1 - c0) / (t1 - t0), max(s[2] for s in window)


def measure(browser, serve, host, seconds):
    api = page.http("GET", "http://%s/api/channels" % host)["channels"]
    channel = api[0]
    size = max(channel["resolutions"]["h264"], key=lambda r: r["width"] * r["height"])
    query = "?resolution=%dx%d" % (size["width"], size["height"])
    rate = channel["framerate"]
    url = "/whep/%s%s" % (channel["name"], query)
    print("channel %s at %dx%d, %g frames/s, %g s per run; load average %s"
          % (channel["name"], size["width"], size["height"], rate, seconds,
             " ".join(open("/proc/loadavg").read().split()[:3])))
    ok = True
    # The first seconds of a run are its negotiation.
    settle = 4

    sampler = CpuSampler(serve.pid)
    viewer = play(browser, url, 1, seconds + settle)[0]
    webrtc_cpu, _ = sampler.done(settle)
    fps, delays = figures(viewer)
    p50, p99 = pct(delays, 50), pct(delays, 99)
    print("WebRTC, 1 viewer: %.2f frames/s (%.3f of the rate), %dx%d, capture to presentation "
          "p50 %.1f ms, p99 %.1f ms over %d frames"
          % (fps, fps / rate, viewer["size"][0], viewer["size"][1], p50, p99, len(delays)))
    ok &= fps >= 0.95 * rate and p50 <= 50 and p99 <= 100

    sampler = CpuSampler(serve.pid)
    viewers = play(browser, url, 8, seconds + settle)
    eight_cpu, streams = sampler.done(settle)
    rates = [figures(v)[0] / rate for v in viewers]
    print("WebRTC, 8 viewers: rates %s of the rate, %d service stream(s) while they played"
          % (", ".join("%.3f" % r for r in rates), streams))
    ok &= min(rates) >= 0.95 and streams == 1

    # RTSP last: its viewers leave without TEARDOWN, so their stream stays
    # until the session times out.
    path = "/channel/%s/h264%s" % (channel["name"], query)
    rtsp_cpu, rtsp_fps, _, _ = rtsp.run(serve.rtsp_port, serve.pid, 1, seconds, path)
    rtsp8_cpu, _, _, _ = rtsp.run(serve.rtsp_port, serve.pid, 8, seconds, path)
    print("kelo-serve CPU, %% of a core: 1 viewer WebRTC %.1f, RTSP %.1f (ratio %.2f); "
          "each of 7 more viewers WebRTC %.2f, RTSP %.2f (ratio %.2f); RTSP %.2f frames/s"
          % (100 * webrtc_cpu, 100 * rtsp_cpu, webrtc_cpu / rtsp_cpu,
             100 * (eight_cpu - webrtc_cpu) / 7, 100 * (rtsp8_cpu - rtsp_cpu) / 7,
             (eight_cpu - webrtc_cpu) / (rtsp8_cpu - rtsp_cpu) if rtsp8_cpu > rtsp_cpu
             else float("nan"), rtsp_fps[0]))
    ok &= webrtc_cpu <= 2 * rtsp_cpu
    return ok


class Serve:
    def __init__(self, exe):
        import subprocess
        self.proc = subprocess.Popen([exe, "--rtsp-port", "0", "--http-port", "0"],
                                     stdout=subprocess.PIPE, text=True)
        self.pid = self.proc.pid
        self.rtsp_port = None
        self.host = None
        deadline = time.monotonic() + page.WAIT
        while self.host is None and time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                fail("kelo-serve ended before it listened (status %s)" % self.proc.wait())
            if line.startswith("kelo-serve: rtsp://"):
                self.rtsp_port = int(line.rsplit(":", 1)[1].split("/")[0])
            if line.startswith("kelo-serve: http://"):
                self.host = line.split("http://", 1)[1].strip().rstrip("/")
        if self.host is None:
            fail("kelo-serve did not listen within %d s" % page.WAIT)

    def stop(self):
        import subprocess
        self.proc.terminate()
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("kelo-serve did not end within 10 s of SIGTERM")


def main():
    args = sys.argv[1:]
    measuring = "--measure" in args
    if measuring:
        at = args.index("--measure")
        seconds = float(args[at + 1]) if len(args) > at + 1 else 10.0
        args = args[:at]
    if len(args) != 3:
        fail("usage: test-serve-webrtc.py KELO_SERVE CHROMIUM CHROMEDRIVER [--measure [SECONDS]]")
    serve_exe, chromium, chromedriver = args
    page.loopback_up()
    serve = Serve(serve_exe)
    browser = None
    try:
        # The namespace has only its loopback, which Chromium leaves out
        # of its candidates unless told.
        browser = Browser(chromium, chromedriver, ["--allow-loopback-in-peer-connection"])
        origin = "http://%s" % serve.host
        # A page of the server's own, without the page's MJPEG view, whose
        # stream would be one more.
        browser.go(origin + "/health")
        browser.grant_media(origin)
        if measuring:
            if not measure(browser, serve, serve.host, seconds):
                fail("a goal was missed (see the figures above)")
            return
        viewer = play(browser, "/whep/0", 1, 3)[0]
        fps, delays = figures(viewer)
        if viewer["size"] != [640, 360]:
            fail("the WebRTC picture is %dx%d, not 640x360" % tuple(viewer["size"]))
        if len(viewer["frames"]) < 10:
            fail("only %d frames were presented in 3 s" % len(viewer["frames"]))
        if not delays:
            fail("no frame came with its RTP time stamp")
        if not 0 < pct(delays, 50) < 1000:
            fail("the frames' capture times are off: delay p50 %.1f ms" % pct(delays, 50))
        print("WebRTC: %d frames in 3 s, capture to presentation p50 %.1f ms"
              % (len(viewer["frames"]), pct(delays, 50)))
    finally:
        if browser:
            browser.close()
        status = serve.stop()
    if status != 0:
        fail("kelo-serve ended with status %d" % status)


if __name__ == "__main__":
    main()
