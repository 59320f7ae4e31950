#!/usr/bin/env python3
"""Figures of kelo-serve under load, measured by hand (not a test):

  build/service/kelo-sim run --config service/example.conf -- \\
    python3 tests/serve/measure-serve.py build/tools/kelo-serve/kelo-serve [SECONDS]

with GST_PLUGIN_PATH=build/gst. For one H.264 channel (channel 0, the
channel's default resolution, 30 fps) it reports kelo-serve's CPU with 1
and with 16 viewers (so the cost of each extra viewer), the frames per
second each viewer receives, the service's stream count, and the latency
from a frame's time stamp to its last RTP packet's receipt by a client.

Viewers are plain RTSP clients over TCP (interleaved) in this process,
reading every packet. The frame time stamp is the PTS of kelosrc, which is
the service's capture time on the pipeline clock; the server's RTCP sender
reports map RTP time to wall-clock time, so the capture time of a packet
is sr_ntp + (rtp - sr_rtp) / 90000 and its latency is the receipt time
minus that."""

import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import time

SIOCGIFFLAGS, SIOCSIFFLAGS = 0x8913, 0x8914
NTP_EPOCH = 2208988800


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | 1))


class Viewer:
    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.cseq = 0
        self.session = None
        self.frames = 0
        self.sr = None  # (ntp seconds, rtp)
        self.latencies = []
        url = "rtsp://127.0.0.1:%d%s" % (port, path)
        head, body = self.request("DESCRIBE", url, ["Accept: application/sdp"])
        base = head.get("content-base", url + "/")
        control = [l[10:] for l in body.split("\r\n") if l.startswith("a=control:stream")][0]
        head, _ = self.request("SETUP", base + control,
                               ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        self.session = head["session"].split(";")[0]
        self.request("PLAY", base)
        self.sock.setblocking(False)

    def request(self, method, url, headers=()):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, url, self.cseq)
        if self.session:
            text += "Session: %s\r\n" % self.session
        text += "".join(h + "\r\n" for h in headers) + "\r\n"
        self.sock.sendall(text.encode())
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        raw, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = raw.decode().split("\r\n")
        if " 200 " not in lines[0]:
            raise RuntimeError("%s: %s" % (method, lines[0]))
        head = {}
        for l in lines[1:]:
            k, _, v = l.partition(":")
            head[k.strip().lower()] = v.strip()
        n = int(head.get("content-length", 0))
        while len(self.buf) < n:
            self.buf += self.sock.recv(65536)
        body, self.buf = self.buf[:n].decode(), self.buf[n:]
        return head, body

    def read(self, measuring):
        try:
            data = self.sock.recv(1 << 20)
        except BlockingIOError:
            return
        now = time.time()
        self.buf += data
        while len(self.buf) >= 4 and self.buf[0:1] == b"$":
            length = struct.unpack(">H", self.buf[2:4])[0]
            if len(self.buf) < 4 + length:
                break
            channel, packet = self.buf[1], self.buf[4:4 + length]
            self.buf = self.buf[4 + length:]
            if channel == 1 and len(packet) >= 20 and packet[1] == 200:
                sec, frac, rtp = struct.unpack(">IIL", packet[8:20])
                self.sr = (sec - NTP_EPOCH + frac / 2**32, rtp)
            elif channel == 0 and len(packet) >= 12 and packet[1] & 0x80:
                if not measuring:
                    continue
                self.frames += 1
                if self.sr:
                    rtp = struct.unpack(">L", packet[4:8])[0]
                    delta = ((rtp - self.sr[1] + 2**31) % 2**32 - 2**31) / 90000
                    self.latencies.append(now - (self.sr[0] + delta))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stream_count():
    out = subprocess.run(["busctl", "--system", "call", "com.norda.Kelo1", "/com/norda/Kelo1/Stream",
                          "com.norda.Kelo1.Stream", "GetAllStreams"],
                         capture_output=True, text=True).stdout.split()
    return int(out[1]) if len(out) > 1 else -1


def run(port, pid, count, seconds, path):
    viewers = [Viewer(port, path) for _ in range(count)]
    settle = time.monotonic() + 2
    while time.monotonic() < settle:
        for v in viewers:
            v.read(False)
        select.select([v.sock for v in viewers], [], [], 0.05)
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    streams = stream_count()
    while time.monotonic() < t0 + seconds:
        select.select([v.sock for v in viewers], [], [], 0.05)
        for v in viewers:
            v.read(True)
    cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)
    fps = [v.frames / seconds for v in viewers]
    lat = sorted(l for v in viewers for l in v.latencies)
    for v in viewers:
        v.sock.close()
    return cpu, fps, lat, streams


def pct(values, p):
    return values[min(len(values) - 1, int(p / 100 * len(values)))] * 1000 if values else float("nan")


def main():
    exe = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    loopback_up()
    serve = subprocess.Popen([exe, "--rtsp-port", "0", "--http-port", "0"], stdout=subprocess.PIPE,
                             text=True)
    port = None
    while port is None:
        line = serve.stdout.readline()
        if not line:
            sys.exit("kelo-serve did not start")
        if line.startswith("kelo-serve: rtsp://"):
            port = int(line.split(":")[3].split("/")[0])
    path = "/channel/0/h264"
    try:
        results = {n: run(port, serve.pid, n, seconds, path) for n in (1, 16)}
    finally:
        serve.terminate()
        serve.wait(10)
    for n, (cpu, fps, lat, streams) in results.items():
        print("%2d viewers: kelo-serve %.1f %% of a core, service streams %d, fps per viewer "
              "min %.1f max %.1f, latency p50 %.1f ms p99 %.1f ms (%d frames)"
              % (n, 100 * cpu, streams, min(fps), max(fps), pct(lat, 50), pct(lat, 99), len(lat)))
    extra = (results[16][0] - results[1][0]) / 15
    print("each extra viewer: %.2f %% of a core" % (100 * extra))


if __name__ == "__main__":
    main()
