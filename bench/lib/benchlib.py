"""Shared plumbing of the side-by-side benchmarks.

A benchmark measures the host and its reference in the same run, alternating one run of
each so that load on the machine falls on both alike, and reports medians with the spread
(lowest and highest run), the ratio host/reference and whether the target is met. A
missed target makes the benchmark fail; it never makes a test fail.

Also here: the reference window's path, a static server for the wallet page, a scripted
engine that announces at once, exit times through pidfds, and resident memory from /proc.
"""

from __future__ import annotations

import functools
import http.server
import os
import select
import shutil
import statistics
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from tarsel_harness import Harness, children_of

SOURCE = Path(__file__).resolve().parents[2]
PAGE_FOLDER = SOURCE / "standin" / "ui"
BARE_WINDOW = Path(os.environ.get("TARSEL_BARE_WINDOW", SOURCE / "build" / "bench" / "web" / "bare_window")).resolve()
ENGINE_NAME = "derevo-zizuva-zuvara"
SIGNER_NAME = "reveze-viziza"
HOST_QUERY = "?host=mac"


def runs(default: int) -> int:
    """How many measured runs of each side; TARSEL_BENCH_RUNS overrides."""
    return max(1, int(os.environ.get("TARSEL_BENCH_RUNS", default)))


# ---------------------------------------------------------------- figures and verdicts

@dataclass
class Series:
    """The samples of one figure for one side."""
    name: str
    unit: str
    samples: list[float] = field(default_factory=list)

    def add(self, value: float) -> None:
        self.samples.append(value)

    @property
    def median(self) -> float:
        return statistics.median(self.samples)

    def text(self, digits: int = 3) -> str:
        if not self.samples:
            return f"{self.name}: no samples"
        return (f"{self.name}: median {self.median:.{digits}f} {self.unit} "
                f"(spread {min(self.samples):.{digits}f}–{max(self.samples):.{digits}f}, n={len(self.samples)})")


