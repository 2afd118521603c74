"""A private system bus with fprintd on it, for tests: the dbusmock stand-in, or the real
daemon on libfprint's virtual device (real=True); and the unlock service beside it.

    with FprintBus() as bus:
        device = bus.add_device()
        bus.set_fingers(device, ["right-index-finger"])
        bus.script(device, ["verify-retry-scan", "verify-match"])
        env = bus.environ()          # DBUS_SYSTEM_BUS_ADDRESS for the program under test
        ...
        bus.calls(device)            # ["Claim", "VerifyStart", "VerifyStop", "Release"]

    with FprintBus(real=True, unlockd=True) as bus:
        bus.enrol("right-index-finger", "finger-a")   # the caller's user (root)
        ...                                           # verify through the service
        bus.scan("finger-a")                          # a touch that matches

The unlock service is the built tarsel-wallet-unlockd (TARSEL_UNLOCKD, or given), started
by the bus on first call through a private services folder, with a state folder of the
run's own (bus.unlock_state) and a software TPM of the run's own (bus.tpm, given to the
service alone with --tcti; none when swtpm is not installed). Beside it runs the polkit
stand-in (polkitd_template.py) with the service's shipped action file: root, nobody and the
user running this are in active local sessions unless `sessions` says otherwise
(bus.set_session changes one later). Everything it starts ends with it; its folder is
removed.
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

import socket

import dbus
from dbus.mainloop.glib import DBusGMainLoop

from tarsel_harness import wait_for

PYTHON = "/usr/bin/python3"
TEMPLATE = Path(__file__).resolve().with_name("fprintd_template.py")
POLKIT_TEMPLATE = Path(__file__).resolve().with_name("polkitd_template.py")
DATA = Path(__file__).resolve().parents[2] / "src" / "unlockd" / "data"
# What the service installs: its bus policy and its polkit action.
UNLOCK_POLICY = DATA / "org.tarsel.WalletUnlock1.conf"
UNLOCK_ACTION = DATA / "org.tarsel.wallet.unlock.policy"
NOBODY = 65534
BUS_NAME = "net.reactivated.Fprint"
MANAGER = "/net/reactivated/Fprint/Manager"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
DEVICE_IFACE = "net.reactivated.Fprint.Device"
UNLOCK_NAME = "org.tarsel.WalletUnlock1"
FPRINTD = "/usr/libexec/fprintd"

_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


# Modelled on the default policy of a distribution's system bus: nothing may be called or
# owned unless a policy file allows it; the bus's own user (root, as on a real system) may
# do anything.
_STRICT_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <policy user="{owner}">
    <allow own="*"/>
    <allow send_destination="*"/>
  </policy>
  <include>{policy}</include>
  <include ignore_missing="yes">/usr/share/dbus-1/system.d/net.reactivated.Fprint.conf</include>
</busconfig>
"""


