"""The unlock service as an attacker would try it: callers of other uids (setpriv) on a
private system bus that denies by default, with the shipped bus policy and polkit action,
the real fprintd on libfprint's virtual reader and the polkit stand-in. Who may start a
verification; that no flood of calls crashes the service, swells it or stalls another
user's verification; that a user looping verifications keeps neither another user nor a
login waiting for the reader; and the cool-down after verifications left untouched.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

import dbus

from fprint_bus import NOBODY, UNLOCK_POLICY, FprintBus
from tarsel_harness import wait_for
from test_unlockd import ERROR, Caller

UNIT = Path(__file__).resolve().parents[2] / "src" / "unlockd" / "data" / "tarsel-wallet-unlockd.service.in"
ACTION = "org.tarsel.wallet.unlock"
# A second unprivileged user with a name, for fprintd: the flooder.
DAEMON_UID = 1
# The service's pause between two verifications (the reader left free), in seconds.
READER_GAP = 2.0


def unit_limits() -> tuple[int, int]:
    """(LimitNOFILE, MemoryMax in bytes) of the shipped unit."""
    text = UNIT.read_text()
    fds = int(re.search(r"^LimitNOFILE=(\d+)$", text, re.M).group(1))
    size, unit = re.search(r"^MemoryMax=(\d+)([KMG]?)$", text, re.M).groups()
    return fds, int(size) * {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[unit]


def proc_status(pid: int) -> dict[str, int]:
    """VmRSS and VmHWM of a process, in bytes."""
    found = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            found[key] = int(value.split()[0]) * 1024
    return found


def reset_peak(pid: int) -> None:
    """Starts VmHWM of a process over from its present VmRSS."""
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def sanitized(pid: int) -> bool:
    """Whether the process runs with the address sanitizer."""
    return "libasan" in Path(f"/proc/{pid}/maps").read_text()


class AttackBus(unittest.TestCase):
    """A strict bus with the real daemon; root and nobody have prints of their own."""

    unlockd_args: list[str] = []

    @classmethod
    def setUpClass(cls):
        cls.limit_fds, cls.limit_memory = unit_limits()
        cls.bus = FprintBus(real=True, unlockd=True, policy=UNLOCK_POLICY, unlockd_args=cls.unlockd_args,
                            unlockd_wrapper=[shutil.which("prlimit"), f"--nofile={cls.limit_fds}:{cls.limit_fds}"])
        cls.bus.enrol("right-index-finger", "finger-root")
        cls.bus.enrol("left-thumb", "finger-nobody", user="nobody")

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()

    def caller(self, *args, uid=None) -> Caller:
        c = Caller(self.bus, *args, uid=uid)
        self.addCleanup(c.close)
        return c

    def mark(self) -> int:
        """Where the record of device calls stands now."""
        return len(self.bus.device_calls())

    def claims(self, since: int = 0) -> list[tuple[str, int]]:
        """The service's claims of the reader since mark `since`: (user, place in the record)."""
        return [(user, i) for i, (method, user, _) in enumerate(self.bus.device_calls())
                if i >= since and method == "Claim" and user]

    def wait_claimed_for(self, user: str, since: int, timeout: float) -> int:
        """Waits for the service to claim the reader for `user`, then for the verify to start;
        the claim's place in the record."""
        wait_for(lambda: any(u == user for u, _ in self.claims(since)), timeout=timeout, what=f"a claim for {user}")
        at = next(i for u, i in self.claims(since) if u == user)
        wait_for(lambda: any(m == "VerifyStart" for m, _, _ in self.bus.device_calls()[at:]), timeout=10,
                 what=f"the verify for {user}")
        return at

    def assertReaderFree(self):
        wait_for(self.bus.device_free, timeout=15, what="the reader to be released")


