#!/usr/bin/env python3
"""Signing in to kelo-serve's page from a real browser: headless Chromium,
driven over the DevTools protocol on a pipe, answers the server's Digest
challenge as an automated browser does (Fetch.authRequired answered with
Fetch.continueWithAuth).

Runs under "kelo-sim run --config serve.conf", with users made by
"kelo-serve passwd" at run time: the right name and password load the page
and its moving live picture; a wrong password gets 401 and nothing of the
channels; a user limited to channel 1 gets 403 for channel 0's page and
sees channel 1's. Each case has a browser context of its own, so that no
sign-in is carried over from the one before. Arguments: KELO_SERVE
CHROMIUM."""

import fcntl
import importlib.util
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time


def load(name):
    here = os.path.dirname(os.path.abspath(__file__))
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"),
                                                  os.path.join(here, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


page = load("test-serve-browser")
fail = page.fail
WAIT = page.WAIT


class Chromium:
    """Chromium with --remote-debugging-pipe: it reads commands on its
    descriptor 3 and writes answers and events on 4, each message JSON
    ended by a NUL. A thread reads them; events go to the handler of the
    session they belong to, from that thread."""

    def __init__(self, exe):
        self.profile = tempfile.mkdtemp(prefix="kelo-serve-chromium-")
        to_child, self.out = os.pipe()
        self.inp, from_child = os.pipe()
        args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--remote-debugging-pipe",
                "--user-data-dir=" + self.profile, "about:blank"]
        # Chromium refuses to start its sandbox as root, and nowhere else
        # may it go without one.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        # Above the descriptors the child is given, so that neither dup2
        # overwrites the other's source. Python's own descriptors are
        # close-on-exec; those two alone are left open.
        high_in, high_out = (fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
                             for fd in (to_child, from_child))
        os.close(to_child)
        os.close(from_child)

        def pipes():
            os.dup2(high_in, 3)
            os.dup2(high_out, 4)

        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=pipes,
                                     close_fds=False)
        os.close(high_in)
        os.close(high_out)
        self.lock = threading.Lock()
        self.next_id = 0
        self.waiting = {}
        self.handlers = {}
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        buf = b""
        while True:
            chunk = os.read(self.inp, 65536)
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                msg = json.loads(raw)
                if "id" in msg:
                    with self.lock:
                        slot = self.waiting.pop(msg["id"], None)
                    if slot:
                        slot[1].append(msg)
                        slot[0].set()
                else:
                    handler = self.handlers.get(msg.get("sessionId"))
                    if handler:
                        handler(msg["method"], msg.get("params", {}))
        with self.lock:
            for event, _ in self.waiting.values():
                event.set()

    def post(self, method, params=None, session=None):
        """Sends a command; returns an event set once it is answered and
        the list the answer goes into."""
        with self.lock:
            self.next_id += 1
            msg = {"id": self.next_id, "method": method, "params": params or {}}
            if session:
                msg["sessionId"] = session
            slot = (threading.Event(), [])
            self.waiting[self.next_id] = slot
            os.write(self.out, json.dumps(msg).encode() + b"\0")
        return slot

    def call(self, method, params=None, session=None):
        done, answer = self.post(method, params, session)
        if not done.wait(WAIT) or not answer:
            fail("Chromium did not answer %s within %d s" % (method, WAIT))
        if "error" in answer[0]:
            fail("%s: %s" % (method, answer[0]["error"]))
        return answer[0]["result"]

    def close(self):
        try:
            self.post("Browser.close")
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.out)
        self.reader.join(10)
        os.close(self.inp)
        shutil.rmtree(self.profile, ignore_errors=True)