def find_unlockd() -> str:
    """The built service: TARSEL_UNLOCKD, else beside the bundle of TARSEL_BUNDLE; "" if none."""
    path = os.environ.get("TARSEL_UNLOCKD", "")
    if not path and os.environ.get("TARSEL_BUNDLE"):
        path = str(Path(os.environ["TARSEL_BUNDLE"]).parent / "src" / "unlockd" / "tarsel-wallet-unlockd")
    return path if path and os.access(path, os.X_OK) else ""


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
    def __init__(self, start_daemon: bool = True, real: bool = False, unlockd: bool | None = None,
                 unlockd_path: str | None = None, unlockd_args: list[str] | None = None,
                 policy: Path | None = None, unlockd_env: dict[str, str] | None = None,
                 sessions: dict[int, str] | None = None, private: bool = False,
                 unlockd_wrapper: list[str] | None = None):
        self._dir = Path(tempfile.mkdtemp(prefix="tarsel-sysbus-"))
        self._bus_proc: subprocess.Popen | None = None
        self._mock_proc: subprocess.Popen | None = None
        self._polkit_proc: subprocess.Popen | None = None
        self._conn: dbus.bus.BusConnection | None = None
        self.real = real
        self.address = ""
        self.unlock_state = self._dir / "unlock-state"
        self._unlockd = unlockd_path or find_unlockd()
        self._unlockd_args = list(unlockd_args or [])
        # Variables the service is started with (the bus passes on none of its own).
        self._unlockd_env = [f"{k}={v}" for k, v in (unlockd_env or {}).items()]
        self.tpm = None
        # A policy file to include into a strict bus configuration instead of the open one.
        self._policy = policy
        # A bus only this user can reach (its folder closed to others).
        self._private = private
        # A command the service is started under ("prlimit", "--nofile=N:N").
        self._unlockd_wrapper = list(unlockd_wrapper or [])
        self._sessions = {0: "active", NOBODY: "active", os.getuid(): "active"}
        self._sessions.update(sessions or {})
        self._with_unlockd = False
        self._monitor: dbus.bus.BusConnection | None = None
        self._device_calls: list[tuple[str, str, float]] = []
        try:
            # By default the service is there whenever it has been built, as on a user's machine.
            if unlockd or (unlockd is None and self._unlockd):
                self._write_unlockd_service()
                self._with_unlockd = True
            self._start_bus()
            if real or self._with_unlockd:
                self._start_polkit()
            if start_daemon:
                self.start_daemon()
        except BaseException:
            self.close()
            raise

    # ------------------------------------------------------------ lifecycle

    def _write_unlockd_service(self) -> None:
        if not self._unlockd or not os.access(self._unlockd, os.X_OK):
            raise FileNotFoundError("no unlock service binary (TARSEL_UNLOCKD)")
        services = self._dir / "services"
        services.mkdir()
        # Activation as on a user's machine; the state folder and the TPM are the run's own.
        from swtpm import Swtpm
        with contextlib.suppress(FileNotFoundError):
            self.tpm = Swtpm()
        tcti = [f"--tcti={self.tpm.tcti}"] if self.tpm else []
        env = ["/usr/bin/env", *self._unlockd_env] if self._unlockd_env else []
        exec_line = " ".join([*env, *self._unlockd_wrapper, self._unlockd, f"--state-dir={self.unlock_state}", *tcti,
                              *self._unlockd_args])
        (services / f"{UNLOCK_NAME}.service").write_text(
            f"[D-BUS Service]\nName={UNLOCK_NAME}\nExec={exec_line}\nUser=root\n")

    def _start_bus(self) -> None:
        config = self._dir / "system.conf"
        sockets = self._dir / "sockets"
        sockets.mkdir()
        services = self._dir / "services"
        services.mkdir(exist_ok=True)
        # Other uids (setpriv) reach the bus too, unless it is private.
        os.chmod(self._dir, 0o700 if self._private else 0o755)
        os.chmod(sockets, 0o755)
        if self._policy is not None:
            import pwd
            owner = pwd.getpwuid(os.getuid()).pw_name
            config.write_text(_STRICT_CONFIG.format(dir=sockets, services=services, policy=self._policy,
                                                    owner=owner))
        else:
            config.write_text(_CONFIG.format(dir=sockets, services=services))
        self._bus_proc = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--print-address", "--nofork"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            start_new_session=True)
        line = self._bus_proc.stdout.readline().decode().strip()
        if not line:
            raise RuntimeError("dbus-daemon printed no address")
        self.address = line
        self._conn = dbus.bus.BusConnection(self.address, mainloop=DBusGMainLoop())
        self._verify_starts = 0

        def started(*_):
            self._verify_starts += 1
        self._conn.add_signal_receiver(started, "VerifyFingerSelected", DEVICE_IFACE)

        # Every call made to a fingerprint device, by anyone, as (method, first argument,
        # monotonic time): who claimed the reader, and when.
        self._monitor = dbus.bus.BusConnection(self.address, mainloop=DBusGMainLoop())

        def seen(_conn, message):
            if message.get_type() == 1 and message.get_interface() == DEVICE_IFACE:
                args = message.get_args_list()
                self._device_calls.append((message.get_member(), str(args[0]) if args else "", time.monotonic()))
        self._monitor.add_message_filter(seen)
        dbus.Interface(self._monitor.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                       "org.freedesktop.DBus.Monitoring").BecomeMonitor(
            [f"type='method_call',interface='{DEVICE_IFACE}'"], dbus.UInt32(0))

    def _start_polkit(self) -> None:
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        log = open(self._dir / "polkit.log", "ab")
        self._polkit_proc = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--system", "--template", str(POLKIT_TEMPLATE)],
            env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()
        self._wait_for_name("org.freedesktop.PolicyKit1", self._polkit_proc)
        polkit = self._polkit()
        polkit.SetAllowed(["net.reactivated.fprint.device.verify", "net.reactivated.fprint.device.enroll",
                           "net.reactivated.fprint.device.setusername"])
        polkit.LoadActions(str(UNLOCK_ACTION))
        for uid, kind in self._sessions.items():
            polkit.SetSession(dbus.UInt32(uid), kind)

    def _polkit(self) -> dbus.Interface:
        return dbus.Interface(self._conn.get_object("org.freedesktop.PolicyKit1",
                                                    "/org/freedesktop/PolicyKit1/Authority"), MOCK_IFACE)

    def set_session(self, uid: int, kind: str) -> None:
        """The session polkit sees for uid: "active", "inactive" or "none"."""
        self._polkit().SetSession(dbus.UInt32(uid), kind)

    def polkit_checks(self) -> list[tuple[str, str, int, bool]]:
        """Every check polkit answered: (action, subject's bus name, uid, authorized)."""
        return [(str(a), str(n), int(u), bool(ok)) for a, n, u, ok in self._polkit().GetChecks()]

    def device_calls(self) -> list[tuple[str, str, float]]:
        """Every fingerprint device call so far, by anyone: (method, first argument, time)."""
        from gi.repository import GLib
        while GLib.MainContext.default().iteration(False):
            pass
        return list(self._device_calls)

    def start_daemon(self) -> None:
        """Starts the daemon (again)."""
        if self.real:
            return self._start_real_daemon()
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        log = open(self._dir / "mock.log", "ab")
        self._mock_proc = subprocess.Popen(
            [PYTHON, "-m", "dbusmock", "--system", "--template", str(TEMPLATE)],
            env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        self._wait_for_name(BUS_NAME, self._mock_proc)

    def _wait_for_name(self, name: str, proc: subprocess.Popen) -> None:
        deadline = time.monotonic() + 15
        while not self._conn.name_has_owner(name):
            if proc.poll() is not None:
                raise RuntimeError(f"{name} ended at start: " + self.mock_log())
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name} was not taken within 15 s")
            time.sleep(0.05)

    def _start_real_daemon(self) -> None:
        """The real fprintd on libfprint's virtual device, with polkit allowing it all."""
        if not os.access(FPRINTD, os.X_OK):
            raise FileNotFoundError("fprintd is not installed (scripts/install-deps.sh installs it)")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        prints = self._dir / "prints"
        prints.mkdir(exist_ok=True)
        env.update(FP_VIRTUAL_DEVICE=str(self.virtual_socket), FP_DRIVERS_WHITELIST="virtual_device",
                   STATE_DIRECTORY=str(prints), G_MESSAGES_DEBUG="")
        log = open(self._dir / "mock.log", "ab")
        self._mock_proc = subprocess.Popen([FPRINTD, "--no-timeout"], env=env, stdout=log,
                                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                           start_new_session=True)
        log.close()
        self._wait_for_name(BUS_NAME, self._mock_proc)

    def verify_starts(self) -> int:
        """VerifyStart calls the daemon has taken so far (its VerifyFingerSelected signals)."""
        from gi.repository import GLib
        while GLib.MainContext.default().iteration(False):
            pass
        return self._verify_starts

    def wait_verifying(self, count: int, timeout: float = 10.0) -> None:
        """Waits until the daemon has started `count` verifications in all."""
        wait_for(lambda: self.verify_starts() >= count, timeout=timeout, what=f"verify start {count}")

    @property
    def virtual_socket(self) -> Path:
        return self._dir / "virtual-reader"

    def stop_daemon(self) -> None:
        """The daemon leaves the bus (as when it crashes or is stopped)."""
        _end(self._mock_proc)
        self._mock_proc = None

    def close(self) -> None:
        self.stop_unlockd()
        self.stop_daemon()
        _end(self._polkit_proc)
        self._polkit_proc = None
        for conn in (self._monitor, self._conn):
            if conn is not None:
                with contextlib.suppress(Exception):
                    conn.close()
        self._monitor = self._conn = None
        _end(self._bus_proc)
        if self._bus_proc is not None and self._bus_proc.stdout:
            self._bus_proc.stdout.close()
        self._bus_proc = None
        if self.tpm is not None:
            self.tpm.close()
            self.tpm = None
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self) -> "FprintBus":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def environ(self, base: dict[str, str] | None = None) -> dict[str, str]:
        env = dict(os.environ if base is None else base)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        return env

    # ------------------------------------------------------------ the unlock service

    def unlockd_pid(self) -> int:
        """The running service's process id, 0 when none runs."""
        if not self._conn.name_has_owner(UNLOCK_NAME):
            return 0
        bus = dbus.Interface(self._conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                             "org.freedesktop.DBus")
        return int(bus.GetConnectionUnixProcessID(UNLOCK_NAME))

    def uninstall_unlockd(self) -> None:
        """The service is no longer installed: not activatable, and not running."""
        with contextlib.suppress(FileNotFoundError):
            (self._dir / "services" / f"{UNLOCK_NAME}.service").unlink()
        bus = dbus.Interface(self._conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                             "org.freedesktop.DBus")
        bus.ReloadConfig()
        self.stop_unlockd()

    def start_unlockd(self) -> int:
        """Starts the service by activation now (rather than on first call); its pid."""
        bus = dbus.Interface(self._conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                             "org.freedesktop.DBus")
        bus.StartServiceByName(UNLOCK_NAME, dbus.UInt32(0))
        return self.unlockd_pid()

    def stop_unlockd(self) -> None:
        if self._conn is None:
            return
        with contextlib.suppress(Exception):
            pid = self.unlockd_pid()
            if pid:
                os.kill(pid, signal.SIGTERM)
                wait_for(lambda: not self._conn.name_has_owner(UNLOCK_NAME), timeout=10,
                         what="the unlock service to leave")

    # ------------------------------------------------------------ the real daemon's reader

    def scan(self, print_id: str) -> None:
        """One touch on the virtual reader: the print with this id."""
        self._send(f"SCAN {print_id}")

    def reader_open(self) -> bool:
        """True while the virtual reader is opened (someone holds the device claimed)."""
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(str(self.virtual_socket))
            return True
        except OSError:
            return False

    def _send(self, line: str) -> None:
        # The reader listens only while the device is open: wait for it.
        def sent():
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(str(self.virtual_socket))
                    s.sendall(line.encode() + b"\n")
                return True
            except OSError:
                return False
        wait_for(sent, timeout=10, what="the virtual reader to take " + line)

    def default_device(self) -> str:
        mgr = dbus.Interface(self._conn.get_object(BUS_NAME, MANAGER), "net.reactivated.Fprint.Manager")
        return str(mgr.GetDefaultDevice())

    def device(self, path: str | None = None) -> dbus.Interface:
        return dbus.Interface(self._conn.get_object(BUS_NAME, path or self.default_device()), DEVICE_IFACE)

    def enrol(self, finger: str, print_id: str, user: str = "") -> None:
        """Enrols a finger for `user` (the caller's own when empty) on the real daemon: the
        reader is touched with print_id until the enrolment completes."""
        import threading
        from gi.repository import GLib
        dev = self.device()
        done = threading.Event()
        results: list[str] = []

        def status(result, finished):
            results.append(str(result))
            if finished:
                done.set()

        match = dev.connect_to_signal("EnrollStatus", status)
        dev.Claim(user)
        try:
            dev.EnrollStart(finger)
            for _ in range(40):
                if done.is_set():
                    break
                self.scan(print_id)
                deadline = time.monotonic() + 2
                seen = len(results)
                while len(results) == seen and time.monotonic() < deadline:
                    GLib.MainContext.default().iteration(False)
                    time.sleep(0.01)
            if not results or results[-1] != "enroll-completed":
                raise RuntimeError(f"enrolment did not complete: {results}")
            dev.EnrollStop()
        finally:
            match.remove()
            with contextlib.suppress(Exception):
                dev.Release()

    def device_free(self) -> bool:
        """True when the default device can be claimed now (nobody holds it); it is let go again."""
        dev = self.device()
        try:
            dev.Claim("")
        except dbus.exceptions.DBusException:
            return False
        dev.Release()
        return True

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
    """For tests in other languages: prints the bus address, the unlock service's state
    folder and its TPM's TCTI ("" when none), then obeys one command per line on stdin
    ("stop-daemon", "start-daemon", "uninstall-unlockd", "clear-tpm", "session <kind>": the
    session polkit sees for the user running this), answering each with "ok"; ends
    everything at end of input."""
    import sys

    with FprintBus() as bus:
        print(bus.address, flush=True)
        print(bus.unlock_state, flush=True)
        print(bus.tpm.tcti if bus.tpm else "", flush=True)
        for line in sys.stdin:
            command = line.strip()
            if command == "stop-daemon":
                bus.stop_daemon()
            elif command == "start-daemon":
                bus.start_daemon()
            elif command == "uninstall-unlockd":
                bus.uninstall_unlockd()
            elif command == "clear-tpm" and bus.tpm:
                bus.tpm.clear()
            elif command.startswith("session "):
                bus.set_session(os.getuid(), command.split(" ", 1)[1])
            print("ok", flush=True)


if __name__ == "__main__":
    serve()
