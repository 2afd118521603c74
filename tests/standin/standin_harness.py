"""Runs the stand-in engine from the built bundle and talks to it, for the standin tests.

Every engine gets a private temporary HOME and XDG_STATE_HOME that the test removes again,
and every process it starts is ended by a cleanup of the test that started it.
"""

import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BUNDLE = os.environ.get("TARSEL_BUNDLE", "")
PROGRAMS = os.path.join(BUNDLE, "Contents", "MacOS")
ENGINE = os.path.join(PROGRAMS, "derevo-zizuva-zuvara")
SIGNER = os.path.join(PROGRAMS, "reveze-viziza")
UI = os.path.join(BUNDLE, "Contents", "Resources", "ui")
TOKEN_HEADER = "R-Adever-Udor"
PASSWORD = "tarsel-demo"


def require_bundle(test_case):
    if not os.access(ENGINE, os.X_OK):
        raise unittest.SkipTest(f"no engine at {ENGINE}: build the derevo-zizuva-zuvara target")


def wait_until(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Output:
    """Everything the engine writes on stdout, as the chunks the reads returned."""

    def __init__(self, stream):
        self.chunks = []  # (monotonic time, bytes)
        self.closed = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        fd = stream.fileno()
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            with self._cond:
                if not data:
                    self.closed = True
                    self._cond.notify_all()
                    return
                self.chunks.append((time.monotonic(), data))
                self._cond.notify_all()

    def data(self):
        with self._cond:
            return b"".join(chunk for _, chunk in self.chunks)

    def wait_for(self, predicate, timeout=10):
        """Waits until predicate(all bytes so far) holds or the stream ends; returns the bytes."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                data = b"".join(chunk for _, chunk in self.chunks)
                if predicate(data) or self.closed:
                    return data
                left = deadline - time.monotonic()
                if left <= 0:
                    return data
                self._cond.wait(left)

    def join(self, timeout=5):
        self._thread.join(timeout)


class Engine:
    """One run of the engine. start() returns once it is running; announce() waits for the lines."""

    def __init__(self, test, scenario=None, journal=False, ui=None, signer=None, args=None, env=None):
        require_bundle(test)
        self.test = test
        self.folder = tempfile.mkdtemp(prefix="tarsel-standin-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        self.home = os.path.join(self.folder, "home")
        self.state_home = os.path.join(self.folder, "state")
        os.mkdir(self.home)
        os.mkdir(self.state_home)
        self.journal_path = os.path.join(self.folder, "journal.jsonl") if journal else None
        self.env = dict(os.environ)
        self.env.update(HOME=self.home, XDG_STATE_HOME=self.state_home, DBUS_SESSION_BUS_ADDRESS="disabled:")
        for name in ("TARSEL_STANDIN_SCENARIO", "TARSEL_STANDIN_JOURNAL"):
            self.env.pop(name, None)
        if scenario is not None:
            self.env["TARSEL_STANDIN_SCENARIO"] = scenario if isinstance(scenario, str) else json.dumps(scenario)
        if self.journal_path:
            self.env["TARSEL_STANDIN_JOURNAL"] = self.journal_path
        if env:
            for key, value in env.items():
                if value is None:
                    self.env.pop(key, None)
                else:
                    self.env[key] = value
        if args is None:
            args = ["--ui", ui or UI, "--signer", signer or SIGNER, "--exit-with-parent"]
        self.argv = [ENGINE] + args
        self.process = None
        self.url = None
        self.token = None
        self.biometric_file = None

    # -- process ---------------------------------------------------------------------------

    def start(self):
        self.stderr_path = os.path.join(self.folder, "stderr.txt")
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=self.env)
        self.test.addCleanup(self.kill)
        self.output = Output(self.process.stdout)
        return self

    def stderr(self):
        with open(self.stderr_path, "rb") as stream:
            return stream.read().decode(errors="replace")

    def close_stdin(self):
        self.process.stdin.close()

    def wait(self, timeout):
        """Exit status, or None when the engine still runs after timeout seconds."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=5):
        self.close_stdin()
        return self.wait(timeout)

    def kill(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(5)
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.output.join()
        self.process.stdout.close()

    # -- announcement ----------------------------------------------------------------------

    def lines(self, timeout=10, count=2):
        """The first `count` complete lines (without "\\n"), waiting for them."""
        data = self.output.wait_for(lambda d: d.count(b"\n") >= count, timeout)
        return data.split(b"\n")[:count] if data.count(b"\n") >= count else data.split(b"\n")[:-1]

    def announce(self, timeout=10):
        engine_line, host_line = self.lines(timeout)
        self.test.assertTrue(engine_line.startswith(b"ENGINE "), engine_line)
        self.test.assertTrue(host_line.startswith(b"HOST "), host_line)
        self.url = json.loads(engine_line[len("ENGINE "):])["url"]
        host = json.loads(host_line[len("HOST "):])
        self.token = host["token"]
        self.biometric_file = host["biometric_file"]
        return self

    @property
    def port(self):
        return int(self.url.rsplit(":", 1)[1].rstrip("/"))

    # -- HTTP ------------------------------------------------------------------------------

    def request(self, method, path, body=None, token=None, headers=None, raw_body=None, timeout=10):
        """(status, decoded JSON or raw bytes, response headers). `path` is relative to the url."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            sent = dict(headers or {})
            payload = raw_body
            if body is not None:
                payload = json.dumps(body).encode()
                sent.setdefault("Content-Type", "application/json")
            if token is not None:
                sent[TOKEN_HEADER] = token
            connection.request(method, "/" + path, body=payload, headers=sent)
            response = connection.getresponse()
            data = response.read()
            kind = response.getheader("Content-Type", "")
            if kind.startswith("application/json"):
                try:
                    data = json.loads(data)
                except ValueError:
                    pass
            return response.status, data, dict(response.getheaders())
        finally:
            connection.close()

    def host(self, method, path, body=None):
        """A request as the host makes it: with the host token."""
        status, data, _ = self.request(method, path, body, token=self.token)
        return status, data

    def page(self, method, path, body=None):
        status, data, _ = self.request(method, path, body, headers={"Origin": self.url.rstrip("/")})
        return status, data

    def state(self):
        status, data, _ = self.request("GET", "api/state")
        self.test.assertEqual(status, 200)
        return data

    def unlock(self):
        self.test.assertEqual(self.page("POST", "api/page/unlock", {"password": PASSWORD}), (200, {"ok": True}))

    # -- journal ---------------------------------------------------------------------------

    def journal(self):
        if not os.path.exists(self.journal_path):
            return []
        with open(self.journal_path, "rb") as stream:
            return [json.loads(line) for line in stream.read().split(b"\n") if line]


def process_gone(pid):
    """True once pid has ended (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stream:
            return stream.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def terminate(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
