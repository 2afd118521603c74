"""An idle host with the 10-second state poll running must stay cheap.

Two real hosts run side by side over the same interval, each under its own Xvfb with a
session bus, a tray watcher and a scripted engine: one whose state never changes, and the
reference, whose balance changes on every poll. Their CPU time (all threads, dead ones
included, in nanoseconds through the process's CPU clock) is read at the edges of
WINDOWS windows of one poll interval each; every window gives one figure in ms per
minute. A dbus-monitor on each bus counts every signal the host sends out (tray item and menu).

Targets: the unchanging host at most 30 ms of CPU per minute, and sends nothing when
nothing changed; the changing one costs one label update per poll. Neither polls faster
than every 10 seconds.

Environment: TARSEL_BENCH_WINDOWS (default 6), TARSEL_BUNDLE.
"""

import collections
import os
import subprocess
import sys
import threading
import time

from benchlib import Report, Series
from tarsel_harness import Harness, wait_for

TARGET_MS_PER_MINUTE = 30.0
POLL_INTERVAL = 10.0
SETTLE_SECONDS = 8.0
WATCHER_PATH = "/StatusNotifierWatcher"  # the test panel's own signals are not the host's

STATE = {"phase": "home", "unlocked": True, "balance_tsl": "12.5", "network": {"name": "main"},
         "node": {"state": "ok", "source": "peers", "block": 1234567}}


def process_cpu_seconds(pid: int) -> float:
    # The process-wide CPU clock of another process: MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_SCHED).
    return time.clock_gettime(((~pid) << 3) | 2)


def changing_routes(count: int) -> dict:
    """A /api/state route whose balance is new on every answer, `count` answers deep."""
    route = None
    for i in reversed(range(count)):
        state = dict(STATE, balance_tsl=f"{12.5 + i / 10:.1f}")
        route = {"status": 200, "content_type": "application/json", "body": state,
                 **({"then": {"/api/state": route}} if route else {})}
    return route


class SignalCounter:
    """Counts the host's signals on one bus by member, with the time each was read."""

    def __init__(self, h: Harness):
        self.proc = subprocess.Popen(["dbus-monitor", "--address", h.bus_address, "--profile", "type='signal'"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     start_new_session=True)
        h.callback(self.proc.kill)
        self.seen: list[tuple[float, str]] = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        # --profile: type time serial sender destination path interface member
        for line in self.proc.stdout:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 8 and fields[0] == "sig" and fields[3] != "org.freedesktop.DBus" \
                    and fields[5] != WATCHER_PATH:
                self.seen.append((time.monotonic(), fields[7]))

    def between(self, start: float, end: float) -> collections.Counter:
        return collections.Counter(member for at, member in list(self.seen) if start <= at < end)


class Side:
    def __init__(self, h: Harness, name: str, routes: dict | None):
        self.name = name
        h.start_display()
        h.start_session_bus()
        tray = h.start_tray_host()
        self.signals = SignalCounter(h)
        self.engine = h.fake_engine()
        if routes is None:
            self.engine.set_state(STATE)
        else:
            self.engine.update(routes={"/api/state": routes})
        self.host = h.start_host(**self.engine.env(), LANG="en_US.UTF-8")
        self.tray = tray
        self.cpu = Series(f"{name:<9}", "ms/min")
        self.polls = 0
        self.signal_counts: collections.Counter = collections.Counter()

    def ready(self) -> None:
        item = self.tray.item()
        wait_for(lambda: (item.label or "").endswith(" TSL"), timeout=30, what=f"{self.name}: first state shown")

    def polls_so_far(self) -> int:
        return len(self.engine.requests("/api/state"))


def main() -> int:
    windows = max(1, int(os.environ.get("TARSEL_BENCH_WINDOWS", "6")))
    report = Report("idle cost: the host's poll with an unchanging state, against a changing balance")
    with Harness() as h_steady, Harness() as h_changing:
        steady = Side(h_steady, "unchanged", None)
        changing = Side(h_changing, "changing", changing_routes(windows + 20))
        sides = (steady, changing)
        for side in sides:
            side.ready()
        time.sleep(SETTLE_SECONDS)

        started = time.monotonic()
        before = {s.name: (process_cpu_seconds(s.host.pid), s.polls_so_far()) for s in sides}
        edges = [(started, {s.name: before[s.name][0] for s in sides})]
        for i in range(windows):
            time.sleep(max(0.0, started + (i + 1) * POLL_INTERVAL - time.monotonic()))
            edges.append((time.monotonic(), {s.name: process_cpu_seconds(s.host.pid) for s in sides}))
        ended = edges[-1][0]
        for side in sides:
            if not side.host.running():
                report.miss(f"{side.name}: the host ended during the measurement")
                return report.status()
            side.polls = side.polls_so_far() - before[side.name][1]
            side.signal_counts = side.signals.between(started, ended)
            for (t0, cpu0), (t1, cpu1) in zip(edges, edges[1:]):
                side.cpu.add((cpu1[side.name] - cpu0[side.name]) * 1000.0 * 60.0 / (t1 - t0))

    elapsed = ended - started
    report.limit(f"CPU per minute, {windows} windows of {POLL_INTERVAL:g} s, the host with an unchanging state",
                 steady.cpu, TARGET_MS_PER_MINUTE, reference=changing.cpu, digits=1)
    most_polls = int(elapsed / POLL_INTERVAL) + 1
    for side in sides:
        sent = ", ".join(f"{member} {n}" for member, n in sorted(side.signal_counts.items())) or "nothing"
        report.note(f"{side.name}: {side.polls} polls in {elapsed:.1f} s; the host sent: {sent}")
        if side.polls == 0:
            report.miss(f"{side.name}: no poll during the measurement")
        if side.polls > most_polls:
            report.miss(f"{side.name}: {side.polls} polls, faster than every {POLL_INTERVAL:g} s")
    if steady.signal_counts:
        report.miss(f"the unchanging host sent {sum(steady.signal_counts.values())} tray signals "
                    f"in {steady.polls} polls (target: none)")
    labels = changing.signal_counts.get("XAyatanaNewLabel", 0)
    if changing.polls and labels > changing.polls:
        report.miss(f"the changing host sent {labels} label updates in {changing.polls} polls (target: one per poll)")
    else:
        report.note(f"changing: {labels} label updates in {changing.polls} polls (target: one per poll)")
    return report.status()


if __name__ == "__main__":
    sys.exit(main())
