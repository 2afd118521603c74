"""The smoke report: one line about the window after every finished navigation."""

import subprocess
import unittest

from tarsel_harness import HarnessTestCase, wait_for

FIRST = """<!doctype html><title>first</title><body>first
<script>setTimeout(() => { location.href = '/second?y=2'; }, %d);</script>"""
SECOND = "<!doctype html><title>second</title><body>second"


class SmokeReportTest(HarnessTestCase):
    def setUp(self):
        super().setUp()
        self.h.start_display()
        self.smoke = self.h.root / "smoke.txt"

    def start(self, navigate_after_ms=300, **env):
        server = self.h.serve({"/first": FIRST % navigate_after_ms, "/second": SECOND})
        env.setdefault("TARSEL_WALLET_SMOKE_FILE", str(self.smoke))
        return self.h.start_host("--snapshot", str(self.h.root / "s.png"), "--url", server.url("/first?x=1"),
                                 "--size", "1600x1000", TARSEL_SNAPSHOT_DELAY="2", **env), server

    def read_lines(self):
        return self.smoke.read_text().splitlines(keepends=True) if self.smoke.exists() else []

    def test_second_navigation_replaces_the_line(self):
        host, server = self.start()
        wait_for(lambda: server.requests_for("/first"), what="first page")
        wait_for(lambda: self.read_lines(), what="first report")
        self.assertRegex(self.read_lines()[0], r"^window 1600x1000 visible=true on_screen=true key=(true|false) "
                                               r"page=/first title=Tarsel Wallet\n$")
        wait_for(lambda: "page=/second " in "".join(self.read_lines()), what="second report")
        host.wait(60)
        self.assertEqual(self.read_lines(),
                         ["window 1600x1000 visible=true on_screen=true key=true page=/second title=Tarsel Wallet\n"])

    def test_no_file_when_the_variable_is_unset_or_empty(self):
        for value in (None, ""):
            with self.subTest(value=value):
                host, server = self.start(navigate_after_ms=100, TARSEL_WALLET_SMOKE_FILE=value)
                wait_for(lambda: server.requests_for("/second"), what="second page")
                host.wait(60)
                self.assertFalse(self.smoke.exists())
                self.assertEqual(sorted(p.name for p in self.h.root.iterdir() if p.name.startswith("smoke")), [])

    def test_covered_window_is_visible_but_not_on_screen(self):
        host, server = self.start(navigate_after_ms=2500)
        wait_for(lambda: self.h.find_windows(pid=host.pid), what="host window")
        # A window that covers the whole screen, stacked above the host's.
        cover = subprocess.Popen(["xmessage", "-geometry", "1920x1200+0+0", "cover"], env=self.h.env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(cover.wait, 5)
        self.addCleanup(cover.kill)
        wait_for(lambda: self.h.find_windows(name="xmessage"), what="cover window")
        wait_for(lambda: "page=/second " in "".join(self.read_lines()), what="second report")
        self.assertIn(" visible=true on_screen=false ", self.read_lines()[0])


if __name__ == "__main__":
    unittest.main()
