"""A private system bus with python3-dbusmock's logind on it, for tests.

    with LogindBus() as logind:
        logind.add_session("c1", by_pid=True)    # GetSessionByPID answers c1
        env = {"DBUS_SYSTEM_BUS_ADDRESS": logind.address}
        ...
        logind.lock_session("c1")                 # the session's Lock signal
        logind.prepare_for_sleep(True)

Everything it starts ends with it; its folder is removed.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import dbus

PYTHON = "/usr/bin/python3"
BUS_NAME = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
MOCK_IFACE = "org.freedesktop.DBus.Mock"

_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def _end(proc: subprocess.Popen | None) -> None:
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


class LogindBus:
    def __init__(self):
        self._dir = Path(tempfile.mkdtemp(prefix="tarsel-logind-"))
        self._procs: list[subprocess.Popen] = []
        self._conn = None
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self) -> None:
        (self._dir / "sockets").mkdir()
        config = self._dir / "system.conf"
        config.write_text(_CONFIG.format(dir=self._dir / "sockets"))
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--print-address", "--nofork"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self._procs.append(bus)
        self.address = bus.stdout.readline().decode().strip()
        bus.stdout.close()
        if not self.address:
            raise RuntimeError("dbus-daemon printed no address")
        self._conn = dbus.bus.BusConnection(self.address)
        log = open(self._dir / "mock.log", "ab")
        mock = subprocess.Popen([PYTHON, "-m", "dbusmock", "--system", "--template", "logind"],
                                env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address),
                                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        self._procs.append(mock)
        deadline = time.monotonic() + 15
        while not self._conn.name_has_owner(BUS_NAME):
            if mock.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the logind mock did not take its name: " + (self._dir / "mock.log").read_text())
            time.sleep(0.05)

    def _mock(self, path: str = MANAGER_PATH):
        return dbus.Interface(self._conn.get_object(BUS_NAME, path), MOCK_IFACE)

    def add_session(self, session_id: str, by_pid: bool = False, user_display: bool = False) -> str:
        """A session of this user; `by_pid`: GetSessionByPID answers it for any process;
        `user_display`: it is the user's display session."""
        path = str(self._mock().AddSession(session_id, "seat0", dbus.UInt32(os.getuid()), "tester", True))
        if by_pid:
            self._mock().AddMethod(MANAGER, "GetSessionByPID", "u", "o", f'ret = "{path}"')
        if user_display:
            user = self._conn.get_object(BUS_NAME, f"/org/freedesktop/login1/user/{os.getuid()}")
            user.Set("org.freedesktop.login1.User", "Display",
                     dbus.Struct((session_id, dbus.ObjectPath(path)), signature="so", variant_level=1),
                     dbus_interface="org.freedesktop.DBus.Properties")
        return path

    def log(self) -> str:
        """What the mock was asked, one line per call (property reads included)."""
        return (self._dir / "mock.log").read_text(errors="replace")

    def lock_session(self, session_id: str) -> None:
        self._mock(f"/org/freedesktop/login1/session/{session_id}").EmitSignal(
            "org.freedesktop.login1.Session", "Lock", "", [])

    def prepare_for_sleep(self, sleeping: bool) -> None:
        self._mock().EmitSignal(MANAGER, "PrepareForSleep", "b", [dbus.Boolean(sleeping)])

    def close(self) -> None:
        if self._conn is not None:
            with contextlib.suppress(Exception):
                self._conn.close()
            self._conn = None
        for proc in reversed(self._procs):
            _end(proc)
        self._procs.clear()
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self) -> "LogindBus":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
