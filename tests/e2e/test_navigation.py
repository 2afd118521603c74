"""Navigation rule and the page's alert and confirm panels, in the real window."""

import time
import unittest
import urllib.parse

from tarsel_harness import HarnessTestCase, wait_for

# Pages report back through /report?what=...; the host keeps them loaded for a minute.
PAGES = {
    "/links": """<!doctype html><title>links</title><body>
<a id="ext" href="https://example.org/path?q=1">external</a>
<a id="local" href="http://127.0.0.1:{port}/landed?x=1">local</a>
<a id="byname" href="http://localhost:{port}/landed">by name</a>
<a id="v6" href="http://[::1]:{port}/landed">v6</a>
<a id="blank" target="_blank" href="https://example.net/blank"
   style="position:fixed;left:100px;top:200px;width:300px;height:100px;display:block;background:#345">blank</a>
<script>
const click = (id) => document.getElementById(id).click();
window.addEventListener('load', () => setTimeout(() => {{
  const step = new URLSearchParams(location.search).get('click');
  if (step === 'open') {{ window.open('https://example.com/popup'); window.open('/landed?popup=1'); }}
  else if (step) click(step);
}}, 200));
</script>""",
    "/frame": """<!doctype html><title>frame</title><body>
<iframe src="https://example.com/framed"></iframe><iframe src="/landed?frame=1"></iframe>""",
    "/landed": "<!doctype html><title>landed</title><body>landed",
    "/panels": """<!doctype html><title>panels</title><body><script>
window.addEventListener('load', () => setTimeout(() => {{
  const kind = new URLSearchParams(location.search).get('kind');
  let result;
  if (kind === 'alert') {{ alert('Heads up'); result = 'done'; }}
  else {{ result = String(confirm('Really?')); }}
  fetch('/report?what=' + result);
}}, 300));
</script>""",
}


class NavigationTest(HarnessTestCase):
    def setUp(self):
        super().setUp()
        self.h.start_display()
        self.browser = self.h.install_browser_recorder()
        self.server = self.h.serve()
        for path, body in PAGES.items():
            self.server.set(path, body.format(port=self.server.port))

    def open(self, path):
        # Snapshot mode keeps the page on screen without an engine; the delay keeps it open.
        return self.h.start_host("--snapshot", str(self.h.root / "s.png"), "--url", self.server.url(path),
                                 TARSEL_SNAPSHOT_DELAY="120")

    def opened_in_browser(self):
        return self.browser.read_text().splitlines() if self.browser.exists() else []

    def test_links(self):
        port = self.server.port
        cases = [
            # (link, what the browser got, whether the window went there)
            ("ext", ["https://example.org/path?q=1"], False),
            ("local", [], True),
            ("byname", [f"http://localhost:{port}/landed"], False),
            ("v6", [f"http://[::1]:{port}/landed"], False),
        ]
        for link, browser, stays in cases:
            with self.subTest(link=link):
                if self.browser.exists():
                    self.browser.unlink()
                self.server.requests.clear()
                host = self.open(f"/links?click={link}")
                if browser:
                    wait_for(lambda: self.opened_in_browser() == browser, what=f"browser for {link}")
                else:
                    wait_for(lambda: self.server.requests_for("/landed"), what="local landing")
                self.assertEqual(bool(self.server.requests_for("/landed")), stays)
                self.assertEqual(self.opened_in_browser(), browser)
                host.end()

    def test_target_blank_goes_by_the_same_rule(self):
        # A new-window request needs a real click: the page may not open windows by itself.
        host = self.open("/links")
        window = wait_for(lambda: self.h.find_windows(pid=host.pid), what="window")[0]
        wait_for(lambda: self.server.requests_for("/links"), what="page")
        time.sleep(0.5)
        self.h.click(window, 200, 250)
        wait_for(lambda: self.opened_in_browser() == ["https://example.net/blank"], what="browser")

    def test_window_open_opens_no_window(self):
        host = self.open("/links?click=open")
        wait_for(lambda: self.server.requests_for("/links"), what="page")
        wait_for(lambda: len(self.h.find_windows(pid=host.pid)) >= 1, what="window")
        # Give the page's script time to run: no second window, nothing landed, no browser.
        wait_for(lambda: len(self.server.requests) >= 1, what="requests")
        time.sleep(1.5)
        self.assertEqual(len(self.h.find_windows(pid=host.pid)), 1)
        self.assertEqual(self.server.requests_for("/landed"), [])

    def test_iframes_follow_the_same_rule(self):
        self.open("/frame")
        wait_for(lambda: self.opened_in_browser() == ["https://example.com/framed"], what="framed address in browser")
        wait_for(lambda: self.server.requests_for("/landed"), what="local frame")

    def test_panels(self):
        cases = [("alert", "Return", "done"), ("confirm", "Return", "true"), ("confirm", "Escape", "false")]
        for kind, key, result in cases:
            with self.subTest(kind=kind, key=key):
                self.server.requests.clear()
                host = self.open(f"/panels?kind={kind}")
                dialog = wait_for(lambda: self.h.dialogs(host.pid), what="panel")[0]
                self.assertEqual(self.h.x("xdotool", "getwindowname", dialog).strip(), "Tarsel Wallet")
                self.assertEqual(self.server.requests_for("/report"), [], "the script waits for the answer")
                self.h.key(dialog, key)
                reports = wait_for(lambda: self.server.requests_for("/report"), what="page's report")
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(reports[0].path).query)
                self.assertEqual(query["what"], [result])
                host.end()


if __name__ == "__main__":
    unittest.main()
