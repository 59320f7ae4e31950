#!/usr/bin/env python3
"""A fleet of simulated devices recorded by motion, with faults on the way.

  python3 tests/fleet/fleet.py --build BUILD-DIR [--devices N] [--seconds S]
                               [--faults LIST] [--keep]

(scripts/fleet installs what it needs, builds, and runs this as root;
--skip-missing exits 77, a skipped test, where that is not done.)

Every device is a network namespace on one bridge with an address of its
own, running a private system bus, kelo-sim (320x180 H.264 at 15 fps) and
kelo-serve bound to that address with a user for the recorder. The
recorder, motion, runs in another namespace on the same bridge and records
every device's stream, signed in as that user, with the packets passed
through. The bridge lives in a namespace of its own too, so
no packet of the fleet touches the machine's own network stack.

After every recording has started, the run lasts S seconds and the faults
of LIST (restart, cut, delay, recorder; default all) are injected in turn,
each on another device. Then it prints a table per device and per fault
and one last line "fleet: ... PASS" or "... FAIL"; the exit status is 0
only when every goal holds. Everything it made (namespaces, processes,
files) is removed on exit, on an error and on SIGINT, SIGTERM or SIGHUP."""

import argparse
import concurrent.futures
import os
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

FPS = 15
SIZE = (320, 180)
RTSP_PORT = 8554
HTTP_PORT = 8080
# Goals. The recorder retries a lost camera every 10 s and starts a new
# file at the next cut of its movie (MOVIE_SECONDS), so 30 s leaves room
# for a loaded machine.
SHARE_GOAL = 0.99
RECONNECT_GOAL = 30.0
MOVIE_SECONDS = 3
# Nominal length of each fault; shorter when --seconds leaves less room.
FAULTS = {"restart": 0.0, "cut": 30.0, "delay": 60.0, "recorder": 0.0}
DELAY_MS, JITTER_MS, LOSS_PERCENT = 100, 20, 2
# What the recorder needs, at most, to notice a fault and record again;
# the quiet time between faults is planned with it.
RECOVERY = 15.0
# Growth of kelo-serve's resident memory across a run that is taken for
# noise: a leak of a few hundred bytes a frame passes it within minutes.
MEMORY_SLACK = 2 << 20
# Time a service stream may outlive the recorder's session: twice
# kelo-serve's session time-out (30 s and 5 s of grace), for a margin.
STREAMS_DRAIN = 75.0

DEVICE_CONF = """[device]
max-streams=4

[input 1]
resolutions={w}x{h}
framerate={fps}

[channel 0]
source=1
crop=0,0,{w},{h}
"""

# The tests' private bus, which plays the system bus.
BUS_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixture",
                        "dbus-test.conf")

# The recorder: every camera records all the time (emulated motion), with
# the camera's packets passed through to the movie, cut every
# MOVIE_SECONDS so that a fault costs at most one movie. No web control,
# no stream of its own.
MOTION_CONF = """daemon off
setup_mode off
log_level 6
emulate_motion on
framerate {rate}
width {w}
height {h}
event_gap 60
pre_capture 0
post_capture 0
picture_output off
movie_output on
movie_passthrough on
movie_max_time {movie}
movie_filename %t-%v-%Y%m%d%H%M%S
webcontrol_port 0
stream_port 0
camera_dir {cams}
"""

CAMERA_CONF = """camera_id {id}
camera_name {name}
netcam_url {url}
netcam_userpass {userpass}
target_dir {target}
"""


class FleetError(Exception):
    pass


class Stopped(BaseException):
    """A signal asked the run to stop."""


