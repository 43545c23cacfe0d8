"""The browser harness finds what it is meant to find: small pages served on
127.0.0.1 by the test itself, one with a planted fault of every kind the
dashboard's test looks for, and clean ones on which it must find nothing."""

import os
import struct
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from browser import DESKTOP, PHONE, Browser, BrowserError, basic_authorization, chromium_unavailable

# 192.0.2.0/24 is reserved for documentation: nothing there ever answers, so
# a page that waited for it would wait until the browser gives up.
OUTSIDE = "http://192.0.2.1/x.js"

# A 1x1 PNG.
PIXEL = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                      "1f15c4890000000d49444154789c6360606060000000050001a5f645400000000049454e44ae426082")

FAULTY = """<!doctype html><html><head><title>faulty</title></head><body>
<script>console.error("planted console error")</script>
<script>throw new Error("planted exception")</script>
<img src="/missing.png" alt="">
<script src="%s"></script>
</body></html>""" % OUTSIDE

# A script the page's own policy forbids: the browser refuses it and logs why.
REFUSED = """<!doctype html><html><head><meta http-equiv="Content-Security-Policy"
content="default-src 'none'; img-src data:"><link rel="icon" href="data:,"><title>refused</title></head>
<body><script>document.title = "ran";</script></body></html>"""

# Tall, so that a screenshot of the viewport alone would be visibly short.
CLEAN = """<!doctype html><html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>clean</title><link rel="icon" href="data:,"><link rel="stylesheet" href="/style.css"></head>
<body><h1 data-figure="answer">42</h1><img src="/pixel.png" alt="">
<div style="height: 2000px">tall</div><p>end</p></body></html>"""

# No viewport meta tag and a fixed width: unreadable on a phone.
WIDE = """<!doctype html><html><head><title>wide</title><link rel="icon" href="data:,"></head>
<body><table style="width: 900px"><tr><td>wide</td></tr></table></body></html>"""

HANGING = """<!doctype html><html><head><title>hanging</title><link rel="icon" href="data:,"></head>
<body><script src="/hang.js"></script></body></html>"""


class Site(ThreadingHTTPServer):
    """Serves the pages above on 127.0.0.1 and records (path, Authorization)
    of every request. /hang.js answers only once release() is called."""

    daemon_threads = True

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.released = threading.Event()
        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server_address[1], path)

    def release(self):
        self.released.set()

    def stop(self):
        self.release()
        self.shutdown()
        self.server_close()
        self.thread.join(10)


class Handler(BaseHTTPRequestHandler):
    PAGES = {"/faulty.html": ("text/html", FAULTY), "/clean.html": ("text/html", CLEAN),
             "/wide.html": ("text/html", WIDE),
             "/refused.html": ("text/html", REFUSED), "/hanging.html": ("text/html", HANGING),
             "/style.css": ("text/css", "h1 { color: #234; }"), "/pixel.png": ("image/png", PIXEL),
             "/hang.js": ("text/javascript", "")}

    def do_GET(self):
        with self.server.lock:
            self.server.requests.append((self.path, self.headers.get("Authorization")))
        if self.path == "/hang.js":
            self.server.released.wait(30)
        kind, body = self.PAGES.get(self.path, ("text/plain", None))
        status = 200 if body is not None else 404
        data = body if isinstance(body, bytes) else (body or "not found").encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def require_browser(test):
    why = chromium_unavailable()
    if why:
        if os.environ.get("CI"):
            test.fail(why)
        test.skipTest(why)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s is no PNG" % path)
    return struct.unpack(">II", head[16:24])


