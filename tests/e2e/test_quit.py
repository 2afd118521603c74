"""Quitting while work is open: a page panel, an alert, the fingerprint prompt, engine
requests in flight and timers pending. Each quit ends promptly with status 0, says nothing
beyond the host's own lines on standard error, and leaves no process behind."""

import re
import signal
import time
import unittest

from tarsel_harness import HarnessTestCase, Reply, processes_in_group, wait_for
from test_page_bridge import BridgeCase

MISSING = ("The engine or the signer is missing from the app bundle. "
           "Install Tarsel Wallet again.")
# The one line of the host's own these runs may write.
OWN_LINES = re.compile(r"^tarsel-wallet: " + re.escape(MISSING) + r"$")
CONFIRM_PAGE = """<!doctype html><title>confirm</title><body><script>
window.webkit.messageHandlers.biometric.postMessage({id: 1, op: 'confirm', nonce: 'n1'});
</script></body>"""
PANEL_PAGE = """<!doctype html><title>panel</title><body><script>
fetch('/api/state').then(() => {{ {call}; fetch('/answered'); }});
</script></body>"""


class QuitCheck:
    """Mixed into the cases below: a desktop with a tray host, so that whatever else appears
    on standard error is the host's doing; the quit itself and what must hold after it."""

    def start_desktop_services(self):
        self.h.start_session_bus()
        self.h.start_tray_host()

    def quit_and_check(self, host, within: float, sig=signal.SIGTERM):
        started = time.monotonic()
        host.signal(sig)
        self.assertEqual(host.wait(within + 5), 0)
        self.assertLess(time.monotonic() - started, within)
        wait_for(lambda: not processes_in_group(host.pid), timeout=5, what="no process left in the host's group")
        strays = [line for line in host.stderr.splitlines() if line.strip() and not OWN_LINES.match(line)]
        self.assertEqual(strays, [], "nothing but the host's own lines on standard error")


class QuitOverWindowWork(QuitCheck, HarnessTestCase):
    def setUp(self):
        super().setUp()
        self.h.start_display()
        self.start_desktop_services()
        self.ui = self.h.bundle() / "Contents/Resources/ui"

    def dialog(self, host):
        return wait_for(lambda: self.h.dialogs(host.pid), what="a panel")[0]

    def test_quit_while_a_page_panel_is_open(self):
        for call in ("alert('still open')", "confirm('still open?')"):
            with self.subTest(call=call):
                (self.ui / "index.html").write_text(PANEL_PAGE.format(call=call))
                host, journal = self.h.start_with_engine()
                self.dialog(host)
                # The page's script waits for the panel's answer, which never comes.
                self.assertEqual(journal.requests("answered"), [])
                self.quit_and_check(host, within=4.0)

    def test_quit_while_the_start_up_alert_is_open(self):
        (self.h.bundle() / "Contents/MacOS/reveze-viziza").unlink()
        host = self.h.start_host()
        self.dialog(host)
        self.assertEqual(self.h.main_windows(host.pid), [], "the window waits for the alert's answer")
        self.quit_and_check(host, within=2.0)

    def test_quit_while_engine_requests_and_timers_are_pending(self):
        # The first state poll is held by the engine for longer than the test lasts, and the
        # ten-second poll timer is pending.
        scenario = {"endpoints": {"api/state": {"delay_ms": 60000}}}
        (self.ui / "index.html").write_text("<!doctype html><title>quiet</title><body>quiet</body>")
        host, journal = self.h.start_with_engine(scenario=scenario)
        wait_for(lambda: journal.requests("api/state"), what="the first state poll")
        self.quit_and_check(host, within=4.0, sig=signal.SIGINT)

    def test_a_snapshot_run_that_fell_back_to_the_engine_quits_at_once(self):
        # Without a usable URL the run starts as usual, engine included; that engine would
        # sit out the whole grace time, and a snapshot run does not wait for it.
        for url_args in ([], ["--url", "not a url"]):
            with self.subTest(url=url_args):
                host, journal = self.h.start_with_engine("--snapshot", str(self.h.root / "s.png"), *url_args,
                                                         scenario={"ignore_eof": True})
                wait_for(lambda: journal.requests("api/state"), what="the engine announced and polled")
                self.quit_and_check(host, within=3.0)
                self.assertFalse((self.h.root / "s.png").exists())

    def test_quit_while_the_engine_holds_a_fingerprint_request(self):
        # A snapshot run has no engine to stop: the quit is at once, and the held request
        # is broken off rather than waited for. The page's server stands in for the engine.
        server = self.h.serve({
            "/": CONFIRM_PAGE,
            "/api/biometric/status": Reply(body='{"ok":true}', content_type="application/json"),
            "/api/biometric/challenge": Reply(body='{"reason":"sign"}', content_type="application/json", delay=30),
        })
        bus = self.h.fprint_bus()
        host = self.h.start_host("--snapshot", str(self.h.root / "s.png"), "--url", server.url("/"),
                                 DBUS_SYSTEM_BUS_ADDRESS=bus.address,
                                 TARSEL_HOST_LINE='{"token":"tok","biometric_file":"/tmp/none"}')
        wait_for(lambda: server.requests_for("/api/biometric/challenge"), what="the challenge request held")
        self.quit_and_check(host, within=3.0)
        # Nothing reached the engine after the quit began: no outcome report for the page.
        self.assertEqual(server.requests_for("/api/biometric/report"), [])


class QuitOverTheFingerprintPrompt(QuitCheck, BridgeCase):
    def test_quit_while_the_prompt_is_up_and_requests_wait_behind_it(self):
        self.start_desktop_services()
        self.start()
        self.remote.eval("window.__post({id: 1, op: 'enrol'}); window.__post({id: 2, op: 'status'}); true")
        self.prompt()
        self.quit_and_check(self.host, within=4.0)
        # The reader was let go; an answer that reached the page before the window went
        # says the prompt was cancelled.
        self.bus.wait_for(lambda: not self.bus.state(self.device)["verifying"], timeout=5, what="the reader let go")
        for reply in self.remote.replies_for(1):
            self.assertEqual(reply["reply"]["code"], "cancelled")
        # The cancelled flow's outcome was not reported to the stopping engine.
        self.assertEqual(self.reports(), [])


if __name__ == "__main__":
    unittest.main()
