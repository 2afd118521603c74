"""Test library for end-to-end tests of the real host binary.

Everything a test starts (Xvfb, buses, page servers, the host and its children) is
registered with the Harness and ended when the test ends; every folder it makes is
removed. Use it as a context manager or through HarnessTestCase.
"""

from __future__ import annotations

import contextlib
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable

BUNDLE = Path(os.environ.get("TARSEL_BUNDLE", Path(__file__).resolve().parents[2] / "build" / "Tarsel Wallet"))
HOST_NAME = "tarsel-wallet"
ENGINE_NAME = "derevo-zizuva-zuvara"


def wait_for(predicate: Callable[[], object], timeout: float = 20.0, interval: float = 0.05, what: str = "condition"):
    """Polls until predicate() is truthy and returns its value; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _end_group(proc: subprocess.Popen, grace: float = 5.0) -> None:
    """Ends a process started in its own session, and everything it started."""
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, signal.SIGKILL)
    with contextlib.suppress(subprocess.TimeoutExpired):
        proc.wait(grace)


def processes_in_group(pgid: int) -> list[int]:
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # fields: state ppid pgrp ...; zombies have ended already
        if fields[0] != "Z" and int(fields[2]) == pgid:
            pids.append(int(entry.name))
    return pids


# ---------------------------------------------------------------- page server

@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]
    body: bytes


@dataclass
class Reply:
    status: int = 200
    body: bytes | str = b""
    content_type: str = "text/html; charset=utf-8"
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0


class PageServer:
    """Serves fixed replies per path on 127.0.0.1 and records every request."""

    def __init__(self, pages: dict[str, Reply | str] | None = None, port: int = 0):
        self.pages: dict[str, Reply] = {}
        self.requests: list[Request] = []
        self._lock = threading.Lock()
        for path, reply in (pages or {}).items():
            self.set(path, reply)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with server._lock:
                    server.requests.append(Request(self.command, self.path, dict(self.headers.items()), body))
                    reply = server.pages.get(self.path) or server.pages.get(self.path.split("?", 1)[0])
                if reply is None:
                    reply = Reply(404, "not found", "text/plain")
                if reply.delay:
                    time.sleep(reply.delay)
                data = reply.body.encode() if isinstance(reply.body, str) else reply.body
                self.send_response(reply.status)
                self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                for k, v in reply.headers.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = _handle

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def set(self, path: str, reply: Reply | str) -> None:
        with self._lock:
            self.pages[path] = reply if isinstance(reply, Reply) else Reply(body=reply)

    def url(self, path: str = "/") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def requests_for(self, path: str) -> list[Request]:
        with self._lock:
            return [r for r in self.requests if r.path.split("?", 1)[0] == path]

    def close(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()


# ---------------------------------------------------------------- host process

class HostProcess:
    """One run of the real binary; collects stdout and stderr line by line."""

    def __init__(self, argv: list[str], env: dict[str, str], cwd: Path):
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.pid = self.proc.pid
        self.stdout_lines: list[str] = []
        self.stderr_lines: list[str] = []
        self.started = time.monotonic()
        self.stdout_times: list[float] = []
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout_lines, self.stdout_times), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines, None), daemon=True),
        ]
        for r in self._readers:
            r.start()

    def _read(self, stream, lines, times):
        for raw in iter(stream.readline, b""):
            lines.append(raw.decode("utf-8", "replace"))
            if times is not None:
                times.append(time.monotonic() - self.started)
        stream.close()

    def wait(self, timeout: float = 30.0) -> int:
        rc = self.proc.wait(timeout)
        for r in self._readers:
            r.join(5)
        return rc

    def running(self) -> bool:
        return self.proc.poll() is None

    def signal(self, sig: int) -> None:
        self.proc.send_signal(sig)

    @property
    def stdout(self) -> str:
        return "".join(self.stdout_lines)

    @property
    def stderr(self) -> str:
        return "".join(self.stderr_lines)

    def end(self) -> None:
        _end_group(self.proc)


# ---------------------------------------------------------------- X events

class MapWatch:
    """Notes the wall-clock time (time.time()) at which the first ordinary top-level window
    is mapped on a display, from the X server's own MapNotify event. Start it before the
    program whose window it waits for; close() ends it."""

    _MAP_NOTIFY = 19
    _SUBSTRUCTURE_NOTIFY_MASK = 1 << 19

    def __init__(self, display: str):
        import ctypes
        import ctypes.util
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._x11 = x11
        self._display = x11.XOpenDisplay(display.encode())
        if not self._display:
            raise RuntimeError(f"cannot open display {display}")
        x11.XSelectInput(self._display, x11.XDefaultRootWindow(self._display), self._SUBSTRUCTURE_NOTIFY_MASK)
        x11.XSync(self._display, 0)  # the selection is in force before anything is started
        self._event = ctypes.create_string_buffer(192)  # sizeof(XEvent)
        self.time: float | None = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        import select
        import struct
        fd = self._x11.XConnectionNumber(self._display)
        while not self._stop.is_set() and self.time is None:
            select.select([fd], [], [], 0.1)
            seen = time.time()
            while self.time is None and self._x11.XPending(self._display) > 0:
                self._x11.XNextEvent(self._display, self._event)
                # XMapEvent: type, serial, send_event, display, event, window, override_redirect
                kind = struct.unpack_from("i", self._event.raw, 0)[0]
                override_redirect = struct.unpack_from("i", self._event.raw, 48)[0]
                if kind == self._MAP_NOTIFY and not override_redirect:
                    self.time = seen

    def wait(self, timeout: float = 30.0) -> float:
        self._thread.join(timeout)
        if self.time is None:
            raise AssertionError(f"no window was mapped within {timeout}s")
        return self.time

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        if self._display:
            self._x11.XCloseDisplay(self._display)
            self._display = None


# ---------------------------------------------------------------- engine journal

class Journal:
    """The stand-in engine's journal: its own start line, then one line per request."""

    def __init__(self, path: Path):
        self.path = path

    def entries(self) -> list[dict]:
        if not self.path.exists():
            return []
        out = []
        for line in self.path.read_text().splitlines():
            with contextlib.suppress(json.JSONDecodeError):
                out.append(json.loads(line))
        return out

    def start(self) -> dict | None:
        return next((e for e in self.entries() if "argv" in e), None)

    def requests(self, path: str | None = None, method: str | None = None) -> list[dict]:
        found = []
        for e in self.entries():
            if "method" not in e:
                continue
            bare = e["path"].lstrip("/").split("?", 1)[0]
            if path is not None and bare != path.lstrip("/"):
                continue
            if method is not None and e["method"] != method:
                continue
            found.append(e)
        return found


