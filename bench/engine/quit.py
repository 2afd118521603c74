"""Quitting: how soon the host ends once its engine has, and after a SIGTERM.

The host runs with an engine that announces the static wallet page at once and ends as
soon as its standard input closes (cooperative). Once the page has loaded, the host gets
SIGTERM; it closes the engine's input, the engine ends, and the host ends. The end of each
process is taken from a pidfd, so the two times are on one clock. The reference for
SIGTERM to exit is the bare WebKitGTK window ending its main loop on SIGTERM.

Target: from the engine's exit to the host's at most 50 ms. SIGTERM to exit is shown
with its ratio to the bare window, without a target.

Environment: TARSEL_BUNDLE, TARSEL_BARE_WINDOW, TARSEL_BENCH_RUNS (default 7).
"""

import signal
import sys
import time

from benchlib import (HOST_QUERY, Report, Series, alternate, exit_times, install_announcing_engine,
                      require_bare_window, runs, serve_page, wait_for_file)
from tarsel_harness import Harness, HostProcess

TARGET_SECONDS = 0.050
SETTLE_SECONDS = 1.0


def main() -> int:
    bare = require_bare_window()
    report = Report("quit: the host after its engine's exit, and after SIGTERM")
    after_engine = Series("host  ", "s")
    host_term = Series("host  ", "s")
    bare_term = Series("bare  ", "s")
    with Harness() as h:
        h.start_display()
        h.start_session_bus()
        h.start_tray_host()  # a panel, as on a desktop: the tray item has somewhere to go
        page = serve_page(h).url("/")
        engine_pid_file = install_announcing_engine(h, page)
        serial = iter(range(1_000_000))

        def loaded(proc: HostProcess, smoke) -> None:
            wait_for_file(smoke, proc.started, holds="page=/")
            time.sleep(SETTLE_SECONDS)

        def host_run(measured: bool) -> None:
            engine_pid_file.unlink(missing_ok=True)
            smoke = h.root / f"smoke-{next(serial)}"
            host = h.start_host(TARSEL_WALLET_SMOKE_FILE=str(smoke))
            try:
                loaded(host, smoke)
                engine = int(engine_pid_file.read_text())
                asked = time.monotonic()
                host.signal(signal.SIGTERM)
                ended = exit_times([engine, host.pid])
            finally:
                host.end()
            if measured:
                after_engine.add(ended[host.pid] - ended[engine])
                host_term.add(ended[host.pid] - asked)

        def bare_run(measured: bool) -> None:
            smoke = h.root / f"smoke-{next(serial)}"
            window = HostProcess([str(bare), page + HOST_QUERY], h.env(TARSEL_WALLET_SMOKE_FILE=str(smoke)), h.root)
            try:
                loaded(window, smoke)
                asked = time.monotonic()
                window.signal(signal.SIGTERM)
                ended = exit_times([window.pid])
            finally:
                window.end()
            if measured:
                bare_term.add(ended[window.pid] - asked)

        alternate(runs(7), {"host": host_run, "bare": bare_run})

    report.limit("from the engine's exit to the host's", after_engine, TARGET_SECONDS)
    report.compare("from SIGTERM to exit (host: with a cooperative engine)", host_term, bare_term, None)
    return report.status()


if __name__ == "__main__":
    sys.exit(main())
