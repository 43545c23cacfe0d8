"""Headless Chromium driven over the DevTools protocol on a pipe.

The browser reads commands from its file descriptor 3 and writes replies and
events to its descriptor 4, each message one JSON text ended by a NUL byte.
Only the standard library is used.

    with Browser() as browser:
        page = browser.open("http://127.0.0.1:8080/", headers={"Authorization": "Basic ..."},
                            viewport=PHONE)
        page.issues         # everything that counts as an error, [] on a clean page
        page.evaluate("document.title")
        page.overflow()     # (scroll width, viewport width)
        page.screenshot("page.png")

Every wait is bounded; a wait that runs out raises BrowserError. The browser
and every process it started are killed and reaped when the with block ends,
and its throw-away profile is removed.

What counts as an error (each an Issue of one kind):
  console    console.error / console.assert from the page
  log        a browser log entry of level error: a refused resource, a CSP
             violation, a blocked mixed-content load...
  exception  an uncaught exception in the page's scripts
  failed     a request that failed (refused, reset, blocked...)
  status     a response with status 400 or more
  outside    a request to an origin other than the page's own. The page must
             need no network beyond its own server, so such a request is
             failed at once (never waited for) and recorded.
"""

import base64
import collections
import fcntl
import json
import os
import select
import shutil
import signal
import tempfile
import time
import urllib.parse

CHROMIUM = "/usr/bin/chromium"

Viewport = collections.namedtuple("Viewport", "width height scale mobile")
DESKTOP = Viewport(1280, 800, 1, False)
PHONE = Viewport(390, 844, 3, True)

Issue = collections.namedtuple("Issue", "kind text")

START_TIMEOUT = 30
COMMAND_TIMEOUT = 20
LOAD_TIMEOUT = 30


class BrowserError(Exception):
    pass


def chromium_unavailable():
    """Why the browser cannot be started here, or None."""
    if not os.access(CHROMIUM, os.X_OK):
        return "%s is not installed (Debian's chromium package)" % CHROMIUM
    return None


def basic_authorization(user, password):
    """The value of an Authorization header for HTTP basic authentication."""
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode("ascii")


def _origin(url):
    parts = urllib.parse.urlsplit(url)
    port = parts.port or {"http": 80, "https": 443, "ws": 80, "wss": 443}.get(parts.scheme)
    return (parts.scheme.replace("ws", "http", 1), parts.hostname, port)


def _needs_network(url):
    """Whether loading url goes to a server (data:, blob:, about: and the like do not)."""
    return urllib.parse.urlsplit(url).scheme in ("http", "https", "ws", "wss", "ftp")


