"""An idle host with the 10-second state poll running must stay cheap.

Starts the real host under Xvfb with a session bus, a tray watcher and a scripted
engine, lets it settle, then reads the host's CPU time (user plus system, from
/proc/PID/stat) at the start and end of a measured interval. Prints the cost per minute
and the number of polls, and fails when the cost is above the target or the host polls
faster than every 10 seconds.

Environment: TARSEL_BENCH_SECONDS (measured interval, default 60), TARSEL_BUNDLE.
"""

import os
import sys
import time

from tarsel_harness import Harness, wait_for

TARGET_MS_PER_MINUTE = 30.0
POLL_INTERVAL = 10.0
SETTLE_SECONDS = 8.0

STATE = {"phase": "home", "unlocked": True, "balance_tsl": "12.5", "network": {"name": "main"},
         "node": {"state": "ok", "source": "peers", "block": 1234567}}


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # after the command: state(0) ... utime(11) stime(12), in clock ticks
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main() -> int:
    seconds = float(os.environ.get("TARSEL_BENCH_SECONDS", "60"))
    with Harness() as h:
        h.start_display()
        h.start_session_bus()
        tray = h.start_tray_host()
        engine = h.fake_engine()
        engine.set_state(STATE)
        host = h.start_host(**engine.env(), LANG="en_US.UTF-8")
        item = tray.item()
        wait_for(lambda: item.label == " 12.5 TSL", timeout=30, what="first state shown")
        time.sleep(SETTLE_SECONDS)

        polls_before = len(engine.requests("/api/state"))
        cpu_before = cpu_seconds(host.pid)
        started = time.monotonic()
        time.sleep(seconds)
        cpu_after = cpu_seconds(host.pid)
        elapsed = time.monotonic() - started
        polls = len(engine.requests("/api/state")) - polls_before
        if not host.running():
            print("the host ended during the measurement", file=sys.stderr)
            return 1

        ms_per_minute = (cpu_after - cpu_before) * 1000.0 * 60.0 / elapsed
        most_polls = int(elapsed / POLL_INTERVAL) + 1
        print(f"idle host: {ms_per_minute:.1f} ms CPU per minute over {elapsed:.1f} s "
              f"(target at most {TARGET_MS_PER_MINUTE:.0f}); {polls} polls (at most {most_polls})")
        failed = False
        if ms_per_minute > TARGET_MS_PER_MINUTE:
            print("FAIL: idle CPU above target", file=sys.stderr)
            failed = True
        if polls > most_polls:
            print("FAIL: polling faster than every 10 seconds", file=sys.stderr)
            failed = True
        if polls == 0:
            print("FAIL: no poll during the measurement", file=sys.stderr)
            failed = True
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
