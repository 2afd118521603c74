"""scripts/try_fingerprint.py, the fingerprint demo, on a machine without a display: the steps
it tells a person to take work without any touch of a reader, and on a stop request it ends
everything it started and removes every folder it made."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

from bridge_page import inject_remote
from fprint_bus import find_unlockd
from tarsel_harness import HOST_NAME, HarnessTestCase, Journal, alive, children_of, wait_for

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "try_fingerprint.py"


def descendants(pid: int) -> set[int]:
    found = set()
    todo = [pid]
    while todo:
        for child in children_of(todo.pop()):
            if child not in found:
                found.add(child)
                todo.append(child)
    return found


class TryFingerprint(HarnessTestCase):
    def start_demo(self):
        """The demo on the test's bundle copy, whose page carries a remote; no display, and its
        temporary folders in one of the test's own."""
        self.remote = self.h.page_remote()
        inject_remote(self.h.bundle() / "Contents/Resources/ui/index.html", self.remote)
        self.tmp = self.h.root / "tmp"
        self.tmp.mkdir()
        self.journal = Journal(self.h.root / "journal.jsonl")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.h.home), "TMPDIR": str(self.tmp),
               "TARSEL_STANDIN_JOURNAL": str(self.journal.path), "TARSEL_TRY_PAUSE_MS": "100",
               # The bundle copy is not in the build tree: name the unlock service built there.
               "TARSEL_UNLOCKD": find_unlockd()}
        demo = subprocess.Popen([sys.executable, str(SCRIPT), str(self.h.binary())], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
        self.started: set[int] = set()

        def end_demo():
            # Whatever the test did: the demo is asked to stop, and whatever it leaves is killed.
            left = self.started | descendants(demo.pid)
            if demo.poll() is None:
                demo.send_signal(signal.SIGTERM)
                try:
                    demo.wait(30)
                except subprocess.TimeoutExpired:
                    demo.kill()
                    demo.wait(10)
            for pid in left:
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)
            demo.stderr.close()
        self.addCleanup(end_demo)

        # The host told the engine that the fingerprint unlock can be used: the reader and
        # the TPM it was given both work.
        def status():
            for entry in self.journal.requests("api/biometric/status", "POST"):
                return json.loads(entry["body"])
            self.assertIsNone(demo.poll(), "the demo ended early")
            return None
        self.assertEqual(wait_for(status, timeout=60, what="the availability report"),
                         {"available": True, "kind": "touchid", "message": ""})
        self.started = descendants(demo.pid)
        names = {Path(f"/proc/{pid}/comm").read_text().strip() for pid in self.started if alive(pid)}
        self.assertTrue({"Xvfb", "swtpm", "dbus-daemon", HOST_NAME} <= names, names)
        return demo

    def assert_all_gone(self, demo):
        self.assertEqual(demo.wait(30), 0)
        self.assertIn("stopped", demo.stderr.read())
        self.assertEqual(sorted(pid for pid in self.started if alive(pid)), [])
        self.assertEqual(list(self.tmp.iterdir()), [])

    def test_the_readme_steps_work_without_a_touch(self):
        demo = self.start_demo()
        remote = self.remote
        shown = lambda element: remote.eval(f"!document.getElementById('{element}').hidden")
        text = lambda element: remote.eval(f"document.getElementById('{element}').textContent")
        click = lambda element: remote.eval(f"document.getElementById('{element}').click(); true")
        remote.wait_hello()
        remote.eval("document.getElementById('password').value = 'tarsel-demo'; true")
        click("unlock")
        remote.wait_for(lambda: shown("view-home"), what="unlocked")
        click("fingerprint-on")
        remote.wait_for(lambda: text("settings-message") == "Fingerprint unlock is on.", what="turned on")
        click("lock")
        remote.wait_for(lambda: shown("view-lock"), what="locked")
        click("unlock-fingerprint")
        remote.wait_for(lambda: text("lock-message") == "Unlocked.", what="unlocked by finger")

        demo.send_signal(signal.SIGTERM)
        self.assert_all_gone(demo)

    def test_ctrl_c_in_its_terminal_ends_everything(self):
        demo = self.start_demo()
        # The terminal sends SIGINT to the whole foreground group.
        os.killpg(demo.pid, signal.SIGINT)
        self.assert_all_gone(demo)