class Browser:
    """One headless Chromium with a throw-away profile. Not thread-safe: one
    thread drives it."""

    def __init__(self, executable=CHROMIUM, start_timeout=START_TIMEOUT):
        self.executable = executable
        self.start_timeout = start_timeout
        self.pid = None
        self._group = None
        self.dir = None
        self._to_browser = None
        self._from_browser = None
        self._buffer = b""
        self._next_id = 0
        self._replies = {}
        self._unanswered = set()  # commands whose reply nobody waits for
        self._listeners = {}      # session id -> Page

    # --- life -------------------------------------------------------------
    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        why = chromium_unavailable() if self.executable == CHROMIUM else None
        if why:
            raise BrowserError(why)
        self.dir = tempfile.mkdtemp(prefix="qvbrowser-")
        self.log_path = os.path.join(self.dir, "chromium.log")
        args = [self.executable, "--headless=new", "--remote-debugging-pipe",
                "--user-data-dir=" + os.path.join(self.dir, "profile"),
                "--disable-gpu", "--hide-scrollbars", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-extensions", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--disable-dev-shm-usage", "--mute-audio",
                "--password-store=basic", "--use-mock-keychain"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # the sandbox refuses to run as root
        args.append("about:blank")
        command_read, self._to_browser = os.pipe()
        self._from_browser, reply_write = os.pipe()
        child_ends = [command_read, reply_write]
        try:
            # Lifted above 4 first, so that placing them on 3 and 4 cannot
            # overwrite one with the other.
            high_command = fcntl.fcntl(command_read, fcntl.F_DUPFD_CLOEXEC, 10)
            child_ends.append(high_command)
            high_reply = fcntl.fcntl(reply_write, fcntl.F_DUPFD_CLOEXEC, 10)
            child_ends.append(high_reply)
            log = os.open(self.log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
            child_ends.append(log)
            actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                       (os.POSIX_SPAWN_DUP2, log, 1), (os.POSIX_SPAWN_DUP2, log, 2),
                       (os.POSIX_SPAWN_DUP2, high_command, 3), (os.POSIX_SPAWN_DUP2, high_reply, 4)]
            # A process group of its own, so that close() reaches every helper
            # process it forks.
            self.pid = self._group = os.posix_spawn(self.executable, args, dict(os.environ),
                                                    file_actions=actions, setpgroup=0)
        finally:
            for fd in child_ends:
                os.close(fd)
        os.set_blocking(self._from_browser, False)
        self.send("Browser.getVersion", timeout=self.start_timeout)

    def close(self):
        """Ends the browser (politely, then by SIGKILL to its process group),
        reaps it and removes its profile. Safe to call more than once."""
        if self.pid is not None:
            if self._to_browser is not None:
                try:
                    self.send("Browser.close", timeout=5)
                except (BrowserError, OSError):
                    pass
            self._wait_exit(5)
        if self._group is not None:
            try:
                os.killpg(self._group, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            self._group = None
            if self.pid is not None:
                os.waitpid(self.pid, 0)
                self.pid = None
        for fd in (self._to_browser, self._from_browser):
            if fd is not None:
                os.close(fd)
        self._to_browser = self._from_browser = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def _wait_exit(self, seconds):
        deadline = time.monotonic() + seconds
        while self.pid is not None and time.monotonic() < deadline:
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.pid = None
            else:
                time.sleep(0.05)

    def log_tail(self, lines=20):
        """The last lines the browser wrote to its standard output and error."""
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except (OSError, AttributeError):
            return ""

    # --- messages -----------------------------------------------------------
    def post(self, method, params=None, session=None):
        """Sends a command without waiting for its reply; returns its id."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            try:
                data = data[os.write(self._to_browser, data):]
            except BrokenPipeError:
                raise BrowserError("the browser is gone\n" + self.log_tail())
        return self._next_id

    def send(self, method, params=None, session=None, timeout=COMMAND_TIMEOUT):
        """Sends a command and returns its result; BrowserError when it fails
        or no reply comes within timeout seconds."""
        number = self.post(method, params, session)
        self.pump(lambda: number in self._replies, timeout, "the reply to " + method)
        reply = self._replies.pop(number)
        if "error" in reply:
            raise BrowserError("%s: %s" % (method, reply["error"].get("message", reply["error"])))
        return reply.get("result", {})

    def pump(self, done, timeout, what):
        """Reads and dispatches messages until done() holds; BrowserError
        when timeout seconds pass first or the browser goes away."""
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("no %s within %g s" % (what, timeout))
            self._read(left)

    def drain(self):
        """Dispatches whatever messages have already arrived."""
        while self._read(0):
            pass

    def _read(self, timeout):
        """Reads what is there (waiting at most timeout seconds) and
        dispatches every complete message; whether anything came."""
        ready, _, _ = select.select([self._from_browser], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self._from_browser, 1 << 20)
        except BlockingIOError:
            return False
        if not chunk:
            raise BrowserError("the browser closed its pipe\n" + self.log_tail())
        self._buffer += chunk
        *messages, self._buffer = self._buffer.split(b"\0")
        for raw in messages:
            self._dispatch(json.loads(raw))
        return True

    def _dispatch(self, message):
        if "id" in message:
            if message["id"] in self._unanswered:
                self._unanswered.discard(message["id"])
            else:
                self._replies[message["id"]] = message
            return
        page = self._listeners.get(message.get("sessionId"))
        if page is not None:
            page._event(message["method"], message.get("params", {}))

    # --- pages --------------------------------------------------------------
    def open(self, url, headers=None, viewport=DESKTOP, timeout=LOAD_TIMEOUT):
        """A new tab of the given viewport that has loaded url (sending the
        extra request headers with each of its requests) up to its load
        event and network idle. BrowserError when the navigation fails or
        they do not come within timeout seconds. The headers never reach
        another origin: its requests are failed before they leave."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, target, session)
        self._listeners[session] = page
        try:
            page._prepare(headers or {}, viewport)
            page.load(url, timeout)
        except BrowserError:
            try:
                page.close()
            except BrowserError:
                pass
            raise
        return page


class Page:
    """One tab. Its issues are those since its last load began."""

    def __init__(self, browser, target, session):
        self.browser = browser
        self.target = target
        self.session = session
        self.viewport = None
        self.issues = []
        self.outside = []        # URLs of requests to other origins
        self._origin = None
        self._requests = {}      # request id -> url
        self._loader = None
        self._lifecycle = set()

    def send(self, method, params=None, timeout=COMMAND_TIMEOUT):
        return self.browser.send(method, params, self.session, timeout)

    def _prepare(self, headers, viewport):
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.send(domain + ".enable")
        self.send("Page.setLifecycleEventsEnabled", {"enabled": True})
        self.send("Fetch.enable", {"patterns": [{"urlPattern": "*", "requestStage": "Request"}]})
        if headers:
            self.send("Network.setExtraHTTPHeaders", {"headers": dict(headers)})
        self.set_viewport(viewport)

    def set_viewport(self, viewport):
        """Emulates a screen of viewport's size, with a phone's touch and
        viewport-meta handling when viewport.mobile."""
        self.viewport = viewport
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": viewport.width, "height": viewport.height,
                   "deviceScaleFactor": viewport.scale, "mobile": viewport.mobile})
        self.send("Emulation.setTouchEmulationEnabled", {"enabled": viewport.mobile})

    def load(self, url, timeout=LOAD_TIMEOUT):
        """Navigates to url and waits for its load event and then for its
        network to fall idle, so that the requests a browser makes after the
        load (the site icon) are seen too; clears the issues first."""
        self.issues, self.outside, self._requests = [], [], {}
        self._origin = _origin(url)
        self._lifecycle = set()
        self._loader = None
        result = self.send("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise BrowserError("%s: %s" % (url, result["errorText"]))
        self._loader = result.get("loaderId")
        self.browser.pump(lambda: "load" in self._lifecycle, timeout, "load event from " + url)
        self.browser.pump(lambda: "networkIdle" in self._lifecycle, timeout, "network idle after " + url)
        self.browser.drain()

    def _event(self, method, params):
        if method == "Page.lifecycleEvent":
            if self._loader and params.get("loaderId") == self._loader:
                self._lifecycle.add(params.get("name"))
        elif method == "Fetch.requestPaused":
            url = params["request"]["url"]
            if _needs_network(url) and _origin(url) != self._origin:
                self.outside.append(url)
                self._issue("outside", url)
                self._post("Fetch.failRequest", {"requestId": params["requestId"], "errorReason": "BlockedByClient"})
            else:
                self._post("Fetch.continueRequest", {"requestId": params["requestId"]})
        elif method == "Runtime.consoleAPICalled":
            if params.get("type") in ("error", "assert"):
                self._issue("console", " ".join(_remote_text(a) for a in params.get("args", [])))
        elif method == "Log.entryAdded":
            entry = params.get("entry", {})
            if entry.get("level") == "error":
                self._issue("log", "%s %s" % (entry.get("text", ""), entry.get("url", "")))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            self._issue("exception", details.get("exception", {}).get("description") or details.get("text", ""))
        elif method == "Network.requestWillBeSent":
            self._requests[params["requestId"]] = params["request"]["url"]
        elif method == "Network.responseReceived":
            response = params.get("response", {})
            if response.get("status", 0) >= 400:
                self._issue("status", "%s %s" % (response["status"], response.get("url", "")))
        elif method == "Network.loadingFailed":
            self._issue("failed", "%s %s" % (params.get("errorText", ""),
                                              self._requests.get(params.get("requestId"), "")))

    def _post(self, method, params):
        self.browser._unanswered.add(self.browser.post(method, params, self.session))

    def _issue(self, kind, text):
        self.issues.append(Issue(kind, text.strip()))

    # --- questions ------------------------------------------------------------
    def evaluate(self, expression, timeout=COMMAND_TIMEOUT):
        """The value of a JavaScript expression (a promise is awaited),
        returned by value; BrowserError when it throws."""
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise BrowserError("%s: %s" % (expression, details.get("exception", {}).get("description")
                                           or details.get("text")))
        return result["result"].get("value")

    def overflow(self):
        """(the page's scroll width, the viewport's width) in CSS pixels. A
        page readable on a phone has the first no larger than the second; a
        page without a viewport meta tag is laid out 980 pixels wide on a
        phone and so overflows."""
        return self.evaluate("document.documentElement.scrollWidth"), self.viewport.width

    def screenshot(self, path):
        """Saves the whole page, not only its viewport, as a PNG."""
        metrics = self.send("Page.getLayoutMetrics")
        size = metrics.get("cssContentSize") or metrics["contentSize"]
        clip = {"x": 0, "y": 0, "width": max(1, size["width"]), "height": max(1, size["height"]), "scale": 1}
        data = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True,
                                                    "clip": clip}, timeout=60)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        self.browser._listeners.pop(self.session, None)
        self.browser.send("Target.closeTarget", {"targetId": self.target})


def _remote_text(value):
    if "value" in value:
        return str(value["value"])
    return value.get("description") or value.get("type", "")