def run(*args, check=True, **kw):
    r = subprocess.run(list(args), capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise FleetError("%s failed (status %d): %s" % (" ".join(args), r.returncode,
                                                        (r.stderr or r.stdout).strip()))
    return r


def wait_until(what, seconds, test, step=0.1):
    """Calls test() until it is true or the time runs out (then raises)."""
    end = time.monotonic() + seconds
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() >= end:
            raise FleetError("%s did not happen within %.0f s" % (what, seconds))
        time.sleep(step)


def fd_targets(pid):
    """What each descriptor of a process is, by number."""
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return out


def proc_stat(pid):
    """(CPU seconds, RSS bytes, threads, descriptors) of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    rss = int(fields[21]) * os.sysconf("SC_PAGE_SIZE")
    threads = int(fields[17])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return cpu, rss, threads, fds


def log_tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


class Device:
    def __init__(self, fleet, index):
        self.fleet = fleet
        self.index = index
        self.name = "d%d" % index
        self.netns = "%s-%s" % (fleet.tag, self.name)
        self.address = fleet.address(index)
        self.mac = "02:6b:66:%02x:%02x:%02x" % (index >> 16, (index >> 8) & 255, index & 255)
        self.dir = os.path.join(fleet.dir, self.name)
        self.bus = None  # the address of its private bus
        self.holder = None
        self.procs = {}
        self.serve_pid = None
        self.samples = {}  # label -> proc_stat of kelo-serve
        self.fds = {}  # label -> fd_targets of kelo-serve
        self.serve_starts = 0
        self.cpu_base = None  # (CPU seconds, wall time) of this kelo-serve
        self.url = "rtsp://%s:%d/channel/0/h264" % (self.address, RTSP_PORT)

    def env(self):
        e = dict(self.fleet.env)
        e["DBUS_SYSTEM_BUS_ADDRESS"] = self.bus
        return e

    def enter(self, *command):
        """The command line that runs @command in the device's namespaces."""
        return ["nsenter", "--target", str(self.holder.pid), "--mount", "--net", "--"] + list(
            command)

    def start_holder(self):
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "device.conf"), "w") as f:
            f.write(DEVICE_CONF.format(w=SIZE[0], h=SIZE[1], fps=FPS))
        # The service's local sockets have fixed names under /run/trel:
        # each device gets a private /run in a mount namespace of its own,
        # held open by a process that only waits.
        self.holder = self.fleet.spawn(
            ["ip", "netns", "exec", self.netns, "unshare", "--mount", "--propagation", "private",
             "sh", "-c", "mount -t tmpfs kelo-fleet /run && mkdir /run/trel && exec sleep infinity"],
            os.path.join(self.dir, "holder.log"))

    def holder_ready(self):
        try:
            with open("/proc/%d/comm" % self.holder.pid) as f:
                return f.read().strip() == "sleep"
        except OSError:
            return False

    def start_bus(self):
        r, w = os.pipe()
        self.procs["bus"] = self.fleet.spawn(
            self.enter("dbus-daemon", "--config-file=" + BUS_CONF, "--nofork", "--nopidfile",
                       "--print-address=%d" % w),
            os.path.join(self.dir, "bus.log"), pass_fds=(w,))
        os.close(w)
        self.bus_fd = r

    def wait_bus(self, seconds=10):
        readable, _, _ = select.select([self.bus_fd], [], [], seconds)
        line = os.read(self.bus_fd, 4096).decode() if readable else ""
        os.close(self.bus_fd)
        if not line.strip():
            raise FleetError("%s: the bus did not start:\n%s" %
                             (self.name, log_tail(os.path.join(self.dir, "bus.log"))))
        self.bus = line.strip()

    def start_service(self):
        """Starts kelo-sim; wait_service() waits for it and starts
        kelo-serve, wait_serve() for kelo-serve to listen."""
        r, w = os.pipe()
        env = self.env()
        env["KELO_SIM_READY_FD"] = str(w)
        self.procs["sim"] = self.fleet.spawn(
            self.enter(self.fleet.kelo_sim, "serve", "--config",
                       os.path.join(self.dir, "device.conf")),
            os.path.join(self.dir, "sim.log"), env=env, pass_fds=(w,))
        os.close(w)
        self.ready_fd = r

    def wait_service(self, seconds=30):
        readable, _, _ = select.select([self.ready_fd], [], [], seconds)
        ok = readable and os.read(self.ready_fd, 64)
        os.close(self.ready_fd)
        if not ok:
            raise FleetError("%s: kelo-sim did not come up:\n%s" %
                             (self.name, log_tail(os.path.join(self.dir, "sim.log"))))
        log = os.path.join(self.dir, "serve.log")
        self.procs["serve"] = self.fleet.spawn(
            self.enter(self.fleet.kelo_serve, "--bind", self.address, "--rtsp-port",
                       str(RTSP_PORT), "--http-port", str(HTTP_PORT), *self.fleet.auth_args()),
            log, env=self.env(), append=True)
        self.serve_pid = self.procs["serve"].pid

    def wait_serve(self, seconds=30):
        log = os.path.join(self.dir, "serve.log")
        serve = self.procs["serve"]

        def listening():
            if serve.poll() is not None:
                raise FleetError("%s: kelo-serve exited with status %d:\n%s" %
                                 (self.name, serve.returncode, log_tail(log)))
            with open(log, errors="replace") as f:
                return f.read().count("kelo-serve: rtsp://") > self.serve_starts

        wait_until("%s: kelo-serve listening" % self.name, seconds, listening)
        self.serve_starts += 1

    def stop_service(self):
        """Kills kelo-serve and kelo-sim at once, as a power cut would."""
        for key in ("serve", "sim"):
            p = self.procs.pop(key, None)
            if p and p.poll() is None:
                p.kill()
                p.wait(10)

    def streams(self):
        """How many streams the device's service serves now, or None."""
        r = run(*self.enter("busctl", "--system", "call", "com.norda.Kelo1",
                            "/com/norda/Kelo1/Stream", "com.norda.Kelo1.Stream", "GetAllStreams"),
                check=False, env=self.env(), timeout=10)
        words = r.stdout.split()
        return int(words[1]) if r.returncode == 0 and len(words) > 1 else None

    def settle(self):
        """Waits (up to 10 s) for kelo-serve's descriptors and threads to
        hold still: a media goes some time after its last viewer."""
        seen = []

        def still():
            seen.append(proc_stat(self.serve_pid)[2:])
            return len(seen) >= 3 and seen[-1] == seen[-2] == seen[-3]

        try:
            wait_until("%s: kelo-serve at rest" % self.name, 10, still, step=0.3)
        except FleetError:
            pass  # the sample taken next shows it

    def sample(self, label):
        try:
            self.samples[label] = proc_stat(self.serve_pid)
        except (OSError, TypeError):
            self.samples.pop(label, None)
            return
        try:
            self.fds[label] = fd_targets(self.serve_pid)
        except OSError:
            pass
        if label in ("begin", "restarted"):
            self.cpu_base = (self.samples[label][0], time.time())

    def cpu(self):
        """kelo-serve's share of a core since it was sampled first."""
        cpu, t = self.cpu_base
        return (proc_stat(self.serve_pid)[0] - cpu) / (time.time() - t)

    def nft(self, rules):
        run("ip", "netns", "exec", self.netns, "nft", "-f", "-", input=rules)