class Report:
    """Prints figures as they are compared, remembers every miss, gives the exit status."""

    def __init__(self, title: str):
        self.title = title
        self.misses: list[str] = []
        print(f"== {title}", flush=True)

    def compare(self, figure: str, host: Series, reference: Series, most_ratio: float | None,
                digits: int = 3) -> float:
        """Host against reference: both medians, their ratio, and whether ratio <= most_ratio
        (None: the ratio is shown, there is no target)."""
        ratio = host.median / reference.median if reference.median else float("inf")
        met = most_ratio is None or ratio <= most_ratio
        verdict = "no target" if most_ratio is None else \
            f"target at most {most_ratio:.2f}: {'met' if met else 'MISSED'}"
        print(f"{figure}\n  {host.text(digits)}\n  {reference.text(digits)}\n"
              f"  ratio {ratio:.3f} ({verdict})", flush=True)
        if not met:
            self.misses.append(f"{figure}: ratio {ratio:.3f} above {most_ratio:.2f}")
        return ratio

    def limit(self, figure: str, value: Series, most: float, reference: Series | None = None,
              digits: int = 3) -> None:
        """A figure with an absolute target; the reference, when given, is shown with the ratio."""
        met = value.median <= most
        lines = [figure, "  " + value.text(digits)]
        if reference is not None:
            lines.append("  " + reference.text(digits))
            ratio = value.median / reference.median if reference.median else float("inf")
            lines.append(f"  ratio {ratio:.3f} to the reference")
        lines.append(f"  target at most {most:g} {value.unit}: {'met' if met else 'MISSED'}")
        print("\n".join(lines), flush=True)
        if not met:
            self.misses.append(f"{figure}: {value.median:.{digits}f} {value.unit} above {most:g}")

    def note(self, text: str) -> None:
        print("  " + text, flush=True)

    def miss(self, text: str) -> None:
        print(f"  MISSED: {text}", flush=True)
        self.misses.append(text)

    def status(self) -> int:
        load = os.getloadavg()
        print(f"load average during the run: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
        for miss in self.misses:
            print(f"MISSED: {miss}")
        print(f"{self.title}: {'all targets met' if not self.misses else f'{len(self.misses)} missed'}", flush=True)
        return 1 if self.misses else 0


def alternate(count: int, sides: dict[str, Callable[[], None]], warm_up: bool = True) -> None:
    """Runs each side `count` times, alternating, after one unmeasured warm-up run of each
    (it fills disk caches); the sides record their own samples."""
    if warm_up:
        for run in sides.values():
            run(measured=False)
    for i in range(count):
        order = list(sides.values())
        if i % 2:
            order.reverse()  # neither side always runs right after the other
        for run in order:
            run(measured=True)


# ---------------------------------------------------------------- the page and the engine

class _QuietFiles(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


class StaticPages:
    """The wallet page's folder on 127.0.0.1; every other path is a 404, as a bare file server."""

    def __init__(self, folder: Path = PAGE_FOLDER):
        handler = functools.partial(_QuietFiles, directory=str(folder))
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        threading.Thread(target=self._httpd.serve_forever, daemon=True).start()

    def url(self, path: str = "/") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()


def serve_page(h: Harness) -> StaticPages:
    pages = StaticPages()
    h.callback(pages.close)
    return pages


def install_announcing_engine(h: Harness, page_url: str) -> Path:
    """An engine that costs next to nothing: it announces `page_url` at once, notes its
    pid, and ends at the end of its standard input. Returns the file holding its pid."""
    macos = h.bundle() / "Contents" / "MacOS"
    pid_file = h.root / "engine.pid"
    engine = macos / ENGINE_NAME
    engine.write_text("#!/bin/sh\n"
                      f"printf 'ENGINE {{\"url\": \"%s\"}}\\n' '{page_url}'\n"
                      f"echo $$ > '{pid_file}'\n"
                      "exec cat > /dev/null\n")
    engine.chmod(0o755)
    signer = macos / SIGNER_NAME
    signer.write_text("#!/bin/sh\n")
    signer.chmod(0o755)
    return pid_file


def require_bare_window() -> Path:
    if not os.access(BARE_WINDOW, os.X_OK):
        raise SystemExit(f"the reference window is not built: {BARE_WINDOW}")
    return BARE_WINDOW


def require_program(name: str, group: str) -> str:
    """A program only a benchmark needs, installed on first use by install-deps.sh's group."""
    found = shutil.which(name)
    if found is None:
        subprocess.run(["bash", str(SOURCE / "scripts" / "install-deps.sh"), group], check=True)
        found = shutil.which(name)
    if found is None:
        raise SystemExit(f"{name} is missing after `install-deps.sh {group}`")
    return found


# ---------------------------------------------------------------- processes

def wait_for_file(path: Path, since: float, timeout: float = 60.0, interval: float = 0.002,
                  holds: str = "") -> float:
    """Seconds from `since` (monotonic) until `path` exists, is not empty and holds `holds`."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if path.stat().st_size > 0 and holds in path.read_text(errors="replace"):
                return time.monotonic() - since
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError(f"nothing in {path} after {timeout}s")
        time.sleep(interval)


def exit_times(pids: list[int], timeout: float = 30.0) -> dict[int, float]:
    """Monotonic time at which each pid ended (a zombie has ended), through pidfds."""
    fds = {}
    for pid in pids:
        try:
            fds[os.pidfd_open(pid)] = pid
        except ProcessLookupError:
            fds[-pid] = pid  # gone already: its end is now or earlier
    ended: dict[int, float] = {pid: time.monotonic() for fd, pid in fds.items() if fd < 0}
    poller = select.poll()
    for fd in fds:
        if fd >= 0:
            poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + timeout
    try:
        while len(ended) < len(pids):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"processes {sorted(set(pids) - set(ended))} still running after {timeout}s")
            for fd, _ in poller.poll(left * 1000):
                ended.setdefault(fds[fd], time.monotonic())
                poller.unregister(fd)
    finally:
        for fd in fds:
            if fd >= 0:
                os.close(fd)
    return ended


def descendants(pid: int) -> list[int]:
    found = []
    pending = [pid]
    while pending:
        for child in children_of(pending.pop()):
            found.append(child)
            pending.append(child)
    return found


def memory_kib(pid: int) -> tuple[int, int]:
    """(peak, current) resident set of one process in KiB: VmHWM and VmRSS."""
    values = {}
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values.get("VmHWM", 0), values.get("VmRSS", 0)


def tree_memory_kib(pid: int, leave_out: set[int] = frozenset()) -> tuple[int, int, list[str]]:
    """Peak and current resident sets summed over a process and its descendants (less
    `leave_out`), and the names of the processes counted."""
    peak = current = 0
    names = []
    for member in [pid, *descendants(pid)]:
        if member in leave_out:
            continue
        p, c = memory_kib(member)
        peak += p
        current += c
        try:
            names.append(Path(f"/proc/{member}/comm").read_text().strip())
        except OSError:
            pass
    return peak, current, names


def cpu_seconds(pid: int) -> float:
    """User plus system CPU time of one process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
