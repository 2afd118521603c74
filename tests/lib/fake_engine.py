#!/usr/bin/python3
"""A scripted engine for end-to-end tests of the host.

This one file is both sides:

* As a program (installed into a test's private bundle copy as
  Contents/MacOS/derevo-zizuva-zuvara) it does what the host expects of an engine:
  serves HTTP on 127.0.0.1, writes the `ENGINE {"url": ...}` and `HOST {...}` lines on
  its standard output, and ends when its standard input reaches end of file. What it
  answers is read, on every request, from the control folder named by the environment
  variable TARSEL_FAKE_ENGINE; every request it receives is journalled there.

* As a library, `FakeEngine(harness)` makes that control folder, installs the program
  (and an empty, executable signer) into `harness.bundle()`, and lets the test script
  answers and read the journal while the host runs.

Control file `config.json` (rewritten atomically by the test, read by the engine):

    {"announce": true,            # false: hold the announcement lines back
     "down": false,               # true: stop listening and drop every connection
     "linger": 0.0,               # seconds to keep running after stdin's end of file
     "flood": {"kind": "line" | "lines", "mark_bytes": N, "stop_bytes": M},  # stdout flooded
     "routes": {"/api/state": {"status": 200, "body": {...} | "raw": "text",
                               "delay": 0.0, "then": {"/api/state": {...}}}}}

A route's `body` is sent as JSON, `raw` as is; `delay` holds the answer back; `then`
replaces routes once that route has been answered (a lock that the next state shows).
Paths without a route get a small HTML page for "/" and a 404 otherwise.

Journal `journal.jsonl`: one object per request, {"method", "path", "headers", "body",
"time"}; `events.jsonl`: "announced", "mark" (flood), "stdin-eof" and "exit", each with a time.
"""

from __future__ import annotations

import json
import os
import shutil
import sys
import threading
import time
from pathlib import Path

CONTROL_VARIABLE = "TARSEL_FAKE_ENGINE"
PAGE = b"<!doctype html><title>Tarsel Wallet</title><body><span id='pill-text'>fake</span>"


# ---------------------------------------------------------------- shared helpers

def _read_json(path: Path, default):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return default


def _write_json_atomically(path: Path, value) -> None:
    tmp = path.with_name(f".{path.name}.{os.getpid()}.{threading.get_ident()}")
    tmp.write_text(json.dumps(value))
    os.replace(tmp, path)


def _append_line(path: Path, value, lock: threading.Lock) -> None:
    with lock, path.open("a") as f:
        f.write(json.dumps(value) + "\n")
        f.flush()


# ---------------------------------------------------------------- the engine program

def _pour(flood: dict, event) -> None:
    """Floods standard output: one endless line, or short lines, at full speed, for ever
    or until `stop_bytes` have gone (then the pipe stays open and quiet). "mark" is written
    to the events once `mark_bytes` have gone into the pipe."""
    if flood["kind"] == "line":
        chunk = b"x" * 65536
    else:
        chunk = b"a line of engine noise that no one reads\n" * 1600
    out = sys.stdout.buffer
    written = 0
    marked = False
    try:
        while True:
            out.write(chunk)
            out.flush()
            written += len(chunk)
            if not marked and written >= flood["mark_bytes"]:
                marked = True
                event("mark")
            if flood.get("stop_bytes") and written >= flood["stop_bytes"]:
                return
    except (BrokenPipeError, ValueError, OSError):
        pass