class Tab:
    """A page in a browser context of its own, every request of which is
    let through and every challenge answered by @answer(url, tries), tries
    being the challenges for that URL answered before; it gives the
    Fetch.continueWithAuth response. Records the challenges and the status
    of every HTTP response."""

    def __init__(self, browser, answer):
        self.browser = browser
        self.answer = answer
        self.challenges = []
        self.statuses = []
        self.tries = {}
        self.context = browser.call("Target.createBrowserContext")["browserContextId"]
        target = browser.call("Target.createTarget",
                              {"url": "about:blank", "browserContextId": self.context})["targetId"]
        self.session = browser.call("Target.attachToTarget",
                                    {"targetId": target, "flatten": True})["sessionId"]
        browser.handlers[self.session] = self.event
        self.call("Network.enable")
        self.call("Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]})

    def call(self, method, params=None):
        return self.browser.call(method, params, self.session)

    def event(self, method, params):
        # From the reader's thread: commands are posted, never waited for.
        if method == "Fetch.requestPaused":
            self.browser.post("Fetch.continueRequest", {"requestId": params["requestId"]},
                              self.session)
        elif method == "Fetch.authRequired":
            url = params["request"]["url"]
            self.challenges.append((url, params["authChallenge"]))
            tries = self.tries.get(url, 0)
            self.tries[url] = tries + 1
            self.browser.post("Fetch.continueWithAuth",
                              {"requestId": params["requestId"],
                               "authChallengeResponse": self.answer(url, tries)}, self.session)
        elif method == "Network.responseReceived":
            # Not the browser's own error page and its images.
            if params["response"]["url"].startswith("http"):
                self.statuses.append((params["response"]["url"], params["response"]["status"]))

    def go(self, url):
        """Loads @url; returns the status of its document."""
        self.statuses.clear()
        nav = self.call("Page.navigate", {"url": url})
        # A refusal with an empty body is shown as an error page, not as
        # a failed load: what counts is the status it came with.
        if nav.get("errorText") and nav["errorText"] != "net::ERR_HTTP_RESPONSE_CODE_FAILURE":
            fail("%s did not load: %s" % (url, nav["errorText"]))
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.run('document.readyState === "complete"'):
                for got, status in list(self.statuses):
                    if got == url:
                        return status
            time.sleep(0.05)
        fail("%s did not finish loading within %d s" % (url, WAIT))

    def run(self, expression):
        reply = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in reply:
            fail("%s: %s" % (expression[:60], reply["exceptionDetails"]))
        return reply["result"].get("value")

    def wait_for(self, expression, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            value = self.run(expression)
            if value:
                return value
            time.sleep(0.1)
        fail("%s within %d s" % (what, WAIT))

    def close(self):
        del self.browser.handlers[self.session]
        self.browser.call("Target.disposeBrowserContext", {"browserContextId": self.context})


def credentials(name, password):
    return lambda url, tries: {"response": "ProvideCredentials", "username": name,
                               "password": password}


def wrong(name, password):
    """The wrong password once per URL, then gives up, so that the browser
    shows what the server answered."""
    def answer(url, tries):
        if tries:
            return {"response": "CancelAuth"}
        return {"response": "ProvideCredentials", "username": name, "password": password}
    return answer


PHASE = "(() => {%s})()" % page.PHASE
ROWS = '[...document.querySelectorAll("#channel-list a")].map(a => a.dataset.channel)'


def check_digest(tab, case):
    if not tab.challenges:
        fail("%s: the server asked for no sign-in" % case)
    for url, challenge in tab.challenges:
        if challenge["scheme"].lower() != "digest" or challenge["realm"] != "kelo-serve":
            fail("%s: %s asked for %s" % (case, url, challenge))


def signed_in(browser, origin, name, password):
    """The right password: the page, its list and a moving picture."""
    tab = Tab(browser, credentials(name, password))
    status = tab.go(origin + "/?channel=0&via=mjpeg")
    if status != 200:
        fail("signed in, the page answered %d" % status)
    rows = tab.wait_for("(r => r.length ? r : null)(%s)" % ROWS, "signed in, the page listed no channels")
    if rows[:3] != ["0", "1", "view0"]:
        fail("signed in, the page lists %s" % rows)
    first = tab.wait_for("(p => p && p.share >= 0.6 ? p : null)(%s)" % PHASE,
                         "signed in, the live picture did not show the test pattern")
    later = tab.wait_for("(p => p && p.share >= 0.6 && p.phase !== %d ? p : null)(%s)"
                         % (first["phase"], PHASE), "signed in, the live picture did not move")
    check_digest(tab, "signed in")
    if not any(u.startswith(origin + "/live/0") and st == 200 for u, st in tab.statuses):
        fail("signed in, the live picture was not served (responses %s)" % tab.statuses)
    tab.close()
    return "%d channels, picture phase %d then %d" % (len(rows), first["phase"], later["phase"])


def refused(browser, origin, name, password):
    """A wrong password: 401, and nothing of the channels on the page."""
    tab = Tab(browser, wrong(name, password))
    status = tab.go(origin + "/?channel=0")
    if status != 401:
        fail("with a wrong password the page answered %d" % status)
    check_digest(tab, "a wrong password")
    if not any(tries for tries in tab.tries.values()):
        fail("with a wrong password the browser was not challenged again")
    # Anything the page would have asked for comes after it loads.
    time.sleep(0.5)
    served = [(u, s) for u, s in tab.statuses if s != 401]
    if served:
        fail("with a wrong password the server answered %s" % served)
    text = tab.run("document.body ? document.body.innerText : ''")
    if tab.run(ROWS) or "view0" in text or "input1" in text:
        fail("with a wrong password the page shows channels: %r" % text[:200])
    tab.close()
    return "401, %d challenge(s)" % len(tab.challenges)


def forbidden(browser, origin, name, password):
    """A user limited to channel 1: 403 for channel 0's page, channel 1's
    page with its picture."""
    tab = Tab(browser, credentials(name, password))
    status = tab.go(origin + "/?channel=0")
    if status != 403:
        fail("a user without channel 0 got %d for its page" % status)
    if tab.run("!!document.getElementById('live')"):
        fail("a user without channel 0 was served its page")
    status = tab.go(origin + "/?channel=1&via=mjpeg")
    if status != 200:
        fail("a user of channel 1 got %d for its page" % status)
    rows = tab.wait_for("(r => r.length ? r : null)(%s)" % ROWS, "channel 1's page listed nothing")
    if rows != ["1"]:
        fail("a user of channel 1 alone is shown %s" % rows)
    tab.wait_for("(i => i && i.complete && i.naturalWidth > 0)(document.getElementById('live'))",
                 "channel 1's picture did not load")
    check_digest(tab, "a user without channel 0")
    tab.close()
    return "403 for channel 0, channel 1 plays"


def passwd(exe, users, name, password):
    done = subprocess.run([exe, "passwd", users, name], input=password + "\n", text=True,
                          capture_output=True, timeout=WAIT)
    if done.returncode != 0:
        fail("kelo-serve passwd %s: %s" % (name, done.stderr.strip()))


def main():
    if len(sys.argv) != 3:
        fail("usage: test-serve-signin.py KELO_SERVE CHROMIUM")
    serve_exe, chromium = sys.argv[1:]
    page.loopback_up()
    folder = tempfile.mkdtemp(prefix="kelo-serve-signin-")
    users = os.path.join(folder, "users")
    alice, bob = secrets.token_urlsafe(12), secrets.token_urlsafe(12)
    passwd(serve_exe, users, "alice", alice)
    passwd(serve_exe, users, "bob", bob)
    with open(users + ".channels", "w") as f:
        f.write("[channels]\nbob=1\n")
    serve = subprocess.Popen([serve_exe, "--rtsp-port", "0", "--http-port", "0", "--users", users],
                             stdout=subprocess.PIPE, text=True)
    browser = None
    try:
        deadline = time.monotonic() + WAIT
        host = None
        while host is None and time.monotonic() < deadline:
            line = serve.stdout.readline()
            if not line:
                fail("kelo-serve ended before it listened (status %s)" % serve.wait())
            if line.startswith("kelo-serve: http://"):
                host = line.split("http://", 1)[1].strip().rstrip("/")
        if host is None:
            fail("kelo-serve did not listen within %d s" % WAIT)
        origin = "http://" + host
        browser = Chromium(chromium)
        browser.call("Target.getTargets")
        # The wrong password first: the success after it forgets its
        # failure, before the server would slow this address down.
        print("wrong password: " + refused(browser, origin, "alice", alice + "x"))
        print("signed in: " + signed_in(browser, origin, "alice", alice))
        print("limited user: " + forbidden(browser, origin, "bob", bob))
    finally:
        if browser:
            browser.close()
        serve.terminate()
        try:
            status = serve.wait(10)
        except subprocess.TimeoutExpired:
            serve.kill()
            fail("kelo-serve did not end within 10 s of SIGTERM")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    if status != 0:
        fail("kelo-serve ended with status %d" % status)


if __name__ == "__main__":
    main()
