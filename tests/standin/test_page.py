"""The wallet page in a real web view (under Xvfb), with a stand-in for the host's bridge."""

import json
import os
import shutil
import subprocess
import unittest

from standin_harness import Engine

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_driver.py")


class PageFlowTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("xvfb-run"):
            self.skipTest("xvfb-run is not installed")
        self.engine = Engine(self).start().announce()

    def drive(self, mode, flow):
        env = dict(self.engine.env, NO_AT_BRIDGE="1")
        run = subprocess.run(
            ["xvfb-run", "-a", "/usr/bin/python3", DRIVER, self.engine.url, self.engine.token, mode, flow],
            capture_output=True, env=env, timeout=120, start_new_session=True)
        lines = run.stdout.decode().strip().splitlines()
        self.assertTrue(lines, run.stderr.decode()[-2000:])
        seen = json.loads(lines[-1])
        self.assertNotIn("error", seen, seen)
        return seen

    def test_password_enrol_send_lock_and_fingerprint_unlock(self):
        seen = self.drive("real", "full")
        self.assertEqual(seen["pill_locked"], "locked")
        self.assertEqual(seen["wrong_password"], "Wrong password.")
        self.assertEqual(seen["balance"], "12.5")
        self.assertEqual(seen["enrol"], "Fingerprint unlock is on.")
        self.assertTrue(seen["send"].startswith("Sent. Transaction "), seen["send"])
        self.assertEqual(seen["pill_after_stopping"], "stopping")

        ops = [m["op"] for m in seen["messages"]]
        self.assertEqual(ops, ["status", "enrol", "status", "confirm", "unlock"])
        ids = [m["id"] for m in seen["messages"]]
        self.assertEqual(len(set(ids)), len(ids), "every request has its own id")
        self.assertTrue(all(isinstance(i, int) for i in ids))
        enrol = seen["messages"][1]
        self.assertRegex(enrol["token"], r"^[0-9a-f]{32}$")
        self.assertRegex(seen["messages"][3]["nonce"], r"^[0-9a-f]{32}$")
        self.assertIs(self.engine.state()["unlocked"], True)

    def test_fingerprint_button_without_a_usable_bridge(self):
        cases = [
            ("none", "Fingerprint unlock works only in the Tarsel Wallet app."),
            ("cancel", "The prompt was cancelled."),
            ("silent", "The app did not answer in time."),
        ]
        for mode, message in cases:
            with self.subTest(mode=mode):
                seen = self.drive(mode, "unlock_button")
                self.assertEqual(seen["unlock"], message)
                self.assertEqual(seen["reply_function"], "function")
        self.assertIs(self.engine.state()["unlocked"], False)


if __name__ == "__main__":
    unittest.main()