def _engine_main() -> int:
    import http.server

    control = Path(os.environ[CONTROL_VARIABLE])
    config_path = control / "config.json"
    journal = control / "journal.jsonl"
    events = control / "events.jsonl"
    lock = threading.Lock()
    config_lock = threading.Lock()

    def config() -> dict:
        return _read_json(config_path, {})

    def event(name: str) -> None:
        _append_line(events, {"event": name, "time": time.time()}, lock)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _handle(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path = self.path.split("?", 1)[0]
            current = config()
            if current.get("down"):
                self.close_connection = True
                return
            _append_line(journal, {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                                   "body": body.decode("utf-8", "replace"), "time": time.time()}, lock)
            route = current.get("routes", {}).get(path)
            if route is None:
                status, data, kind = (200, PAGE, "text/html") if path == "/" else (404, b"not found", "text/plain")
            else:
                status = route.get("status", 200)
                if "raw" in route:
                    data = route["raw"].encode()
                else:
                    data = json.dumps(route.get("body", {})).encode()
                kind = route.get("content_type", "application/json")
                if route.get("then"):
                    with config_lock:
                        latest = config()
                        latest.setdefault("routes", {}).update(route["then"])
                        _write_json_atomically(config_path, latest)
                if route.get("delay"):
                    time.sleep(route["delay"])
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_DELETE = _handle

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

    eof = threading.Event()

    def read_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        eof.set()

    threading.Thread(target=read_stdin, daemon=True).start()

    while not config().get("announce", True) and not eof.wait(0.05):
        pass
    if not eof.is_set():
        print("ENGINE " + json.dumps({"url": f"http://127.0.0.1:{port}/"}), flush=True)
        print("HOST " + json.dumps({"token": f"fake-token-{port}", "biometric_file": str(control / "sealed")}),
              flush=True)
        event("announced")
        flood = config().get("flood")
        if flood:
            threading.Thread(target=_pour, args=(flood, event), daemon=True).start()

    listening = True
    while not eof.wait(0.1):
        if listening and config().get("down"):
            server.shutdown()
            server.server_close()
            listening = False
    event("stdin-eof")
    time.sleep(float(config().get("linger", 0.0)))
    event("exit")
    return 0


# ---------------------------------------------------------------- the test side

class FakeEngine:
    """Control of the fake engine from a test; see the module's docstring."""

    ENGINE_NAME = "derevo-zizuva-zuvara"
    SIGNER_NAME = "reveze-viziza"

    def __init__(self, harness, routes: dict | None = None, announce: bool = True, linger: float = 0.0,
                 name: str = "engine"):
        self.harness = harness
        self.dir = harness.root / name
        self.dir.mkdir(parents=True, exist_ok=False)
        self._config = {"announce": announce, "down": False, "linger": linger, "routes": dict(routes or {})}
        self._save()

    # -- setup

    def install(self) -> dict[str, str]:
        """Puts the engine and a signer into the harness's bundle; returns the host's env."""
        programs = self.harness.bundle() / "Contents" / "MacOS"
        engine = programs / self.ENGINE_NAME
        shutil.copyfile(__file__, engine)
        engine.chmod(0o755)
        signer = programs / self.SIGNER_NAME
        signer.write_text("#!/bin/sh\n")
        signer.chmod(0o755)
        return self.env()

    def env(self) -> dict[str, str]:
        return {CONTROL_VARIABLE: str(self.dir)}

    # -- control

    def _save(self) -> None:
        _write_json_atomically(self.dir / "config.json", self._config)

    def _reload(self) -> None:
        # The engine rewrites the file when a route has a `then`.
        self._config = _read_json(self.dir / "config.json", self._config)

    def set_route(self, path: str, body=None, status: int = 200, raw: str | None = None, delay: float = 0.0,
                  then: dict | None = None, content_type: str = "application/json") -> None:
        route: dict = {"status": status, "content_type": content_type}
        if raw is not None:
            route["raw"] = raw
        else:
            route["body"] = {} if body is None else body
        if delay:
            route["delay"] = delay
        if then:
            route["then"] = then
        self._reload()
        self._config.setdefault("routes", {})[path] = route
        self._save()

    def set_state(self, state, status: int = 200, **kwargs) -> None:
        self.set_route("/api/state", state, status=status, **kwargs)

    def update(self, **settings) -> None:
        self._reload()
        self._config.update(settings)
        self._save()

    def announce(self) -> None:
        self.update(announce=True)

    # -- observation

    def requests(self, path: str | None = None) -> list[dict]:
        lines = []
        try:
            text = (self.dir / "journal.jsonl").read_text()
        except FileNotFoundError:
            return []
        for line in text.splitlines():
            if line.strip():
                entry = json.loads(line)
                if path is None or entry["path"].split("?", 1)[0] == path:
                    lines.append(entry)
        return lines

    def events(self) -> list[str]:
        try:
            text = (self.dir / "events.jsonl").read_text()
        except FileNotFoundError:
            return []
        return [json.loads(line)["event"] for line in text.splitlines() if line.strip()]


if __name__ == "__main__":
    sys.exit(_engine_main())
