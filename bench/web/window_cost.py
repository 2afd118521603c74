"""First paint and memory: the host next to a bare GTK 3 + WebKitGTK window.

Both load the same static wallet page from the same local server under one Xvfb with a
session bus; the host gets an engine that announces that page at once. Runs alternate, one
of each at a time. Two desktops: with a tray host (a StatusNotifierWatcher on the bus, as a
panel has) and, with --no-tray-host, without one, where the tray item takes its fallback.

- first paint: from launch to the finished load of the wallet page (the smoke line each
  writes);
- memory: peak (VmHWM) and settled (VmRSS, SETTLE_SECONDS after the load) resident memory
  of the UI process, and the same summed over the whole tree (UI and WebKit processes;
  the host's engine is left out, being no part of either window).

Targets: first paint at most 1.0 times the bare window; UI process at most 1.03 times,
tree at most 1.02 times (peak and settled alike).

Environment: TARSEL_BUNDLE, TARSEL_BARE_WINDOW, TARSEL_BENCH_RUNS (default 7).
"""

import argparse
import sys
import time

from benchlib import (HOST_QUERY, Report, Series, alternate, install_announcing_engine, require_bare_window, runs,
                      serve_page, tree_memory_kib, memory_kib, wait_for_file)
from tarsel_harness import Harness, HostProcess

SETTLE_SECONDS = 2.0
# The smoke line of the wallet page (a blank page loaded earlier does not count).
PAGE_LOADED = "page=/"
PAINT_RATIO = 1.0
UI_RATIO = 1.03
TREE_RATIO = 1.02


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-tray-host", action="store_true", help="no StatusNotifierWatcher on the bus")
    tray_host = not parser.parse_args().no_tray_host
    bare = require_bare_window()
    desktop = "with a tray host" if tray_host else "without a tray host"
    report = Report(f"first paint and memory, {desktop}: host against a bare WebKitGTK window")
    figures = {side: {k: Series(f"{side:<4}", unit) for k, unit in
                      (("paint", "s"), ("ui_peak", "MiB"), ("ui_settled", "MiB"), ("tree_peak", "MiB"),
                       ("tree_settled", "MiB"))}
               for side in ("host", "bare")}
    counted: dict[str, list[str]] = {}
    with Harness() as h:
        h.start_display()
        h.start_session_bus()
        if tray_host:
            h.start_tray_host()  # a panel, as on most desktops: the tray item has somewhere to go
        pages = serve_page(h)
        page = pages.url("/")
        engine_pid_file = install_announcing_engine(h, page)
        serial = iter(range(1_000_000))

        def measure(side: str, start, leave_out, measured: bool) -> None:
            smoke = h.root / f"smoke-{next(serial)}"
            started = time.monotonic()
            proc = start(smoke)
            try:
                paint = wait_for_file(smoke, started, holds=PAGE_LOADED)
                time.sleep(SETTLE_SECONDS)
                ui_peak, ui_now = memory_kib(proc.pid)
                tree_peak, tree_now, names = tree_memory_kib(proc.pid, leave_out())
            finally:
                proc.end()
            if not measured:
                return
            counted[side] = names
            f = figures[side]
            f["paint"].add(paint)
            for key, value in (("ui_peak", ui_peak), ("ui_settled", ui_now), ("tree_peak", tree_peak),
                               ("tree_settled", tree_now)):
                f[key].add(value / 1024.0)

        def host_run(measured: bool) -> None:
            engine_pid_file.unlink(missing_ok=True)

            def engine_pid() -> set[int]:
                try:
                    return {int(engine_pid_file.read_text())}
                except (OSError, ValueError):
                    return set()
            measure("host", lambda smoke: h.start_host(TARSEL_WALLET_SMOKE_FILE=str(smoke)), engine_pid, measured)

        def bare_run(measured: bool) -> None:
            measure("bare", lambda smoke: HostProcess([str(bare), page + HOST_QUERY],
                                                      h.env(TARSEL_WALLET_SMOKE_FILE=str(smoke)), h.root),
                    set, measured)

        alternate(runs(7), {"host": host_run, "bare": bare_run})

    host, ref = figures["host"], figures["bare"]
    report.compare("first paint, launch to finished load", host["paint"], ref["paint"], PAINT_RATIO)
    report.compare("UI process, peak resident", host["ui_peak"], ref["ui_peak"], UI_RATIO, 1)
    report.compare(f"UI process, settled resident ({SETTLE_SECONDS:g} s after the load)", host["ui_settled"],
                   ref["ui_settled"], UI_RATIO, 1)
    report.compare("whole tree, peak resident (sum over processes)", host["tree_peak"], ref["tree_peak"], TREE_RATIO,
                   1)
    report.compare("whole tree, settled resident", host["tree_settled"], ref["tree_settled"], TREE_RATIO, 1)
    for side, names in counted.items():
        report.note(f"{side} tree: {', '.join(names)}")
    return report.status()


if __name__ == "__main__":
    sys.exit(main())