class Recorder:
    def __init__(self, fleet):
        self.fleet = fleet
        self.netns = fleet.tag + "-rec"
        self.address = fleet.address(0)
        self.mac = "02:6b:66:ff:00:01"
        self.dir = os.path.join(fleet.dir, "recorder")
        self.proc = None
        self.lines = []  # (time, text) of motion's log
        self.starts = []  # when motion was started
        self.cpu_done = 0.0  # CPU seconds of the motion processes that ended

    def configure(self, devices):
        cams = os.path.join(self.dir, "cams")
        os.makedirs(cams)
        with open(os.path.join(self.dir, "motion.conf"), "w") as f:
            f.write(MOTION_CONF.format(rate=2 * FPS, w=SIZE[0], h=SIZE[1], movie=MOVIE_SECONDS,
                                       cams=cams))
        for d in devices:
            target = os.path.join(self.dir, "movies", d.name)
            os.makedirs(target)
            with open(os.path.join(cams, d.name + ".conf"), "w") as f:
                f.write(CAMERA_CONF.format(id=d.index, name=d.name, url=d.url, target=target,
                                           userpass=self.fleet.userpass()))

    def start(self):
        self.proc = self.fleet.spawn(
            ["ip", "netns", "exec", self.netns, "motion", "-n", "-c",
             os.path.join(self.dir, "motion.conf")], None, stderr=subprocess.PIPE)
        self.starts.append(time.time())
        threading.Thread(target=self.read_log, args=(self.proc,), daemon=True).start()

    def read_log(self, proc):
        with open(os.path.join(self.dir, "motion.log"), "a") as log:
            for raw in proc.stderr:
                line = raw.decode(errors="replace").rstrip()
                now = time.time()
                self.lines.append((now, line))
                log.write("%.3f %s\n" % (now, line))

    def stop(self, seconds=20):
        """SIGTERM, as a service manager stops it: motion closes its movies."""
        if self.proc and self.proc.poll() is None:
            self.cpu_done += proc_stat(self.proc.pid)[0]
            self.proc.terminate()
            try:
                self.proc.wait(seconds)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None

    def movies(self):
        """{camera id: [[start, end, path], ...]} in order of start.

        A movie starts when motion says it writes it (its log is read as
        it comes) and ends at its last write. Hooks that motion would run
        for each movie fork a shell from a process with a thread per
        camera, which with many cameras delays the cameras themselves."""
        out = {}
        marker = "Writing movie to file: "
        for t, text in list(self.lines):
            at = text.find(marker)
            if at < 0:
                continue
            path = text[at + len(marker):].strip()
            try:
                end = os.stat(path).st_mtime
            except OSError:
                continue
            cam = int(os.path.basename(os.path.dirname(path))[1:])
            out.setdefault(cam, []).append([t, max(t, end), path])
        for movies in out.values():
            movies.sort()
        return out

    def first_line(self, name, words, t0, t1=float("inf")):
        """When motion first logged @words for camera @name in [t0, t1]."""
        tag = ":%s]" % name
        return next((t for t, text in list(self.lines)
                     if t0 <= t <= t1 and tag in text and words in text), None)

    def again(self, d, since, movies):
        """When the recorder records @d again after losing it at @since:
        connected again, with a movie open or the next one started."""
        c = self.first_line(d.name, ") connected", since)
        if c is None:
            return None
        for start, end, _ in movies.get(d.index, []):
            if start <= c and (end is None or end > c):
                return c
            if start > c:
                return start
        return None

    def cpu(self):
        """CPU seconds of every motion process of the run so far."""
        running = self.proc and self.proc.poll() is None
        return self.cpu_done + (proc_stat(self.proc.pid)[0] if running else 0.0)