class WhoMayVerify(AttackBus):
    # Every method that starts a verification goes through the same admission.
    METHODS = [
        ("verify", []),
        ("create", []),
        ("open", ["--key", "00" * 65, "--point", "00" * 64]),
    ]

    def test_only_the_user_of_an_active_local_session_may_use_the_reader(self):
        # polkit is asked for every call, with the caller's own connection as the subject
        # (the stand-in finds the uid from that name), and a refusal touches nothing.
        for method, extra in self.METHODS:
            for session, refused in [("inactive", True), ("none", True), ("active", False)]:
                with self.subTest(method=method, session=session):
                    self.bus.set_session(NOBODY, session)
                    before = self.mark()
                    checks = len(self.bus.polkit_checks())
                    c = self.caller("--method", method, *extra, "--cancel-after-id", uid=NOBODY)
                    first = c.next()
                    if refused:
                        self.assertEqual(first.get("refused"), ERROR + "NotAuthorized", first)
                    else:
                        self.assertIn("id", first)
                        self.assertEqual(c.finish()[0]["ended"], ERROR + "Cancelled")
                    new = [check for check in self.bus.polkit_checks()[checks:] if check[0] == ACTION]
                    self.assertEqual(len(new), 1, new)
                    _, subject, uid, authorized = new[0]
                    self.assertTrue(subject.startswith(":"), subject)
                    self.assertEqual((uid, authorized), (NOBODY, not refused))
                    if refused:
                        self.assertEqual(self.claims(before), [], "the reader was touched for a refused caller")
                    self.assertReaderFree()
        self.bus.set_session(NOBODY, "active")