class BrowserHarness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site()
        cls.browser = None
        if chromium_unavailable():
            return
        cls.browser = Browser().__enter__()

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        cls.site.stop()

    def setUp(self):
        require_browser(self)
        with self.site.lock:
            self.site.requests.clear()

    def open(self, path, **kwargs):
        page = self.browser.open(self.site.url(path), **kwargs)
        self.addCleanup(page.close)
        return page

    def test_every_planted_fault_is_reported(self):
        faulty = [("console", "planted console error"),
                  ("exception", "planted exception"),
                  ("status", "404 " + self.site.url("/missing.png")),
                  ("log", "/missing.png"),
                  ("outside", OUTSIDE),
                  ("failed", OUTSIDE),
                  # No icon of its own: the browser's request for one after
                  # the load fails too.
                  ("status", "404 " + self.site.url("/favicon.ico"))]
        cases = [("/faulty.html", faulty, [OUTSIDE]),
                 ("/refused.html", [("log", "Content Security Policy")], [])]
        for path, expected, outside in cases:
            page = self.open(path)
            for kind, text in expected:
                with self.subTest(path=path, kind=kind, text=text):
                    self.assertTrue(any(i.kind == kind and text in i.text for i in page.issues),
                                    "no %s issue naming %r among %s" % (kind, text, page.issues))
            self.assertEqual(page.outside, outside)
        self.assertEqual(page.evaluate("document.title"), "refused")

    def test_clean_page_gives_no_issue_and_sends_the_extra_header_everywhere(self):
        authorization = basic_authorization("admin", "pw:with colon")
        page = self.open("/clean.html", headers={"Authorization": authorization})
        self.assertEqual(page.issues, [])
        self.assertEqual(page.outside, [])
        self.assertEqual(page.evaluate("document.querySelector('[data-figure=answer]').textContent"), "42")
        with self.site.lock:
            requests = list(self.site.requests)
        self.assertEqual(sorted(path for path, _ in requests), ["/clean.html", "/pixel.png", "/style.css"])
        self.assertEqual({header for _, header in requests}, {"Basic YWRtaW46cHc6d2l0aCBjb2xvbg=="})

    def test_overflow_on_a_phone(self):
        cases = [("/clean.html", DESKTOP, False), ("/clean.html", PHONE, False),
                 ("/wide.html", DESKTOP, False), ("/wide.html", PHONE, True)]
        for path, viewport, overflows in cases:
            with self.subTest(path=path, viewport=viewport):
                page = self.open(path, viewport=viewport)
                scroll, width = page.overflow()
                self.assertEqual(width, viewport.width)
                self.assertEqual(scroll > width, overflows, "scroll width %d, viewport %d" % (scroll, width))

    def test_evaluate_returns_values_and_raises_on_a_throw(self):
        page = self.open("/clean.html")
        self.assertEqual(page.evaluate("({a: [1, 'two'], b: null})"), {"a": [1, "two"], "b": None})
        self.assertEqual(page.evaluate("Promise.resolve(7)"), 7)
        with self.assertRaisesRegex(BrowserError, "nope"):
            page.evaluate("(() => { throw new Error('nope'); })()")

    def test_screenshot_holds_the_whole_page(self):
        for viewport in (DESKTOP, PHONE):
            with self.subTest(viewport=viewport):
                page = self.open("/clean.html", viewport=viewport)
                path = os.path.join(self.browser.dir, "shot.png")
                page.screenshot(path)
                width, height = png_size(path)
                self.assertEqual(width, viewport.width * viewport.scale)
                self.assertGreater(height, 2000 * viewport.scale)

    def test_a_load_that_never_ends_is_given_up(self):
        self.addCleanup(self.site.released.clear)
        with self.assertRaisesRegex(BrowserError, "no load event"):
            self.browser.open(self.site.url("/hanging.html"), timeout=2)
        self.site.release()


class BrowserLife(unittest.TestCase):
    def test_browser_is_reaped_and_its_profile_removed_even_after_a_failure(self):
        require_browser(self)
        with self.assertRaises(RuntimeError):
            with Browser() as browser:
                pid, folder = browser.pid, browser.dir
                self.assertTrue(os.path.isdir(folder))
                raise RuntimeError("the test failed inside")
        self.assertFalse(os.path.exists("/proc/%d" % pid), "the browser process is still there")
        self.assertFalse(os.path.exists(folder))

    def test_a_browser_that_cannot_start_is_reported(self):
        with self.assertRaises((BrowserError, OSError)):
            with Browser(executable="/nonexistent/chromium"):
                pass


if __name__ == "__main__":
    unittest.main()