def children_of(pid: int) -> list[int]:
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(p) for p in text.split()]


def process_name(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


# ---------------------------------------------------------------- harness

class Harness(contextlib.ExitStack):
    """Owns a temporary root and every process and server a test starts."""

    def __init__(self):
        super().__init__()
        self.root = Path(tempfile.mkdtemp(prefix="tarsel-test-"))
        self.callback(shutil.rmtree, self.root, ignore_errors=True)
        self.display: str | None = None
        self.bus_address = "disabled:"
        self.home = self.root / "home"
        for sub in ("", ".config", ".local/share", ".local/state", ".cache", "runtime"):
            (self.home / sub).mkdir(parents=True, exist_ok=True)
        (self.home / "runtime").chmod(0o700)
        self._bundle: Path | None = None

    # -- services

    def start_display(self, window_manager: bool = False, size: str = "1920x1200x24") -> str:
        read_fd, write_fd = os.pipe()
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp",
                                 "-noreset"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_fd)
        self.callback(_end_group, proc)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not report a display")
        self.display = f":{number}"
        if window_manager:
            self.start_window_manager()
        return self.display

    def start_window_manager(self) -> None:
        env = self.env()
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
        self.callback(_end_group, wm)
        # openbox owns the WM selection once it manages the screen
        wait_for(lambda: b"_NET_SUPPORTING_WM_CHECK" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True).stdout
                 and b"not found" not in subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                                      capture_output=True).stdout, what="window manager")

    def start_session_bus(self) -> str:
        proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True,
                                env=self.env())
        self.callback(_end_group, proc)
        address = proc.stdout.readline().decode().strip()
        proc.stdout.close()
        if not address:
            raise RuntimeError("dbus-daemon did not report an address")
        self.bus_address = address
        return address

    def start_tray_host(self):
        """A StatusNotifierWatcher on the session bus (start_session_bus first); see sni_host."""
        from sni_host import StatusNotifierHost
        host = StatusNotifierHost(self.bus_address)
        self.callback(host.close)
        return host

    def watch_first_map(self) -> MapWatch:
        """When the first ordinary window is mapped on this harness's display; see MapWatch."""
        watch = MapWatch(self.display)
        self.callback(watch.close)
        return watch

    def fake_engine(self, **settings):
        """A scripted engine installed into this harness's bundle; see fake_engine."""
        from fake_engine import FakeEngine
        engine = FakeEngine(self, **settings)
        engine.install()
        return engine

    def fprint_bus(self, real: bool = False, **options):
        """A private system bus with fprintd (the mock, or the real daemon on the virtual
        reader) and the unlock service, ended with the harness; see fprint_bus."""
        from fprint_bus import FprintBus
        bus = FprintBus(real=real, **options)
        self.callback(bus.close)
        return bus

    def swtpm(self):
        """A software TPM ended with the harness; skips the test when swtpm is missing."""
        from swtpm import Swtpm
        try:
            tpm = Swtpm()
        except FileNotFoundError as missing:
            raise unittest.SkipTest(str(missing))
        self.callback(tpm.close)
        return tpm

    def page_remote(self):
        """Script access to the pages the host shows, ended with the harness; see bridge_page."""
        from bridge_page import PageRemote
        remote = PageRemote()
        self.callback(remote.close)
        return remote

    def serve(self, pages: dict[str, Reply | str] | None = None, port: int = 0) -> PageServer:
        """Pages on 127.0.0.1; port 0 picks a free one (OSError when a given one is taken)."""
        server = PageServer(pages, port)
        self.callback(server.close)
        return server

    # -- the program

    def bundle(self) -> Path:
        """A private copy of the built bundle, so a test may change it freely."""
        if self._bundle is None:
            if not (BUNDLE / "Contents" / "MacOS" / HOST_NAME).exists():
                raise unittest.SkipTest(f"no built bundle at {BUNDLE}")
            self._bundle = self.root / "Tarsel Wallet"
            shutil.copytree(BUNDLE, self._bundle, symlinks=True)
        return self._bundle

    def fresh_bundle(self) -> Path:
        """Throws away the private copy (and whatever a test changed in it) for a new one."""
        if self._bundle is not None:
            shutil.rmtree(self._bundle)
            self._bundle = None
        return self.bundle()

    def binary(self) -> Path:
        return self.bundle() / "Contents" / "MacOS" / HOST_NAME

    def env(self, **extra: str | None) -> dict[str, str]:
        keep = ("PATH", "LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
        env = {k: v for k, v in os.environ.items() if k in keep}
        env.setdefault("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_STATE_HOME": str(self.home / ".local/state"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_RUNTIME_DIR": str(self.home / "runtime"),
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "NO_AT_BRIDGE": "1",
            # The program's words in English whatever the runner's language (numbers follow
            # LANG or LC_NUMERIC); a test of a translation sets LC_MESSAGES=None with its LANG.
            "LC_MESSAGES": "C.UTF-8",
            "GDK_BACKEND": "x11",
            "TSS2_LOG": "all+none",
        })
        if self.display:
            env["DISPLAY"] = self.display
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        if "NO_AT_BRIDGE" not in env and "LSAN_OPTIONS" in env:
            # The accessibility bridge allocates through libdbus and glib, built without frame
            # pointers: only the full unwinder reaches the libatk-bridge frame its leak
            # suppression names (tests/sanitizer/lsan.supp).
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "fast_unwind_on_malloc=0"]))
        return env

    def start_host(self, *args: str, env: dict[str, str] | None = None, **extra: str | None) -> HostProcess:
        host = HostProcess([str(self.binary()), *args], env if env is not None else self.env(**extra), self.root)
        self.callback(self._end_host, host)
        return host

    def _end_host(self, host: HostProcess) -> None:
        host.end()

    def run_host(self, *args: str, timeout: float = 30.0, **extra: str | None) -> HostProcess:
        host = self.start_host(*args, **extra)
        host.wait(timeout)
        return host

    def start_with_engine(self, *args: str, scenario: dict | None = None, **extra: str | None) -> tuple[HostProcess, Journal]:
        """The host with the bundle's stand-in engine, journaling into the test folder."""
        journal = Journal(self.root / f"journal-{len(list(self.root.glob('journal-*')))}.jsonl")
        env = {"TARSEL_STANDIN_JOURNAL": str(journal.path)}
        if scenario is not None:
            env["TARSEL_STANDIN_SCENARIO"] = json.dumps(scenario)
        env.update(extra)
        return self.start_host(*args, **env), journal

    def engine_pid(self, host: HostProcess) -> int | None:
        for pid in children_of(host.pid):
            if process_name(pid).startswith("derevo-zizuva"):
                return pid
        return None

    # -- X11 helpers

    def x(self, *cmd: str, check: bool = True) -> str:
        out = subprocess.run(list(cmd), env=self.env(), capture_output=True, text=True, timeout=20)
        if check and out.returncode != 0:
            raise AssertionError(f"{cmd} failed: {out.stderr}")
        return out.stdout

    def find_windows(self, pid: int | None = None, name: str = "Tarsel Wallet", visible_only: bool = True) -> list[str]:
        cmd = ["xdotool", "search"]
        if visible_only:
            cmd.append("--onlyvisible")
        if pid is not None:
            cmd += ["--pid", str(pid)]
        cmd += ["--name", f"^{name}$"]
        out = subprocess.run(cmd, env=self.env(), capture_output=True, text=True, timeout=20)
        return out.stdout.split()

    def install_browser_recorder(self) -> Path:
        """Makes a recording program the default browser; returns the file it appends URLs to."""
        record = self.root / "browser.log"
        script = self.root / "record-browser"
        script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
        script.chmod(0o755)
        apps = self.home / ".local/share/applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "recorder.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Recorder\n"
            f"Exec='{script}' %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
        (self.home / ".config/mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
            "x-scheme-handler/https=recorder.desktop\n")
        return record

    def key(self, window: str, *keys: str) -> None:
        """Sends key presses to a window (focused first, as a user would)."""
        self.x("xdotool", "windowfocus", "--sync", window)
        self.x("xdotool", "key", "--clearmodifiers", *keys)

    def click(self, window: str, x: int, y: int, button: int = 1) -> None:
        """A real pointer click at (x, y) inside a window."""
        self.x("xdotool", "mousemove", "--sync", "--window", window, str(x), str(y))
        self.x("xdotool", "click", str(button))

    def dialogs(self, pid: int) -> list[str]:
        """The host's visible dialog windows."""
        found = []
        for wid in self.find_windows(pid=pid):
            props = self.x("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE", check=False)
            if "_NET_WM_WINDOW_TYPE_DIALOG" in props:
                found.append(wid)
        return found

    def main_windows(self, pid: int) -> list[str]:
        """The host's visible windows that are not dialogs."""
        dialogs = set(self.dialogs(pid))
        return [w for w in self.find_windows(pid=pid) if w not in dialogs]

    def placeholder_extent(self, window: str) -> int:
        """How wide the grey placeholder text at the window's bottom is, in pixels (0: none)."""
        from PIL import Image
        import io
        shell = self.x("xdotool", "getwindowgeometry", "--shell", window)
        geometry = dict(line.split("=", 1) for line in shell.split())
        left, top = int(geometry["X"]), int(geometry["Y"])
        width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
        # The whole screen, then the window's part of it: a grab of one window can stall.
        png = subprocess.run(["import", "-silent", "-window", "root", "png:-"], env=self.env(),
                             capture_output=True, check=True, timeout=30).stdout
        with Image.open(io.BytesIO(png)) as image:
            rgb = image.convert("RGB").crop((left, top, left + width, top + height))
            columns = [x for x in range(width) for y in range(max(0, height - 40), max(0, height - 14))
                       if all(abs(a - b) <= 40 for a, b in zip(rgb.getpixel((x, y)), (154, 154, 158)))]
        return max(columns) - min(columns) if columns else 0

    def screenshot(self, path: Path) -> Path:
        """The whole screen as PNG (ImageMagick's import on the root window)."""
        subprocess.run(["import", "-window", "root", str(path)], env=self.env(), check=True, timeout=30)
        return path


class HarnessTestCase(unittest.TestCase):
    """A Harness per test, ended in tearDown; the host's process group must be empty."""

    def setUp(self):
        self.h = Harness()
        self.addCleanup(self.h.close)