class Flood(AttackBus):
    def test_a_flood_of_calls_leaves_the_service_small_and_another_users_verification_ends(self):
        self.bus.set_session(DAEMON_UID, "active")
        # Well-formed Verify calls, which the pending caps bound; and calls carrying more
        # descriptors than their method takes (a channel and then some, or any at all to
        # Verify), which are dropped as they arrive.
        for method, fds in (("verify", 0), ("create", 16), ("open", 16), ("verify", 16)):
            with self.subTest(method=method, fds=fds):
                started = self.mark()
                # The victim makes a key: its match runs the TPM work amid the flood.
                victim = self.caller("--method", "create")
                self.assertIn("id", victim.next())
                self.wait_claimed_for("root", started, timeout=30)
                pid = self.bus.unlockd_pid()
                base = proc_status(pid)["VmRSS"]
                flooder = self.caller("--flood", "10", "--method", method, "--flood-fds", str(fds), uid=DAEMON_UID)
                most_fds, most_rss = 0, 0
                while flooder.proc.poll() is None:
                    try:
                        most_fds = max(most_fds, len(os.listdir(f"/proc/{pid}/fd")))
                        most_rss = max(most_rss, proc_status(pid)["VmRSS"])
                    except (OSError, KeyError):
                        self.fail("the service ended under the flood")
                    time.sleep(0.1)
                sent = flooder.next()["flooded"]
                self.assertGreater(sent, 1000, "the flood was too small to show anything")
                self.assertEqual(self.bus.unlockd_pid(), pid, "the service ended under the flood")
                self.assertLess(most_fds, self.limit_fds)
                # The address sanitizer keeps freed memory in quarantine: under it only what
                # is not memory counts.
                if not sanitized(pid):
                    self.assertLess(most_rss - base, self.limit_memory // 4, "the flood swelled the service")
                    self.assertLess(proc_status(pid)["VmHWM"], self.limit_memory)
                # The verification that was running when the flood began ends with its match
                # and its key: the 64-byte point and the blob after it.
                self.bus.scan("finger-root")
                ended, received = victim.finish()
                self.assertEqual(ended["ended"], "")
                self.assertGreater(len(bytes.fromhex(received)), 64)
                self.assertReaderFree()

    def test_a_call_with_another_signature_is_refused_unread_and_keeps_no_descriptor(self):
        conn = dbus.bus.BusConnection(self.bus.address)
        self.addCleanup(conn.close)
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.addCleanup(mine.close)
        self.addCleanup(theirs.close)
        fd = dbus.types.UnixFd(theirs.fileno())
        key, point = dbus.ByteArray(bytes(65)), dbus.ByteArray(bytes(64))
        service = dbus.Interface(conn.get_object("org.tarsel.WalletUnlock1", "/org/tarsel/WalletUnlock1"),
                                 "org.tarsel.WalletUnlock1")

        def answered():
            with self.assertRaises(dbus.exceptions.DBusException) as refused:
                service.Cancel(dbus.UInt64(1))
            self.assertEqual(refused.exception.get_dbus_name(), ERROR + "NoSuchVerification")
        answered()
        pid = self.bus.unlockd_pid()
        before = len(os.listdir(f"/proc/{pid}/fd"))
        # A descriptor more than the method takes, or one where it takes none.
        cases = [
            ("Verify", "org.tarsel.WalletUnlock1", "uh", [dbus.UInt32(1), fd]),
            ("CreateKey", "org.tarsel.WalletUnlock1", "hhu", [fd, fd, dbus.UInt32(1)]),
            ("Open", "org.tarsel.WalletUnlock1", "ayayhhu", [key, point, fd, fd, dbus.UInt32(1)]),
            ("Cancel", "org.tarsel.WalletUnlock1", "th", [dbus.UInt64(1), fd]),
            ("Introspect", "org.freedesktop.DBus.Introspectable", "h", [fd]),
        ]
        for method, interface, signature, args in cases:
            with self.subTest(method):
                message = dbus.lowlevel.MethodCallMessage("org.tarsel.WalletUnlock1", "/org/tarsel/WalletUnlock1",
                                                          interface, method)
                message.append(*args, signature=signature)
                with self.assertRaises(dbus.exceptions.DBusException) as refused:
                    conn.send_message_with_reply_and_block(message, 10)
                self.assertEqual(refused.exception.get_dbus_name(), "org.freedesktop.DBus.Error.InvalidArgs")
                # Freed right after the answer is written.
                wait_for(lambda: len(os.listdir(f"/proc/{pid}/fd")) == before, timeout=5,
                         what="the call's descriptors to be closed")
        # The same connection's proper call is still answered.
        answered()

class HugeMessage(AttackBus):
    # The largest message the bus passes on is 32 MiB; the body is millions of empty arrays,
    # each a value of its own once parsed.
    MIB = 30

    def test_a_huge_call_and_signal_cost_the_service_one_buffer_and_another_users_verification_ends(self):
        started = self.mark()
        victim = self.caller()
        self.assertIn("id", victim.next())
        self.wait_claimed_for("root", started, timeout=30)
        pid = self.bus.unlockd_pid()
        base = proc_status(pid)["VmRSS"]
        reset_peak(pid)
        owner = dbus.bus.BusConnection(self.bus.address)
        self.addCleanup(owner.close)
        unique = owner.get_name_owner("org.tarsel.WalletUnlock1")
        # Any local account may send both: a call to the service's name, a signal to its
        # unique name. The sender waits until the service has answered a Ping sent after them.
        sender = subprocess.run(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", sys.executable,
             str(Path(__file__).with_name("raw_sender.py")), self.bus.address, unique, str(self.MIB)],
            capture_output=True, text=True, timeout=120, env=self.bus.environ())
        self.assertEqual(sender.returncode, 0, sender.stderr)
        self.assertGreater(int(sender.stdout.split()[1]), 2 * self.MIB << 20)
        self.assertTrue(Path(f"/proc/{pid}").exists(), "the service ended")
        self.assertEqual(self.bus.unlockd_pid(), pid, "the service ended")
        if not sanitized(pid):
            # One message's buffer at a time, and given back: nothing near the unit's limit.
            peak = proc_status(pid)["VmHWM"]
            self.assertLess(peak, self.limit_memory * 3 // 4, "the message swelled the service")
            self.assertLess(peak - base, (self.MIB + 8) << 20, "more than the one buffer")
            self.assertLess(proc_status(pid)["VmRSS"] - base, 8 << 20, "the buffer was kept")
        self.bus.scan("finger-root")
        ended, _ = victim.finish()
        self.assertEqual(ended["ended"], "")
        self.assertReaderFree()


class Fairness(AttackBus):
    """Each verification may hold the reader for TIME_LIMIT s; nobody loops verifications."""

    TIME_LIMIT = 3
    unlockd_args = [f"--time-limit={TIME_LIMIT}"]

    def test_a_looping_user_keeps_neither_another_user_nor_a_login_from_the_reader(self):
        begun = self.mark()
        attacker = self.caller("--loop", "45", "--tries", "10", uid=NOBODY)
        self.wait_claimed_for("nobody", begun, timeout=30)

        # Another user's verification through the service: it gets the reader when the
        # verification holding it ends, before the looping user's next one.
        asked = self.mark()
        victim = self.caller()
        self.assertIn("id", victim.next())
        at = self.wait_claimed_for("root", asked, timeout=3 * (self.TIME_LIMIT + READER_GAP) + 20)
        ahead = [i for u, i in self.claims(asked) if u == "nobody" and i < at]
        self.assertLessEqual(len(ahead), 1, "the looping user took the reader again before the waiting one")
        self.bus.scan("finger-root")
        ended, _ = victim.finish()
        self.assertEqual(ended["ended"], "")

        # A login (root claiming the reader for a user, as the PAM module does) gets it in
        # the gap after the verification holding it, however the loop goes on.
        asked, since = time.monotonic(), self.mark()
        device = self.bus.device()
        while True:
            try:
                device.Claim("root")
                break
            except dbus.exceptions.DBusException as e:
                self.assertEqual(e.get_dbus_name(), "net.reactivated.Fprint.Error.AlreadyInUse")
                self.assertLess(time.monotonic() - asked, 3 * (self.TIME_LIMIT + READER_GAP) + 20)
                time.sleep(0.2)
        claimed = self.mark()
        device.Release()
        ahead = [i for u, i in self.claims(since) if u == "nobody" and i < claimed]
        self.assertLessEqual(len(ahead), 1, "the looping user took the reader again before the login")

        # Left untouched three times in a row, the looping user is cooled down.
        events = attacker.until("looped")
        self.assertIn({"refused": ERROR + "RateLimited"}, events)
        self.assertIn({"ended": ERROR + "TimedOut"}, events)


class CoolDown(unittest.TestCase):
    """With the fprintd stand-in: which runs of verifications earn a cool-down, and for whom."""

    def setUp(self):
        self.bus = FprintBus(unlockd=True, unlockd_args=["--time-limit=1", "--cool-down=4"])
        self.addCleanup(self.bus.close)
        self.device = self.bus.add_device()
        self.bus.set_fingers(self.device, ["right-index-finger"])
        self.bus.set_fingers(self.device, ["right-index-finger"], user="nobody")

    def run_one(self, how: str, uid: int | None = NOBODY) -> str:
        """One verification of uid: "untouched" (it runs out of time), "no-match", "match";
        how it ended, or how it was refused."""
        self.bus.script(self.device, {"untouched": [], "no-match": ["verify-no-match"],
                                      "match": ["verify-match"]}[how])
        c = Caller(self.bus, "--tries", "1", uid=uid)
        self.addCleanup(c.close)
        first = c.next()
        if "refused" in first:
            return first["refused"]
        return c.finish()[0]["ended"]

    def test_three_untouched_in_a_row_cool_down_that_user_alone(self):
        cases = [
            ("three_untouched", ["untouched"] * 3, True),
            ("a_finger_between", ["untouched", "untouched", "no-match", "untouched", "untouched"], False),
        ]
        for name, runs, cooled in cases:
            with self.subTest(name):
                for how in runs:
                    self.assertNotEqual(self.run_one(how), ERROR + "RateLimited")
                self.bus.script(self.device, ["verify-match"])
                self.assertEqual(self.run_one("match"), ERROR + "RateLimited" if cooled else "")
                # Another user is not held up by it.
                self.assertEqual(self.run_one("match", uid=None), "")
                if cooled:
                    # It passes.
                    wait_for(lambda: self.run_one("match") == "", timeout=20, interval=1,
                             what="the cool-down to pass")


if __name__ == "__main__":
    unittest.main()
