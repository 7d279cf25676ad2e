"""A headless Chromium driven through its DevTools protocol over a pipe
(--remote-debugging-pipe: commands in on fd 3, answers and events out on
fd 4, each message JSON ended by a NUL byte), Python's standard library
only.  Every wait is bounded: a browser that stops answering fails the
test, it never hangs it.

  with Browser(find_browser()) as b:
      page = b.open("file:///tmp/report.html")
      page.evaluate("document.title")
      page.problems()   # console errors, exceptions, dialogs, CSP reports
"""
import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

# What the browser may do on its own is switched off: no network, no
# updates, no first-run pages; a fresh profile each time.
FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--hide-scrollbars", "--remote-debugging-pipe"]

TIMEOUT = 60.0  # seconds for any one answer of the browser


class BrowserError(Exception):
    pass


def find_browser():
    """The browser that VOLTMON_CHROMIUM names, else chromium on PATH, else None."""
    named = os.environ.get("VOLTMON_CHROMIUM")
    if named:
        return shutil.which(named) or (named if os.access(named, os.X_OK) else None)
    return shutil.which("chromium")


class Browser:
    def __init__(self, exe):
        self.profile = tempfile.mkdtemp(prefix="voltmon-chromium-")
        args = [exe] + FLAGS + ["--user-data-dir=" + self.profile]
        # Chromium's sandbox refuses to start as root; only then is it off.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")
        to_browser_r, self._w = os.pipe()
        self._r, from_browser_w = os.pipe()

        def fds():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.log = open(os.path.join(self.profile, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=fds,
                                     stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buf = b""
        self._id = 0
        self.events = []  # everything the browser sent that answered no command

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("Browser.close")
            except (BrowserError, OSError):
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for fd in (self._w, self._r):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read(self, deadline):
        while b"\0" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("the browser did not answer in %.0f s" % TIMEOUT)
            ready, _, _ = select.select([self._r], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._r, 1 << 16)
            if not chunk:
                raise BrowserError("the browser closed its pipe (exit %s)" % self.proc.poll())
            self._buf += chunk
        raw, self._buf = self._buf.split(b"\0", 1)
        m = json.loads(raw)
        if m.get("method") == "Page.javascriptDialogOpening":
            # Dismissed at once, or the page would wait for a person;
            # problems() reports it.
            self._id += 1
            os.write(self._w, json.dumps({
                "id": self._id, "method": "Page.handleJavaScriptDialog",
                "params": {"accept": False}, "sessionId": m.get("sessionId")}).encode() + b"\0")
        return m

    def send(self, method, params=None, session=None):
        self._id += 1
        # The id of this command: _read may send a command of its own (a
        # dialog's dismissal) while this one waits for its answer.
        want = self._id
        msg = {"id": want, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + TIMEOUT
        while True:
            m = self._read(deadline)
            if m.get("id") == want:
                if "error" in m:
                    raise BrowserError("%s: %s" % (method, m["error"].get("message")))
                return m.get("result", {})
            self.events.append(m)

    def wait_for(self, method, session, since):
        """The first event `method` of `session` from index `since` of events on."""
        deadline = time.monotonic() + TIMEOUT
        i = since
        while True:
            while i < len(self.events):
                e = self.events[i]
                i += 1
                if e.get("method") == method and e.get("sessionId") == session:
                    return e
            self.events.append(self._read(deadline))

    def open(self, url, scripts=True, width=1280, height=900):
        """A new tab showing `url` once loaded; `scripts=False` loads it as a
        browser with JavaScript switched off would."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget",
                            {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        for domain in ("Runtime", "Page", "Log"):
            page.send(domain + ".enable")
        page.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        if not scripts:
            page.send("Emulation.setScriptExecutionDisabled", {"value": True})
        page.navigate(url)
        return page


class Page:
    def __init__(self, browser, session):
        self.browser = browser
        self.session = session
        self.start = len(browser.events)

    def send(self, method, params=None):
        return self.browser.send(method, params, self.session)

    def navigate(self, url):
        since = len(self.browser.events)
        answer = self.send("Page.navigate", {"url": url})
        if answer.get("errorText"):
            raise BrowserError("cannot load %s: %s" % (url, answer["errorText"]))
        self.browser.wait_for("Page.loadEventFired", self.session, since)

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (a promise is awaited)."""
        r = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                           "awaitPromise": True})
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            raise BrowserError("evaluating %r: %s" % (
                expression[:80], d.get("exception", {}).get("description", d.get("text"))))
        return r["result"].get("value")

    def problems(self):
        """What a person would see go wrong in the console: errors and
        warnings logged, exceptions, security (CSP) reports, and any dialog
        a script opened (alert, confirm)."""
        found = []
        for e in self.browser.events[self.start:]:
            if e.get("sessionId") != self.session:
                continue
            m, p = e.get("method"), e.get("params", {})
            if m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "warning", "assert"):
                found.append("console %s: %s" % (p["type"], " ".join(
                    str(a.get("value", a.get("description"))) for a in p.get("args", []))))
            elif m == "Runtime.exceptionThrown":
                d = p.get("exceptionDetails", {})
                found.append("exception: " + d.get("exception", {}).get(
                    "description", d.get("text", "")))
            elif m == "Log.entryAdded" and p.get("entry", {}).get("level") in ("error", "warning"):
                found.append("log %s (%s): %s" % (p["entry"]["level"], p["entry"].get("source"),
                                                  p["entry"].get("text")))
            elif m == "Page.javascriptDialogOpening":
                found.append("a script opened a dialog: %s" % p.get("message"))
        return found

    def screenshot(self, path, whole=True):
        """The page as a PNG: all of it, however long, or what the window shows."""
        params = {"format": "png"}
        if whole:
            size = self.send("Page.getLayoutMetrics")["cssContentSize"]
            params.update(captureBeyondViewport=True, clip={
                "x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1})
        shot = self.send("Page.captureScreenshot", params)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
