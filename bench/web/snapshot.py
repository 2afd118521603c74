"""Snapshot mode against a headless browser taking the same picture.

The host's `--snapshot` at 1600 x 1000 (under Xvfb) and `chromium --headless --screenshot`
at the same size take the same static wallet page from the same local server, alternating.
The host's overhead is its wall time, launch to exit, less the CAPTURE_WAIT seconds it
waits on purpose before the picture; the browser's is its whole wall time. Both must leave
a PNG behind.

Target: the host's overhead at most that of the headless browser (ratio 1.0).
chromium is installed on first use through `scripts/install-deps.sh browser`.

Environment: TARSEL_BUNDLE, TARSEL_BENCH_RUNS (default 5).
"""

import subprocess
import sys
import time

from benchlib import Report, Series, alternate, require_program, runs, serve_page
from tarsel_harness import Harness

CAPTURE_WAIT = 3.5
WIDTH, HEIGHT = 1600, 1000
RATIO = 1.0
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def main() -> int:
    chromium = require_program("chromium", "browser")
    report = Report("snapshot mode: host against headless chromium")
    host_series = Series("host    ", "s")
    browser_series = Series("chromium", "s")
    with Harness() as h:
        h.start_display()
        h.start_session_bus()
        page = serve_page(h).url("/")
        binary = str(h.binary())
        profile = h.root / "chromium-profile"
        serial = iter(range(1_000_000))

        def timed(argv: list[str], env: dict[str, str], picture) -> float:
            started = time.monotonic()
            done = subprocess.run(argv, env=env, cwd=h.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=120)
            elapsed = time.monotonic() - started
            if done.returncode != 0 or not picture.exists() or picture.read_bytes()[:8] != PNG_MAGIC:
                raise SystemExit(f"{argv[0]} made no picture (status {done.returncode}):\n"
                                 f"{done.stderr.decode(errors='replace')[-2000:]}")
            return elapsed

        def host_run(measured: bool) -> None:
            picture = h.root / f"host-{next(serial)}.png"
            elapsed = timed([binary, "--snapshot", str(picture), "--url", page, "--size", f"{WIDTH}x{HEIGHT}"],
                            h.env(), picture)
            if measured:
                host_series.add(elapsed - CAPTURE_WAIT)

        def browser_run(measured: bool) -> None:
            picture = h.root / f"chromium-{next(serial)}.png"
            # As root the browser's own sandbox refuses to start; the page is our own.
            elapsed = timed([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                             f"--user-data-dir={profile}", f"--window-size={WIDTH},{HEIGHT}",
                             f"--screenshot={picture}", page], h.env(DISPLAY=None), picture)
            if measured:
                browser_series.add(elapsed)

        alternate(runs(5), {"host": host_run, "chromium": browser_run})

    report.compare(f"snapshot overhead at {WIDTH} x {HEIGHT} (host: wall time less its {CAPTURE_WAIT:g} s wait)",
                   host_series, browser_series, RATIO)
    return report.status()


if __name__ == "__main__":
    sys.exit(main())