class Fleet:
    def __init__(self, args):
        self.args = args
        self.tag = "kf" + secrets.token_hex(3)
        self.dir = tempfile.mkdtemp(prefix="kelo-fleet-")
        self.children = []
        self.groups = []  # process groups started with setsid (the delay's filters)
        self.namespaces = []
        args.build = os.path.abspath(args.build)
        self.kelo_sim = os.path.join(args.build, "service", "kelo-sim")
        self.kelo_serve = os.path.join(args.build, "tools", "kelo-serve", "kelo-serve")
        self.env = dict(os.environ)
        self.env["GST_PLUGIN_PATH"] = os.path.join(args.build, "gst")
        self.env["GST_REGISTRY_1_0"] = os.path.join(self.dir, "registry.bin")
        # Scanned in kelo-serve's own process: a sanitized plugin loads
        # only there.
        self.env["GST_REGISTRY_FORK"] = "no"
        self.devices = [Device(self, i + 1) for i in range(args.devices)]
        self.recorder = Recorder(self)
        self.password = secrets.token_hex(12)
        self.drained = None  # streams left once the recorder stopped mid-run
        self.drain_seconds = None
        self.users = None  # the users file of every kelo-serve

    # Addresses of the fleet's own bridge, from the range set aside for
    # benchmarks: 198.18.0.1 the recorder, the devices after it.
    def address(self, index):
        return "198.18.%d.%d" % (index // 250, index % 250 + 1)

    def auth_args(self):
        return ["--users", self.users]

    def userpass(self):
        return "recorder:" + self.password

    def spawn(self, argv, log, env=None, pass_fds=(), stderr=None, append=False):
        out = open(log, "ab" if append else "wb") if log else subprocess.DEVNULL
        try:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=stderr if stderr else subprocess.STDOUT,
                                 env=env or self.env, pass_fds=pass_fds)
        finally:
            if log:
                out.close()
        self.children.append(p)
        return p

    # The network.
    def netns(self, name):
        run("ip", "netns", "add", name)
        self.namespaces.append(name)
        run("ip", "-n", name, "link", "set", "lo", "up")

    def link(self, host, port, address, mac):
        """Puts @host's eth0 on the bridge through the switch's @port."""
        sw = self.switch
        run("ip", "-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
            host)
        run("ip", "-n", sw, "link", "set", port, "master", "br0", "up")
        run("ip", "-n", host, "link", "set", "eth0", "address", mac)
        run("ip", "-n", host, "addr", "add", address + "/16", "dev", "eth0")
        run("ip", "-n", host, "link", "set", "eth0", "up")

    def build_network(self):
        self.switch = self.tag + "-sw"
        self.netns(self.switch)
        run("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.switch, "link", "set", "br0", "up")
        rec = self.recorder
        self.netns(rec.netns)
        self.link(rec.netns, "rec", rec.address, rec.mac)
        for d in self.devices:
            self.netns(d.netns)
            self.link(d.netns, d.name, d.address, d.mac)
            # Static neighbours: with many hosts, ARP under load is one
            # more thing that fails and is not what is measured.
            run("ip", "-n", d.netns, "neigh", "replace", rec.address, "lladdr", rec.mac, "dev",
                "eth0", "nud", "permanent")
            run("ip", "-n", rec.netns, "neigh", "replace", d.address, "lladdr", d.mac, "dev",
                "eth0", "nud", "permanent")

    def make_users(self):
        """The users file with the recorder's user, the one every device's
        kelo-serve takes: it serves an address other than the loopback."""
        self.users = os.path.join(self.dir, "users")
        run(self.kelo_serve, "passwd", self.users, "recorder", input=self.password + "\n",
            env=self.env)

    def start_devices(self):
        for d in self.devices:
            d.start_holder()
        for d in self.devices:
            wait_until("%s: its namespaces" % d.name, 10, d.holder_ready)
            d.start_bus()
        for d in self.devices:
            d.wait_bus()
        # The first kelo-serve scans the plugins into the run's registry;
        # the others read it as it is.
        first, rest = self.devices[0], self.devices[1:]
        first.start_service()
        first.wait_service()
        first.wait_serve()
        self.env["GST_REGISTRY_UPDATE"] = "no"
        for d in rest:
            d.start_service()
        for d in rest:
            d.wait_service()
        for d in rest:
            d.wait_serve()

    def warm_up(self):
        """One short viewer per device, so that what kelo-serve makes once,
        for its first viewer, is there before the baseline is taken."""
        probes = []
        for d in self.devices:
            url = d.url.replace("rtsp://", "rtsp://%s@" % self.userpass())
            probes.append(subprocess.Popen(
                ["ip", "netns", "exec", self.recorder.netns, "ffprobe", "-v", "error",
                 "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name", url],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        for d, p in zip(self.devices, probes):
            try:
                _, err = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                raise FleetError("%s: a first viewer got no answer in 30 s" % d.name)
            if p.returncode != 0:
                raise FleetError("%s: a first viewer failed: %s" %
                                 (d.name, err.decode(errors="replace").strip()))
        for d in self.devices:
            wait_until("%s: its first viewer's stream to end" % d.name, STREAMS_DRAIN,
                       lambda d=d: d.streams() == 0, step=0.2)
            d.settle()
            d.sample("idle")

    # Faults. Each returns the time its fault ended (the device back, the
    # network healed, the recorder started).
    def fault_restart(self, d, length):
        d.stop_service()
        d.start_service()
        d.wait_service()
        d.wait_serve()
        return time.time()

    def fault_cut(self, d, length):
        d.nft('table inet kelo_fleet_cut {\n'
              ' chain in {\n  type filter hook input priority 0; policy accept;\n'
              '  iifname "eth0" drop\n }\n'
              ' chain out {\n  type filter hook output priority 0; policy accept;\n'
              '  oifname "eth0" drop\n }\n}\n')
        self.sleep(length)
        run("ip", "netns", "exec", d.netns, "nft", "delete", "table", "inet", "kelo_fleet_cut")
        return time.time()

    def fault_delay(self, d, length):
        """Delay and jitter through a filter between two taps, loss by nft.

        The device's port moves to a bridge of its own with tap A; tap B
        joins the fleet's bridge; wirefilter carries frames between a hub
        on A and tap B, delaying each direction."""
        sw, port = self.switch, d.name
        sock = os.path.join(d.dir, "vde")
        a, b, br = port + "a", port + "b", port + "br"
        for tap in (a, b):
            run("ip", "-n", sw, "tuntap", "add", "dev", tap, "mode", "tap")
        run("ip", "-n", sw, "link", "add", br, "type", "bridge")
        run("ip", "-n", sw, "link", "set", br, "up")
        run("ip", "-n", sw, "link", "set", a, "master", br, "up")
        run("ip", "-n", sw, "link", "set", b, "master", "br0", "up")
        vde_log = os.path.join(d.dir, "vde.log")
        pidfile = os.path.join(d.dir, "vde.pid")
        with open(vde_log, "ab") as log:
            subprocess.run(["ip", "netns", "exec", sw, "vde_switch", "--daemon", "--hub", "--tap",
                            a, "--sock", sock, "--pidfile", pidfile],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        wait_until("%s: the hub" % d.name, 10, lambda: os.path.exists(pidfile))
        with open(pidfile) as f:
            self.groups.append(("pid", int(f.read())))
        filter_pid = os.path.join(d.dir, "wirefilter.pid")
        script = ('echo $$ > %s; sleep infinity | wirefilter -v %s:tap://%s -d %d+%d'
                  % (filter_pid, sock, b, DELAY_MS, JITTER_MS))
        with open(os.path.join(d.dir, "wirefilter.log"), "ab") as log:
            subprocess.run(["ip", "netns", "exec", sw, "setsid", "-f", "sh", "-c", script],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        wait_until("%s: the filter" % d.name, 10, lambda: os.path.exists(filter_pid))
        with open(filter_pid) as f:
            self.groups.append(("group", int(f.read())))
        run("ip", "-n", sw, "link", "set", port, "master", br)
        d.nft('table inet kelo_fleet_loss {\n'
              ' chain in {\n  type filter hook input priority 0; policy accept;\n'
              '  iifname "eth0" numgen random mod 100 < %d drop\n }\n'
              ' chain out {\n  type filter hook output priority 0; policy accept;\n'
              '  oifname "eth0" numgen random mod 100 < %d drop\n }\n}\n'
              % (LOSS_PERCENT, LOSS_PERCENT))
        self.sleep(length)
        run("ip", "netns", "exec", d.netns, "nft", "delete", "table", "inet", "kelo_fleet_loss")
        run("ip", "-n", sw, "link", "set", port, "master", "br0")
        self.end_groups()
        for dev in (a, b, br):
            run("ip", "-n", sw, "link", "del", dev)
        return time.time()

    def fault_recorder(self, d, length):
        """Stops the recorder; once every device's service streams ended
        with its sessions (within the session time-out), starts it again."""
        self.recorder.stop()
        t = time.time()
        self.drained = self.drain()
        self.drain_seconds = time.time() - t
        for dev in self.devices:
            dev.settle()
            dev.sample("mid")
        self.recorder.start()
        return time.time()

    def drain(self):
        """Waits for every device's service streams to end; {name: streams
        left}."""
        deadline = time.monotonic() + STREAMS_DRAIN
        while True:
            held = {d.name: d.streams() for d in self.devices}
            if all(v == 0 for v in held.values()) or time.monotonic() > deadline:
                return held
            time.sleep(0.5)

    def end_groups(self):
        for kind, pid in self.groups:
            try:
                os.killpg(pid, signal.SIGKILL) if kind == "group" else os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.groups = []

    def sleep(self, seconds):
        time.sleep(max(0.0, seconds))

    # Tear-down: every process, namespace and file the run made.
    def close(self):
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        self.recorder.stop(10)
        self.end_groups()
        for p in reversed(self.children):
            if p.poll() is None:
                p.kill()
        for p in self.children:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                pass
        left = []
        for ns in self.namespaces:
            pids = run("ip", "netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for _ in range(50):
                if not run("ip", "netns", "pids", ns, check=False).stdout.split():
                    break
                time.sleep(0.1)
            if run("ip", "netns", "del", ns, check=False).returncode != 0:
                left.append(ns)
        if self.args.keep:
            print("fleet: the run's files are kept in %s" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        names = run("ip", "netns", "list", check=False).stdout
        left += [ns for ns in self.namespaces if ns in names.split()]
        stray = run("pgrep", "-f", self.dir, check=False).stdout.split()
        if left or stray:
            print("fleet: left behind: namespaces %s, processes %s" % (left, stray),
                  file=sys.stderr)
            return False
        return True


def movie_hashes(path):
    """The hash of every video packet of a movie, in order; None when the
    movie does not read."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-c",
                        "copy", "-f", "framemd5", "-"], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return [line.rsplit(",", 1)[1].strip() for line in r.stdout.splitlines()
            if line and not line.startswith("#")]


def subtract(span, windows):
    """The parts of @span (t0, t1) outside every window, as a list."""
    parts = [span]
    for w0, w1 in windows:
        nxt = []
        for a, b in parts:
            if w1 <= a or w0 >= b:
                nxt.append((a, b))
                continue
            if a < w0:
                nxt.append((a, w0))
            if w1 < b:
                nxt.append((w1, b))
        parts = nxt
    return parts


def account(movies, hashes, span, windows):
    """Frames recorded outside the fault windows against what the device
    produced there.

    A movie's frames are those not already in the movie before it (motion
    starts each movie at the last key frame, so movies overlap), and count
    up to what the device produced in the movie's time: after connecting,
    motion writes a little more than live for a while, catching up on the
    frames before its first movie. Frames are known by movie, not by time,
    so every window grows to the edges of the movies it touches, and the
    span shrinks to whole movies: what is left holds whole movies only, and
    counting them needs no time stamp inside a movie."""
    # A movie ends where the next begins: motion runs the end of one movie
    # and the start of the next as separate hooks, in either order.
    cut = []
    for k, (start, end, path) in enumerate(movies):
        end = end if end is not None else span[1]
        if k + 1 < len(movies):
            end = min(end, movies[k + 1][0])
        cut.append((start, end, path))
    grown = []
    for w0, w1 in windows:
        for start, end, _ in cut:
            if start < w1 and end > w0:
                w0, w1 = min(w0, start), max(w1, end)
        grown.append((w0, w1))
    t0, t1 = span
    for start, end, _ in cut:
        if start < t0 < end:
            t0 = end
        if start < t1 < end:
            t1 = start
    parts = subtract((t0, t1), grown)
    recorded, previous = 0, set()
    for start, end, path in cut:
        frames = hashes.get(path) or []
        new = sum(1 for h in frames if h not in previous)
        previous = set(frames)
        if any(a <= start and end <= b for a, b in parts):
            recorded += min(new, int((end - start) * FPS) + 1)
    seconds = sum(b - a for a, b in parts)
    return recorded, seconds * FPS, seconds


def recovery(fleet, name, dev, t0, t1):
    """{device name: seconds from the fault's end until it is recorded
    again (0 when the recorder never lost it), or None}."""
    rec = fleet.recorder
    movies = rec.movies()
    out = {}
    for d in ([dev] if dev else fleet.devices):
        if name == "recorder":
            since = max(s for s in rec.starts if s <= t1)
        else:
            since = rec.first_line(d.name, "Reconnecting", t0, t1 + RECONNECT_GOAL)
            if since is None and name != "restart":
                out[d.name] = 0.0
                continue
        again = rec.again(d, since, movies) if since is not None else None
        out[d.name] = max(0.0, again - t1) if again is not None else None
    return out


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p / 100 * len(v)))] if v else None


NEEDS = ["ip", "nft", "vde_switch", "wirefilter", "motion", "ffmpeg", "ffprobe", "busctl",
         "nsenter", "unshare", "dbus-daemon", "pgrep"]


def missing_needs():
    """Why the fleet cannot run here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    absent = [p for p in NEEDS if not shutil.which(p)]
    if absent:
        return "%s not installed (scripts/setup --fleet installs them)" % ", ".join(absent)
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--devices", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--faults", default=",".join(FAULTS))
    ap.add_argument("--keep", action="store_true", help="keep the run's files")
    ap.add_argument("--skip-missing", action="store_true",
                    help="exit 77 (skipped) when the tools or the rights are missing")
    args = ap.parse_args()
    faults = [f for f in args.faults.split(",") if f]
    for f in faults:
        if f not in FAULTS:
            sys.exit("fleet: unknown fault '%s' (known: %s)" % (f, ", ".join(FAULTS)))
    if not 1 <= args.devices <= 250:
        sys.exit("fleet: --devices takes 1 to 250 (what the kernel's neighbour and "
                 "namespace limits here are raised for)")
    if args.seconds <= 0:
        sys.exit("fleet: --seconds takes a positive number")
    missing = missing_needs()
    if missing:
        print("fleet: %s" % missing, file=sys.stderr)
        return 77 if args.skip_missing else 1

    def stop(sig, _):
        raise Stopped(sig)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)

    fleet = Fleet(args)
    status = 1
    try:
        status = fleet_run(fleet, faults)
    except FleetError as e:
        print("fleet: %s" % e, file=sys.stderr)
    except Stopped as e:
        print("fleet: stopped by signal %d" % e.args[0], file=sys.stderr)
        status = 128 + e.args[0]
    finally:
        if not fleet.close():
            status = status or 1
    return status


def fleet_run(fleet, faults):
    args = fleet.args
    n = len(fleet.devices)
    # Shorter faults when the run is short: the faults and the recovery
    # after each take at most half of it.
    nominal = sum(FAULTS[f] for f in faults) + RECOVERY * len(faults)
    scale = min(1.0, args.seconds / 2 / nominal) if nominal else 1.0
    gap = max(2.0, (args.seconds - nominal * scale) / (len(faults) + 1))

    fleet.build_network()
    fleet.make_users()
    fleet.start_devices()
    fleet.warm_up()
    fleet.recorder.configure(fleet.devices)
    fleet.recorder.start()

    def all_recording():
        movies = fleet.recorder.movies()
        return all(d.index in movies for d in fleet.devices)

    wait_until("every recording's start", 30 + n, all_recording, step=0.5)
    # The first movie of each camera may begin with what kelo-serve sent
    # before it played; the span starts after it.
    t_begin = time.time()
    for d in fleet.devices:
        d.sample("begin")
    rec_cpu0 = fleet.recorder.cpu()

    events = []  # (fault, device or None, start, end)
    for k, name in enumerate(faults):
        fleet.sleep(gap)
        d = fleet.devices[k % n]
        length = FAULTS[name] * scale
        t0 = time.time()
        print("fleet: +%.0f s: %s %s" % (t0 - t_begin, name, "(all)" if name == "recorder"
                                          else d.name), flush=True)
        t1 = getattr(fleet, "fault_" + name)(d, length)
        dev = None if name == "recorder" else d
        events.append((name, dev, t0, t1))
        # Wait for the recorder to record the device (every device, after
        # its own restart) again, within the goal.
        end = time.monotonic() + RECONNECT_GOAL
        while time.monotonic() < end and None in recovery(fleet, name, dev, t0, t1).values():
            time.sleep(0.25)
        if name == "restart":
            d.sample("restarted")
    fleet.sleep(max(gap, t_begin + args.seconds - time.time()))
    t_end = time.time()

    cpu = {d.name: d.cpu() for d in fleet.devices}
    rec_cpu = (fleet.recorder.cpu() - rec_cpu0) / (t_end - t_begin)
    for d in fleet.devices:
        d.sample("end")
    streams_live = {d.name: d.streams() for d in fleet.devices}
    fleet.recorder.stop()
    # Every stream should end with the recorder's sessions.
    held = fleet.drain()
    for d in fleet.devices:
        d.settle()
        d.sample("after")

    # Accounting.
    movies = fleet.recorder.movies()
    paths = [m[2] for ms in movies.values() for m in ms]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        hashes = dict(zip(paths, pool.map(movie_hashes, paths)))
    unreadable = sum(1 for p in paths if hashes[p] is None)

    reconnect = []  # (fault, device name, seconds or None)
    windows = {d.name: [] for d in fleet.devices}
    for name, dev, t0, t1 in events:
        for dn, seconds in recovery(fleet, name, dev, t0, t1).items():
            reconnect.append((name, dn, seconds))
            back = t1 + seconds if seconds is not None else t_end
            windows[dn].append((t0, back + 1.0))
    print()
    print("fleet: %d devices (%dx%d H.264 at %d fps), recorder motion, %d faults, %.0f s, "
          "load %.1f" % (n, SIZE[0], SIZE[1], FPS, len(events), t_end - t_begin,
                         os.getloadavg()[0]))
    print()
    print("%-6s %-13s %8s %8s %7s %9s %11s %9s %9s %7s" %
          ("device", "address", "frames", "expected", "share", "serve CPU", "RSS MiB",
           "fds", "threads", "streams"))
    shares = []
    growth_ok = True
    growth_notes = []
    for d in fleet.devices:
        rec, exp, _ = account(movies.get(d.index, []), hashes, (t_begin, t_end), windows[d.name])
        share = rec / exp if exp else 0.0
        shares.append(share)
        # Idle once the recorder went away mid-run (or, without that fault,
        # after a first viewer), and idle again at the end.
        first, after = d.samples.get("mid", d.samples.get("idle")), d.samples.get("after")
        if "restarted" in d.samples and "mid" not in d.samples:
            mem = fds = threads = "(restart)"
        elif first and after:
            mem = "%.1f→%.1f" % (first[1] / 2**20, after[1] / 2**20)
            fds = "%d→%d" % (first[3], after[3])
            threads = "%d→%d" % (first[2], after[2])
            grew = not (after[3] <= first[3] and after[2] <= first[2]
                        and after[1] <= first[1] + MEMORY_SLACK)
            if grew:
                before_fds = d.fds.get("mid", d.fds.get("idle", {}))
                new = sorted("%d %s" % (fd, t) for fd, t in d.fds.get("after", {}).items()
                             if before_fds.get(fd) != t)
                growth_notes.append("%s: new descriptors: %s" % (d.name, ", ".join(new) or "-"))
            # Without the recorder's restart the baseline is idle after a
            # short first viewer, before what a long session makes once.
            growth_ok &= not grew or fleet.drained is None
        else:
            mem = fds = threads = "-"
            growth_ok = False
        c = "%.1f %%" % (100 * cpu[d.name])
        print("%-6s %-13s %8d %8.0f %7.3f %9s %11s %9s %9s %4s→%s" %
              (d.name, d.address, rec, exp, share, c, mem, fds, threads,
               streams_live[d.name], held[d.name]))
    print("(frames: recorded outside the fault windows; expected: %d fps over that time;\n"
          " RSS, fds, threads: kelo-serve idle %s -> idle after the run;\n"
          " streams: the service's at the end -> once the recorder stopped)"
          % (FPS, "once the recorder stopped mid-run" if fleet.drained is not None
             else "after a first viewer"))
    print()
    print("%-9s %-7s %8s %9s %9s" % ("fault", "device", "length", "p50", "max"))
    worst = 0.0
    reconnect_ok = True
    for name, dev, t0, t1 in events:
        times = [s for f, dn, s in reconnect if f == name and (dev is None or dn == dev.name)]
        known = [s for s in times if s is not None]
        if len(known) < len(times) or any(s > RECONNECT_GOAL for s in known):
            reconnect_ok = False
        worst = max([worst] + known)
        p50 = pct(known, 50)
        mx = max(known) if known else None
        print("%-9s %-7s %7.1fs %8s %8s%s" %
              (name, dev.name if dev else "all", t1 - t0,
               "%.1fs" % p50 if p50 is not None else "-", "%.1fs" % mx if mx is not None else "-",
               "" if len(known) == len(times) else "  (%d never again)" % (len(times) - len(known))))
    print()
    for note in growth_notes:
        print(note)
    if fleet.drained is None:
        print("growth not judged: without the recorder's restart there is no baseline "
              "after a long session")
    print("recorder CPU %.1f %% of a core" % (100 * rec_cpu))
    serve_cpus = list(cpu.values())
    print("kelo-serve CPU p50 %.1f %%, max %.1f %% of a core" %
          (100 * pct(serve_cpus, 50), 100 * max(serve_cpus)))
    if unreadable:
        print("movies that do not read: %d of %d" % (unreadable, len(paths)))
    if fleet.drained is not None:
        left = sum(v if v is not None else 1 for v in fleet.drained.values())
        print("recorder stopped mid-run: every service stream ended within %.1f s, %d left"
              % (fleet.drain_seconds, left))
        held = {k: v + fleet.drained[k] if v is not None and fleet.drained[k] is not None
                else None for k, v in held.items()}
    held_total = sum(v if v is not None else 1 for v in held.values())
    share_ok = all(s >= SHARE_GOAL for s in shares)
    ok = share_ok and reconnect_ok and held_total == 0 and growth_ok and not unreadable
    print("goals: share >= %.2f %s, reconnection <= %.0f s %s, streams held 0 %s, "
          "no growth %s" %
          (SHARE_GOAL, "yes" if share_ok else "NO", RECONNECT_GOAL,
           "yes" if reconnect_ok else "NO", "yes" if held_total == 0 else "NO",
           "not judged" if fleet.drained is None else "yes" if growth_ok else "NO"))
    print("fleet: %d devices, %d faults, share min %.3f, reconnection max %.1f s, "
          "streams held %d, %s" % (n, len(events), min(shares), worst, held_total,
                                   "PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
