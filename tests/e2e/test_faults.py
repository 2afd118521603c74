"""Faults the host must survive: an engine that floods its output, and many starts and quits."""

import os
import signal
import unittest
from pathlib import Path

from tarsel_harness import HarnessTestCase, processes_in_group, wait_for


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


class FaultTest(HarnessTestCase):
    def setUp(self):
        super().setUp()
        self.h.start_display()
        self.smoke = self.h.root / "smoke.txt"

    def page_loaded(self):
        return self.smoke.exists() and " page=/ " in self.smoke.read_text()

    def start(self, name, **config):
        engine = self.h.fake_engine(name=name)
        engine.update(**config)
        env = {**engine.env(), "TARSEL_WALLET_SMOKE_FILE": str(self.smoke)}
        if "LSAN_OPTIONS" in os.environ:
            # The sanitizer's hold on freed memory is not the host's: measure the host.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))
        host = self.h.start_host(**env)
        return host, engine

    def test_a_flooding_engine_leaves_the_window_working(self):
        # 64 MiB of output before the first look: far beyond any announcement, small enough
        # for a shared machine. Lines flow on for ever; the one line stops at twice that,
        # since the host rightly holds all of an unfinished line.
        mark = 64 << 20
        for kind, most_kib, stop in (("lines", 48 << 10, 0), ("line", (64 + 48) << 10, 2 * mark)):
            with self.subTest(kind):
                if self.smoke.exists():
                    self.smoke.unlink()
                host, engine = self.start(f"engine-{kind}", flood={"kind": kind, "mark_bytes": mark,
                                                                  "stop_bytes": stop})
                wait_for(self.page_loaded, timeout=60, what="the page")
                before = rss_kib(host.pid)
                # The engine only gets that far once the host has read what came before.
                wait_for(lambda: "mark" in engine.events(), timeout=120, what="the flood's mark")
                # Lines are dropped as they end; an endless line is held, and nothing more.
                self.assertLess(rss_kib(host.pid) - before, most_kib, "memory the flood left in the host")
                # The window still answers the user while the flood goes on: Ctrl+Q quits.
                window = self.h.main_windows(host.pid)[0]
                self.h.key(window, "ctrl+q")
                self.assertEqual(host.wait(30), 0)
                wait_for(lambda: not processes_in_group(host.pid), timeout=10, what="no stray processes")

    def test_fifty_starts_and_quits_leave_nothing(self):
        runtime = Path(self.h.env()["XDG_RUNTIME_DIR"])
        tmp = self.h.root / "tmp"
        tmp.mkdir()
        engine = self.h.fake_engine()
        env = {**engine.env(), "TARSEL_WALLET_SMOKE_FILE": str(self.smoke), "TMPDIR": str(tmp)}
        listing = lambda: sorted(p.name for p in runtime.iterdir()) if runtime.exists() else []  # noqa: E731
        for cycle in range(50):
            with self.subTest(cycle=cycle):
                if self.smoke.exists():
                    self.smoke.unlink()
                polls = len(engine.requests("/api/state"))
                host = self.h.start_host(**env)
                wait_for(self.page_loaded, timeout=60, what="the page")
                # The state poll has run at least once: the host is in its working state.
                wait_for(lambda: len(engine.requests("/api/state")) > polls, what="a state poll")
                fds = open_fds(host.pid)
                if cycle == 0:
                    first_fds = fds
                self.assertLessEqual(fds, first_fds + 4, "descriptors grew from one run to the next")
                host.signal(signal.SIGTERM)
                self.assertEqual(host.wait(30), 0)
                wait_for(lambda: not processes_in_group(host.pid), timeout=10, what="no stray processes")
                self.assertEqual(list(tmp.iterdir()), [], "temporary files left behind")
                # What the first run made (the settings cache) stays; later runs add nothing.
                if cycle == 0:
                    first_runtime = listing()
                self.assertEqual(listing(), first_runtime, "runtime files left behind")


if __name__ == "__main__":
    unittest.main()
