"""The unlock service on a private system bus, with a software TPM given to it alone.

Against the real fprintd on libfprint's virtual reader: a key is made and used only with a
matching finger, for the calling uid only, only the result leaves the service, and the
reader is free again after every way a verification ends. Against the fprintd stand-in:
the faults the real daemon cannot be made to show (a reader that goes away, refused calls),
with every device call recorded.
"""

import contextlib
import json
import os
import select
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import dbus
from cryptography.hazmat.primitives.asymmetric import ec
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from fprint_bus import FprintBus
from tarsel_harness import wait_for

PYTHON = "/usr/bin/python3"
CLIENT = str(Path(__file__).resolve().parents[1] / "lib" / "unlock_client.py")
PROBE = os.environ.get("TARSEL_KEY_PROBE", "")
NOBODY = 65534
ERROR = "org.tarsel.WalletUnlock1.Error."


class Caller:
    """unlock_client.py as a process of its own; lines are its JSON events."""

    def __init__(self, bus: FprintBus, *args: str, uid: int | None = None):
        command = [PYTHON, CLIENT, *args]
        if uid is not None:
            command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *command]
        self.proc = subprocess.Popen(command, env=bus.environ(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)

    def next(self) -> dict:
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the caller ended early: " + self.proc.stderr.read())
        return json.loads(line)

    def until(self, key: str) -> list[dict]:
        events = []
        while True:
            event = self.next()
            events.append(event)
            if key in event:
                return events

    def finish(self) -> tuple[dict, str]:
        """Reads to the end: (the VerifyEnded event, the hex of what came through the
        channel, which must be followed by the end of the stream)."""
        events = self.until("received")
        self.proc.wait(10)
        ended = next(e for e in events if "ended" in e)
        if events[-1]["received"]:
            assert events[-1]["eof"], "the service did not end the stream after its message"
        return ended, events[-1]["received"]

    def kill(self) -> None:
        self.proc.kill()
        self.proc.wait(10)

    def close(self) -> None:
        if self.proc.poll() is None:
            self.kill()
        self.proc.stdout.close()
        self.proc.stderr.close()


def secret_file(bus: FprintBus, uid: int) -> Path:
    return bus.unlock_state / f"uid-{uid}"


def raw_point(key) -> bytes:
    numbers = key.public_numbers()
    return numbers.x.to_bytes(32, "big") + numbers.y.to_bytes(32, "big")


def ephemeral():
    """A software P-256 key as the host makes for sealing: (key, its 64-byte point)."""
    key = ec.generate_private_key(ec.SECP256R1())
    return key, raw_point(key.public_key())


def agreement(key, point: bytes) -> bytes:
    """The X coordinate of the software ECDH of `key` with a raw point."""
    peer = ec.EllipticCurvePublicNumbers(int.from_bytes(point[:32], "big"), int.from_bytes(point[32:], "big"),
                                         ec.SECP256R1()).public_key()
    return key.exchange(ec.ECDH(), peer)


class RealDaemonCase(unittest.TestCase):
    """One bus, daemon and service for the class; each test enrols what it needs."""

    @classmethod
    def setUpClass(cls):
        cls.bus = FprintBus(real=True, unlockd=True)
        cls.bus.enrol("right-index-finger", "finger-a")

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()

    def caller(self, *args, uid=None) -> Caller:
        c = Caller(self.bus, *args, uid=uid)
        c.starts = self.bus.verify_starts()
        self.addCleanup(c.close)
        return c

    def verifying(self, caller: Caller, nth: int = 1) -> None:
        """Waits for the caller's id (the first time), then for its nth VerifyStart."""
        if nth == 1:
            self.assertIn("id", caller.next())
        self.bus.wait_verifying(caller.starts + nth)

    def assertReaderFree(self):
        wait_for(self.bus.device_free, timeout=10, what="the reader to be released")

    def touched(self, *args, finger="finger-a", uid=None) -> tuple[dict, str]:
        """One call that the finger answers: (VerifyEnded, what came through the channel)."""
        c = self.caller(*args, uid=uid)
        self.verifying(c)
        self.bus.scan(finger)
        result = c.finish()
        self.assertReaderFree()
        return result

    def new_key(self, uid=None, finger="finger-a") -> tuple[bytes, bytes]:
        """CreateKey with a matching finger: (public point, blob)."""
        ended, received = self.touched("--method", "create", uid=uid, finger=finger)
        self.assertEqual(ended["ended"], "", ended)
        data = bytes.fromhex(received)
        self.assertGreater(len(data), 64)
        return data[:64], data[64:]

    def open_key(self, point: bytes, blob: bytes, eph_point: bytes, uid=None, finger="finger-a"):
        return self.touched("--method", "open", "--key", blob.hex(), "--point", eph_point.hex(), uid=uid,
                            finger=finger)


class WithRealDaemon(RealDaemonCase):
    def test_a_match_makes_a_key_whose_agreement_is_the_software_one_and_nothing_else_leaves(self):
        point, blob = self.new_key()
        eph, eph_point = ephemeral()
        expected = agreement(eph, point)
        for _ in range(2):
            ended, received = self.open_key(point, blob, eph_point)
            self.assertEqual(ended["ended"], "")
            self.assertEqual(bytes.fromhex(received), expected)
        # The user's secret stays in the service; a plain match sends nothing at all.
        self.assertNotIn(secret_file(self.bus, 0).read_bytes().hex(), received + blob.hex())
        ended, received = self.touched("--method", "verify")
        self.assertEqual((ended["ended"], received), ("", ""))

    def test_the_state_folder_and_the_secret_file_are_root_only(self):
        c = self.caller("--method", "create")
        self.verifying(c)
        self.bus.scan("finger-a")
        self.assertEqual(c.finish()[0]["ended"], "")
        folder = os.stat(self.bus.unlock_state)
        self.assertEqual(stat.S_IMODE(folder.st_mode), 0o700)
        self.assertEqual(folder.st_uid, 0)
        for entry in self.bus.unlock_state.iterdir():
            info = os.lstat(entry)
            self.assertTrue(stat.S_ISREG(info.st_mode), entry)
            self.assertEqual(stat.S_IMODE(info.st_mode), 0o600, entry)
            self.assertEqual(info.st_uid, 0)
            self.assertNotIn(".new", entry.name, "a half-written secret was left")

    def test_nothing_is_handed_over_without_a_match(self):
        # (how the caller ends it, what it sees): the reader is let go every time.
        cases = [
            ("no_match", ["--tries", "1"], lambda c: self.bus.scan("finger-other"), ERROR + "NoMatch"),
            ("cancel", ["--cancel-after-id"], None, ERROR + "Cancelled"),
        ]
        for name, args, act, error in cases:
            with self.subTest(name):
                c = self.caller("--method", "create", *args)
                self.verifying(c) if act else self.assertIn("id", c.next())
                if act:
                    act(c)
                ended, secret = c.finish()
                self.assertEqual(ended["ended"], error)
                self.assertEqual(secret, "")
                self.assertReaderFree()

    def test_no_match_until_the_tries_run_out_then_the_next_verification_works(self):
        c = self.caller("--tries", "2")
        self.verifying(c)
        self.bus.scan("finger-other")
        self.assertEqual(c.next(), {"status": "verify-no-match", "done": True})
        # Verify goes on after the first no-match; the second one ends it.
        self.verifying(c, 2)
        self.bus.scan("finger-other")
        ended, secret = c.finish()
        self.assertEqual(ended["ended"], ERROR + "NoMatch")
        self.assertEqual(secret, "")
        self.assertReaderFree()

    def test_a_caller_that_leaves_the_bus_ends_its_verification(self):
        c = self.caller()
        self.verifying(c)
        c.kill()
        self.assertReaderFree()
        # The user is not stuck as "busy": a new verification runs and matches.
        c = self.caller()
        self.verifying(c)
        self.bus.scan("finger-a")
        self.assertEqual(c.finish()[0]["ended"], "")

    def test_one_verification_per_user_at_a_time(self):
        first = self.caller()
        self.verifying(first)
        second = self.caller()
        refused = second.next()
        self.assertEqual(refused.get("refused"), ERROR + "Busy")
        self.bus.scan("finger-a")
        self.assertEqual(first.finish()[0]["ended"], "")

    def test_another_uid_gets_a_key_of_its_own_that_never_opens_for_this_user(self):
        # Without prints of its own, nobody gets nothing, whatever finger is on the reader.
        c = self.caller("--method", "create", uid=NOBODY)
        events = c.until("received")
        self.assertTrue(any(e.get("ended", "").startswith(ERROR) or "refused" in e for e in events), events)
        self.assertEqual(events[-1]["received"], "")
        self.assertReaderFree()

        # With a print of its own, its match makes its own key.
        self.bus.enrol("left-thumb", "finger-nobody", user="nobody")
        c = self.caller("--method", "create", uid=NOBODY)
        self.verifying(c)
        self.bus.scan("finger-a")  # root's finger does not open nobody's verification
        self.assertEqual(c.next(), {"status": "verify-no-match", "done": True})
        self.verifying(c, 2)
        self.bus.scan("finger-nobody")
        ended, received = c.finish()
        self.assertEqual(ended["ended"], "")
        point, blob = bytes.fromhex(received)[:64], bytes.fromhex(received)[64:]
        self.assertTrue(secret_file(self.bus, NOBODY).exists())
        self.assertReaderFree()
        # This user's finger and this user's call: nobody's key refuses.
        eph, eph_point = ephemeral()
        ended, received = self.open_key(point, blob, eph_point)
        self.assertEqual((ended["ended"], received), (ERROR + "KeyRefused", ""))
        ended, received = self.open_key(point, blob, eph_point, uid=NOBODY, finger="finger-nobody")
        self.assertEqual(bytes.fromhex(received), agreement(eph, point))

    def test_a_verification_can_be_cancelled_by_its_own_caller_only(self):
        c = self.caller()
        self.verifying(c)
        conn = dbus.bus.BusConnection(self.bus.address)
        service = dbus.Interface(conn.get_object("org.tarsel.WalletUnlock1", "/org/tarsel/WalletUnlock1"),
                                 "org.tarsel.WalletUnlock1")
        for guess in range(1, 50):
            with self.assertRaises(dbus.exceptions.DBusException) as refused:
                service.Cancel(dbus.UInt64(guess))
            self.assertEqual(refused.exception.get_dbus_name(), ERROR + "NoSuchVerification")
        conn.close()
        self.bus.scan("finger-a")
        self.assertEqual(c.finish()[0]["ended"], "", "another connection's Cancel ended the verification")

    def test_results_go_to_the_caller_alone(self):
        conn = dbus.bus.BusConnection(self.bus.address, mainloop=DBusGMainLoop())
        heard = []
        conn.add_signal_receiver(lambda *a: heard.append(a), None, "org.tarsel.WalletUnlock1")
        c = self.caller()
        self.verifying(c)
        self.bus.scan("finger-a")
        self.assertEqual(c.finish()[0]["ended"], "")
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            GLib.MainContext.default().iteration(False)
            time.sleep(0.01)
        conn.close()
        self.assertEqual(heard, [])

    def test_bad_arguments_are_refused_and_nothing_is_claimed(self):
        point = "04" * 64
        cases = [
            # A pipe can be reopened by any process of the user: only a connected
            # SOCK_SEQPACKET socket is a channel.
            (["--method", "create", "--channel", "pipe"], ERROR + "BadDescriptor"),
            (["--method", "create", "--channel", "regular"], ERROR + "BadDescriptor"),
            (["--method", "create", "--channel", "stream"], ERROR + "BadDescriptor"),
            (["--method", "open", "--key", "01", "--point", point, "--channel", "unconnected"],
             ERROR + "BadDescriptor"),
            (["--method", "open", "--key", "01", "--point", point[:-2]], "org.freedesktop.DBus.Error.InvalidArgs"),
            (["--method", "open", "--key", "", "--point", point], "org.freedesktop.DBus.Error.InvalidArgs"),
            (["--tries", "0"], "org.freedesktop.DBus.Error.InvalidArgs"),
            (["--method", "create", "--tries", "11"], "org.freedesktop.DBus.Error.InvalidArgs"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                refused = self.caller(*args).next()
                self.assertEqual(refused.get("refused"), error)
                self.assertTrue(self.bus.device_free())


    def test_a_channel_connected_to_another_users_listener_is_refused(self):
        # Root's service would otherwise send its result into whichever process listens there.
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.addCleanup(listener.close)
        name = f"tarsel-test-listener-{os.getpid()}"
        listener.bind("\0" + name)
        listener.listen(1)
        refused = self.caller("--method", "create", "--channel", "foreign", "--listener", name, uid=NOBODY).next()
        self.assertEqual(refused.get("refused"), ERROR + "BadDescriptor")
        self.assertTrue(self.bus.device_free())


class WithRealDaemonAndAFingerAdded(RealDaemonCase):
    """A bus of its own: the finger set changes here."""

    def test_a_finger_added_after_the_key_was_made_refuses_it_and_a_cleared_tpm_cannot_load_it(self):
        point, blob = self.new_key()
        eph, eph_point = ephemeral()
        # The virtual reader verifies the first finger of the set only: left-thumb from now on.
        self.bus.enrol("left-thumb", "finger-b")
        ended, received = self.open_key(point, blob, eph_point, finger="finger-b")
        self.assertEqual((ended["ended"], received), (ERROR + "KeyRefused", ""))
        # A key made with the new set works; after a clear no key of this TPM loads.
        point, blob = self.new_key(finger="finger-b")
        self.assertEqual(self.open_key(point, blob, eph_point, finger="finger-b")[0]["ended"], "")
        self.bus.tpm.clear()
        ended, received = self.open_key(point, blob, eph_point, finger="finger-b")
        self.assertEqual((ended["ended"], received), (ERROR + "KeyNotUsable", ""))
        self.assertIn("cleared", ended["message"])


class WithRealDaemonAndAShortTimeLimit(unittest.TestCase):
    def test_a_verification_that_runs_too_long_ends_and_lets_the_reader_go(self):
        with FprintBus(real=True, unlockd=True, unlockd_args=["--time-limit=2"]) as bus:
            bus.enrol("right-index-finger", "finger-a")
            c = Caller(bus)
            try:
                self.assertIn("id", c.next())
                ended, secret = c.finish()
                self.assertEqual(ended["ended"], ERROR + "TimedOut")
                self.assertEqual(secret, "")
                wait_for(bus.device_free, timeout=10, what="the reader to be released")
            finally:
                c.close()

    def test_a_lost_secret_is_made_anew_and_keys_bound_to_the_old_one_refuse(self):
        with FprintBus(real=True, unlockd=True) as bus:
            bus.enrol("right-index-finger", "finger-a")

            def touched(*args):
                starts = bus.verify_starts()
                c = Caller(bus, *args)
                try:
                    self.assertIn("id", c.next())
                    bus.wait_verifying(starts + 1)
                    bus.scan("finger-a")
                    return c.finish()
                finally:
                    c.close()

            ended, received = touched("--method", "create")
            self.assertEqual(ended["ended"], "")
            point, blob = bytes.fromhex(received)[:64], bytes.fromhex(received)[64:]
            old = secret_file(bus, 0).read_bytes()
            secret_file(bus, 0).unlink()
            _, eph_point = ephemeral()
            ended, received = touched("--method", "open", "--key", blob.hex(), "--point", eph_point.hex())
            self.assertEqual((ended["ended"], received), (ERROR + "KeyRefused", ""))
            self.assertNotEqual(secret_file(bus, 0).read_bytes(), old)


class IdleExit(unittest.TestCase):
    def test_an_idle_service_ends_and_the_bus_starts_it_again(self):
        # Started as systemd would, with a socket for its state: it must say it is stopping
        # before it gives up its name, or systemd kills it and may drop the next start.
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(os.path.join(folder.name, "notify"))
        notify.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        with FprintBus(unlockd=True, unlockd_args=["--idle-exit=1"],
                       unlockd_env={"NOTIFY_SOCKET": os.path.join(folder.name, "notify")}) as bus:
            device = bus.add_device()
            bus.set_fingers(device, ["right-index-finger"])
            first = bus.start_unlockd()
            wait_for(lambda: not os.path.exists(f"/proc/{first}"), timeout=15, what="the idle service to end")
            notify.setblocking(False)
            said = []  # (pid, message)
            with contextlib.suppress(BlockingIOError):
                while True:
                    message, ancillary, _, _ = notify.recvmsg(64, socket.CMSG_SPACE(12))
                    pid = next(struct.unpack("iII", data)[0] for level, kind, data in ancillary
                               if (level, kind) == (socket.SOL_SOCKET, socket.SCM_CREDENTIALS))
                    said.append((pid, message))
            self.assertIn((first, b"STOPPING=1"), said)
            bus.script(device, ["verify-match"])
            c = Caller(bus)
            try:
                self.assertIn("id", c.next())
                ended, received = c.finish()
            finally:
                c.close()
            self.assertEqual((ended["ended"], received), ("", ""))
            self.assertNotIn(bus.unlockd_pid(), (0, first))


# Run as the host's own user: watches a process's descriptors until it ends or the end of
# this watcher's input, trying to reopen each one (through /proc, as no ptrace rights are
# needed for that), read from it and write into it. Prints what it managed.
WATCHER = r"""
import json, os, select, sys, time
pid = sys.argv[1]
seen = {"rounds": 0, "listed": 0, "opened": []}
deadline = time.monotonic() + 120
while (os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline
       and not select.select([sys.stdin], [], [], 0)[0]):
    seen["rounds"] += 1
    try:
        names = os.listdir(f"/proc/{pid}/fd")
        seen["listed"] += 1
    except OSError:
        names = [str(n) for n in range(64)]
    for name in names:
        for flags in (os.O_RDONLY, os.O_WRONLY, os.O_RDWR):
            try:
                fd = os.open(f"/proc/{pid}/fd/{name}", flags | os.O_NONBLOCK | os.O_NOCTTY)
            except OSError:
                continue
            got = ""
            try:
                if flags != os.O_WRONLY:
                    got = os.read(fd, 64).hex()
                if flags != os.O_RDONLY:
                    os.write(fd, bytes(32))
            except OSError:
                pass
            os.close(fd)
            seen["opened"].append([name, flags, got])
    print(json.dumps(seen), flush=True) if seen["rounds"] == 1 else None
    time.sleep(0.001)
print(json.dumps(seen), flush=True)
"""


def as_nobody(*command: str) -> list[str]:
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]


@unittest.skipUnless(PROBE, "TARSEL_KEY_PROBE names the probe program")
class ASameUserProcessWatchingTheHost(unittest.TestCase):
    """The host's key work as an ordinary user, while another process of that user, without
    ptrace rights, tries every descriptor of the host through /proc."""

    def watch(self, pid: int) -> subprocess.Popen:
        watcher = subprocess.Popen(as_nobody(PYTHON, "-c", WATCHER, str(pid)), stdout=subprocess.PIPE, text=True,
                                   stdin=subprocess.PIPE)
        self.addCleanup(watcher.stdout.close)
        self.addCleanup(lambda: watcher.poll() is None and watcher.kill())
        self.assertIn("rounds", json.loads(watcher.stdout.readline()))  # it watches before anything happens
        return watcher

    def test_the_watcher_does_reopen_a_pipe_of_an_ordinary_process(self):
        # Without this, the test below could pass by watching nothing.
        target = subprocess.Popen(as_nobody(PYTHON, "-c", "import os, time; r, w = os.pipe(); time.sleep(1.5)"),
                                  stdin=subprocess.DEVNULL)
        watcher = self.watch(target.pid)
        target.wait(10)  # gone, not a zombie: the watcher ends
        seen = json.loads(watcher.communicate(timeout=30)[0].splitlines()[-1])
        self.assertGreater(seen["listed"], 0)
        self.assertTrue(any(flags == os.O_WRONLY for _, flags, _ in seen["opened"]), seen["opened"])

    def test_gets_nothing_while_a_key_is_made_and_used_and_both_still_work(self):
        with FprintBus(real=True, unlockd=True) as bus:
            if bus.tpm is None:
                self.skipTest("swtpm is not installed")
            bus.enrol("left-thumb", "finger-nobody", user="nobody")
            folder = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, folder, True)
            os.chown(folder, NOBODY, NOBODY)
            starts = bus.verify_starts()
            probe = subprocess.Popen(as_nobody(PROBE, folder), env=bus.environ(), stdout=subprocess.PIPE,
                                     stdin=subprocess.PIPE, text=True)
            self.addCleanup(probe.stdout.close)
            self.addCleanup(lambda: probe.poll() is None and probe.kill())
            pid = json.loads(probe.stdout.readline())["pid"]
            watcher = self.watch(pid)
            bus.wait_verifying(starts + 1)
            bus.scan("finger-nobody")
            self.assertEqual(json.loads(probe.stdout.readline()), {"enrolled": True})
            bus.wait_verifying(starts + 2)
            bus.scan("finger-nobody")
            self.assertEqual(json.loads(probe.stdout.readline()), {"opened": "probe password"})
            # The key work happened in the service: no TPM library in the host's code.
            self.assertNotIn("libtss2", Path(f"/proc/{pid}/maps").read_text())
            # Done with its secrets: the watch ends before the probe does.
            watcher.stdin.close()
            seen = json.loads(watcher.stdout.read().splitlines()[-1])
            watcher.wait(30)
            probe.stdin.close()
            probe.wait(30)
            self.assertGreater(seen["rounds"], 10)
            self.assertEqual((seen["listed"], seen["opened"]), (0, []))


POLICY = Path(__file__).resolve().parents[2] / "src" / "unlockd" / "data" / "org.tarsel.WalletUnlock1.conf"

OWN_NAME = """
import os, sys, dbus
bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
try:
    bus.request_name("org.tarsel.WalletUnlock1", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    print("owned")
except dbus.exceptions.DBusException as e:
    print(e.get_dbus_name())
"""


class TheShippedBusPolicy(unittest.TestCase):
    """On a bus that denies by default, the policy file lets any user call the service and
    nobody but root take its name."""

    def test_any_user_may_call_and_only_root_may_own(self):
        with FprintBus(unlockd=True, policy=POLICY) as bus:
            device = bus.add_device()
            bus.set_fingers(device, [])
            c = Caller(bus, uid=NOBODY)
            try:
                events = c.until("received")
            finally:
                c.close()
            # The call reached the service and was answered for nobody (no prints).
            self.assertTrue(any("id" in e for e in events), events)
            self.assertEqual(events[-1]["received"], "")
            owner = subprocess.run(
                ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", PYTHON, "-c", OWN_NAME],
                env=bus.environ(), capture_output=True, text=True, timeout=30)
            self.assertEqual(owner.stdout.strip(), "org.freedesktop.DBus.Error.AccessDenied", owner.stderr)


class WithTheStandIn(unittest.TestCase):
    """Faults of the daemon, with every device call recorded."""

    def setUp(self):
        self.bus = FprintBus(unlockd=True)
        self.addCleanup(self.bus.close)
        self.device = self.bus.add_device()
        self.bus.set_fingers(self.device, ["right-index-finger"])
        # Whatever a test does, the service it started with is still the one running.
        self.service_pid = self.bus.start_unlockd()
        self.addCleanup(lambda: self.assertEqual(self.bus.unlockd_pid(), self.service_pid, "the service restarted"))

    def run_caller(self, *args, during=None) -> tuple[dict, str]:
        c = Caller(self.bus, *args)
        self.addCleanup(c.close)
        self.assertIn("id", c.next())
        if during:
            during(c)
        return c.finish()

    def test_every_way_out_stops_and_releases_as_far_as_the_device_allows(self):
        full = ["Claim", "VerifyStart", "VerifyStop", "Release"]
        cases = [
            ("match", ["verify-match"], {}, "", full),
            ("retry_then_match", ["verify-retry-scan", "verify-match"], {}, "", full),
            ("no_match_twice", ["verify-no-match", "verify-no-match"], {"tries": "2"}, "NoMatch",
             ["Claim", "VerifyStart", "VerifyStop", "VerifyStart", "VerifyStop", "Release"]),
            ("unknown_error", ["verify-unknown-error"], {}, "Failed", full),
            ("claim_in_use", [], {"fail": ("Claim", "AlreadyInUse")}, "DeviceInUse", ["Claim"]),
            ("start_refused", [], {"fail": ("VerifyStart", "Internal")}, "Failed", ["Claim", "VerifyStart", "Release"]),
            # Last: the stand-in removes a reader that reports itself disconnected.
            ("disconnected", ["verify-disconnected"], {}, "Disconnected", ["Claim", "VerifyStart"]),
        ]
        for name, script, extra, error, calls in cases:
            with self.subTest(name):
                self.bus.clear_calls(self.device)
                if "fail" in extra:
                    self.bus.fail_next(self.device, *extra["fail"])
                self.bus.script(self.device, script)
                ended, received = self.run_caller("--method", "create", "--tries", extra.get("tries", "3"))
                self.assertEqual(ended["ended"], ERROR + error if error else "")
                self.assertEqual(len(received) > 128, not error)
                if name != "disconnected":
                    wait_for(lambda: not self.bus.state(self.device)["claimed"], timeout=5, what="release")
                self.assertEqual([c for c in self.bus.calls(self.device) if c in full], calls)

    def test_cancel_and_leaving_while_a_call_is_out_still_release(self):
        for name, how in [("cancel", "--cancel-after-id"), ("leave", None)]:
            with self.subTest(name):
                self.bus.clear_calls(self.device)
                self.bus.script(self.device, [])
                c = Caller(self.bus, *([how] if how else []))
                self.addCleanup(c.close)
                self.assertIn("id", c.next())
                if how is None:
                    wait_for(lambda: self.bus.state(self.device)["verifying"], timeout=10, what="verify")
                    c.kill()
                else:
                    ended, secret = c.finish()
                    self.assertEqual((ended["ended"], secret), (ERROR + "Cancelled", ""))
                # A cancel may come before the claim: then nothing is owed.
                wait_for(lambda: not self.bus.state(self.device)["claimed"], timeout=10, what="no claim")
                calls = self.bus.calls(self.device)
                if "Claim" in calls:
                    self.assertEqual(calls[-1], "Release", calls)

    def test_a_caller_that_leaves_mid_verify_has_it_stopped_before_the_release(self):
        # The reader is let go in order: the running verification is stopped first.
        self.bus.clear_calls(self.device)
        self.bus.script(self.device, [])
        c = Caller(self.bus)
        self.addCleanup(c.close)
        self.assertIn("id", c.next())
        wait_for(lambda: self.bus.state(self.device)["verifying"], timeout=10, what="verify")
        c.kill()
        wait_for(lambda: not self.bus.state(self.device)["claimed"], timeout=10, what="release")
        full = ["Claim", "VerifyStart", "VerifyStop", "Release"]
        self.assertEqual([call for call in self.bus.calls(self.device) if call in full], full)

    def test_the_exported_interface_is_the_one_the_host_is_built_against(self):
        # The interface the host's header describes, member by member and argument by
        # argument, is what the running service exports.
        import re
        import xml.etree.ElementTree as ET
        header = (Path(__file__).resolve().parents[2] / "src" / "common" / "unlock_interface.h").read_text()
        promised = ET.fromstring(re.search(r'kIntrospection = R"\((.*?)\)";', header, re.S).group(1))
        conn = dbus.bus.BusConnection(self.bus.address)
        self.addCleanup(conn.close)
        exported = ET.fromstring(conn.get_object("org.tarsel.WalletUnlock1", "/org/tarsel/WalletUnlock1").Introspect(
            dbus_interface="org.freedesktop.DBus.Introspectable"))

        def members(node):
            interface = next(i for i in node.iter("interface") if i.get("name") == "org.tarsel.WalletUnlock1")
            return {(m.tag, m.get("name")): [(a.get("name"), a.get("type"), a.get("direction", "in" if m.tag == "method"
                                                                                          else "out"))
                                             for a in m.iter("arg")]
                    for m in interface if m.tag in ("method", "signal")}
        self.assertEqual(members(exported), members(promised))

    def test_a_failed_stop_or_release_is_followed_through_and_the_next_verification_claims(self):
        # After a failed VerifyStop the Release still comes; after a failed Release the
        # reader may still be held by the service, which lets it go before its next claim.
        full = ["Claim", "VerifyStart", "VerifyStop", "Release"]
        for method in ("VerifyStop", "Release"):
            with self.subTest(method):
                self.bus.clear_calls(self.device)
                self.bus.fail_next(self.device, method, "Internal")
                self.bus.script(self.device, ["verify-match"])
                self.assertEqual(self.run_caller()[0]["ended"], "")
                self.assertEqual([c for c in self.bus.calls(self.device) if c in full], full)
                self.bus.clear_calls(self.device)
                self.bus.script(self.device, ["verify-match"])
                self.assertEqual(self.run_caller()[0]["ended"], "")
                wait_for(lambda: not self.bus.state(self.device)["claimed"], timeout=5, what="release")
                calls = [c for c in self.bus.calls(self.device) if c in full]
                self.assertEqual(calls, (["Release"] if method == "Release" else []) + full)

    def test_a_caller_that_leaves_while_waiting_for_the_reader_frees_its_user_at_once(self):
        self.bus.set_fingers(self.device, ["right-index-finger"], user="nobody")
        self.bus.script(self.device, [])
        holder = Caller(self.bus)
        self.addCleanup(holder.close)
        self.assertIn("id", holder.next())
        wait_for(lambda: self.bus.state(self.device)["verifying"], timeout=10, what="verify")
        waiting = Caller(self.bus, uid=NOBODY)
        self.addCleanup(waiting.close)
        self.assertIn("id", waiting.next())
        waiting.kill()

        # While the reader is still held, the same user may start again: it is not Busy.
        def admitted() -> bool:
            again = Caller(self.bus, "--cancel-after-id", uid=NOBODY)
            try:
                first = again.next()
                self.assertIn(first.get("refused", ERROR + "Busy"), [ERROR + "Busy"], first)
                return "id" in first
            finally:
                again.close()
        wait_for(admitted, timeout=10, interval=0.5, what="the waiting verification to be dropped")
        self.assertTrue(self.bus.state(self.device)["verifying"])
        holder.kill()

    def test_a_channel_nobody_reads_gets_nothing_and_the_service_lives_on(self):
        # Neither a closed nor a full channel may end the service or stall it on the send.
        for how in ["closed", "full"]:
            with self.subTest(how):
                self.bus.clear_calls(self.device)
                self.bus.script(self.device, ["verify-match@300"])
                ended, received = self.run_caller("--method", "create", "--channel", how)
                self.assertEqual((ended["ended"], received), (ERROR + "BadDescriptor", ""))
                wait_for(lambda: self.bus.calls(self.device)[-1:] == ["Release"], timeout=10, what="Release")

    def test_a_folder_left_open_is_closed_and_a_damaged_secret_is_never_handed_over(self):
        os.makedirs(self.bus.unlock_state, exist_ok=True)
        os.chmod(self.bus.unlock_state, 0o755)
        self.bus.script(self.device, ["verify-match"])
        ended, received = self.run_caller("--method", "create")
        self.assertEqual(ended["ended"], "")
        self.assertGreater(len(received), 128)
        self.assertEqual(stat.S_IMODE(os.stat(self.bus.unlock_state).st_mode), 0o700)

        for name, content in [("short", b"x" * 5), ("long", b"x" * 33), ("a_link", None)]:
            with self.subTest(name):
                path = secret_file(self.bus, os.getuid())
                path.unlink(missing_ok=True)
                if content is None:
                    os.symlink("/etc/hostname", path)
                else:
                    path.write_bytes(content)
                self.bus.script(self.device, ["verify-match"])
                ended, received = self.run_caller("--method", "create")
                self.assertEqual((ended["ended"], received), (ERROR + "Failed", ""))
                self.assertFalse(path.exists() and path.read_bytes() == b"", "the file was emptied")

    def test_the_daemon_leaving_ends_the_verification(self):
        def leave(c):
            wait_for(lambda: self.bus.state(self.device)["verifying"], timeout=10, what="verify")
            self.bus.stop_daemon()

        ended, secret = self.run_caller(during=leave)
        self.assertEqual((ended["ended"], secret), (ERROR + "Disconnected", ""))

    def test_signals_sent_by_anyone_but_the_daemon_or_the_bus_are_ignored(self):
        # A caller's own process cannot play the daemon or the bus: a forged VerifyStatus on
        # the device's path does not match, and a forged NameOwnerChanged makes neither the
        # daemon nor any caller leave, whether broadcast or sent to the service alone (which
        # no match rule of the bus filters).
        def forge(c):
            wait_for(lambda: self.bus.state(self.device)["verifying"], timeout=10, what="verify")
            conn = dbus.bus.BusConnection(self.bus.address)
            service = conn.get_name_owner("org.tarsel.WalletUnlock1")
            left = [str(name) for name in conn.list_names() if name.startswith(":")] + ["net.reactivated.Fprint"]
            forged = [(self.device, "net.reactivated.Fprint.Device", "VerifyStatus", "sb", ["verify-match", True])]
            forged += [("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", "sss", [name, name, ""])
                       for name in left]
            for destination in (None, service):
                for path, interface, member, signature, args in forged:
                    msg = dbus.lowlevel.SignalMessage(path, interface, member)
                    if destination:
                        msg.set_destination(destination)
                    msg.append(*args, signature=signature)
                    conn.send_message(msg)
            conn.flush()
            # Nothing reaches the caller, and its verification runs on.
            ready, _, _ = select.select([c.proc.stdout], [], [], 1.0)
            self.assertEqual(ready, [], "the verification reacted to a forged signal")
            self.assertTrue(self.bus.state(self.device)["verifying"])
            conn.close()
            self.bus.stop_daemon()

        ended, secret = self.run_caller(during=forge)
        self.assertEqual((ended["ended"], secret), (ERROR + "Disconnected", ""))

if __name__ == "__main__":
    unittest.main()
