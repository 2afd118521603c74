"""A private system bus with the fprintd mock on it, for tests.

    with FprintBus() as bus:
        device = bus.add_device()
        bus.set_fingers(device, ["right-index-finger"])
        bus.script(device, ["verify-retry-scan", "verify-match"])
        env = bus.environ()          # DBUS_SYSTEM_BUS_ADDRESS for the program under test
        ...
        bus.calls(device)            # ["Claim", "VerifyStart", "VerifyStop", "Release"]

Everything it starts (dbus-daemon, the mock) ends with it; its folder is removed.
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

from tarsel_harness import wait_for

PYTHON = "/usr/bin/python3"
TEMPLATE = Path(__file__).resolve().with_name("fprintd_template.py")
BUS_NAME = "net.reactivated.Fprint"
MANAGER = "/net/reactivated/Fprint/Manager"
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
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


def _end(proc: subprocess.Popen | None, grace: float = 5.0) -> None:
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(grace)


class FprintBus:
    def __init__(self, start_daemon: bool = True):
        self._dir = Path(tempfile.mkdtemp(prefix="tarsel-sysbus-"))
        self._bus_proc: subprocess.Popen | None = None
        self._mock_proc: subprocess.Popen | None = None
        self._conn: dbus.bus.BusConnection | None = None
        self.address = ""
        try:
            self._start_bus()
            if start_daemon:
                self.start_daemon()
        except BaseException:
            self.close()
            raise

    # ------------------------------------------------------------ lifecycle

    def _start_bus(self) -> None:
        config = self._dir / "system.conf"
        sockets = self._dir / "sockets"
        sockets.mkdir()
        config.write_text(_CONFIG.format(dir=sockets))
        self._bus_proc = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--print-address", "--nofork"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        line = self._bus_proc.stdout.readline().decode().strip()
        if not line:
            raise RuntimeError("dbus-daemon printed no address")
        self.address = line
        self._conn = dbus.bus.BusConnection(self.address)

    def start_daemon(self) -> None:
        """Starts the mock daemon (again)."""
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        log = open(self._dir / "mock.log", "ab")
        self._mock_proc = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--system", "--template", str(TEMPLATE)],
            env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + 15
        while not self._conn.name_has_owner(BUS_NAME):
            if self._mock_proc.poll() is not None:
                raise RuntimeError("the fprintd mock ended: " + self.mock_log())
            if time.monotonic() > deadline:
                raise RuntimeError("the fprintd mock did not take its name")
            time.sleep(0.05)

    def stop_daemon(self) -> None:
        """The daemon leaves the bus (as when it crashes or is stopped)."""
        _end(self._mock_proc)
        self._mock_proc = None

    def close(self) -> None:
        self.stop_daemon()
        if self._conn is not None:
            with contextlib.suppress(Exception):
                self._conn.close()
            self._conn = None
        _end(self._bus_proc)
        if self._bus_proc is not None and self._bus_proc.stdout:
            self._bus_proc.stdout.close()
        self._bus_proc = None
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self) -> "FprintBus":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def environ(self, base: dict[str, str] | None = None) -> dict[str, str]:
        env = dict(os.environ if base is None else base)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        return env

    def mock_log(self) -> str:
        path = self._dir / "mock.log"
        return path.read_text(errors="replace") if path.exists() else ""

    # ------------------------------------------------------------ control

    def _mock(self, path: str = MANAGER) -> dbus.Interface:
        return dbus.Interface(self._conn.get_object(BUS_NAME, path), MOCK_IFACE)

    def add_device(self, name: str = "Test reader", scan_type: str = "press") -> str:
        return str(self._mock().AddDevice(name, scan_type))

    def remove_device(self, device: str) -> None:
        self._mock().RemoveDevice(dbus.ObjectPath(device))

    def set_fingers(self, device: str, fingers: list[str], user: str = "") -> None:
        self._mock().SetEnrolledFingers(dbus.ObjectPath(device), user, dbus.Array(fingers, signature="s"))

    def script(self, device: str, results: list[str]) -> None:
        self._mock().ScriptVerify(dbus.ObjectPath(device), dbus.Array(results, signature="s"))

    def set_default(self, device: str, result: str) -> None:
        """The verify result given whenever the script is empty ("verify-match@1500"); "" unsets it."""
        self._mock().SetVerifyDefault(dbus.ObjectPath(device), result)

    def fail_next(self, device: str, method: str, error: str, message: str = "refused") -> None:
        self._mock().FailNext(dbus.ObjectPath(device), method, error, message)

    def state(self, device: str) -> dict:
        return {str(k): v for k, v in self._mock().GetDeviceState(dbus.ObjectPath(device)).items()}

    def calls(self, device: str) -> list[str]:
        """Names of the device methods called so far, in order."""
        return [str(c) for c in self._mock().GetDeviceCalls(dbus.ObjectPath(device))]

    def clear_calls(self, device: str) -> None:
        self._mock().ClearDeviceCalls(dbus.ObjectPath(device))

    def wait_for(self, predicate, timeout: float = 10.0, what: str = "condition"):
        return wait_for(predicate, timeout=timeout, what=what)


def serve() -> None:
    """For tests in other languages: prints the bus address, then obeys one command per
    line on stdin ("stop-daemon", "start-daemon"), answering each with "ok"; ends
    everything at end of input."""
    import sys

    with FprintBus() as bus:
        print(bus.address, flush=True)
        for line in sys.stdin:
            command = line.strip()
            if command == "stop-daemon":
                bus.stop_daemon()
            elif command == "start-daemon":
                bus.start_daemon()
            print("ok", flush=True)


if __name__ == "__main__":
    serve()
