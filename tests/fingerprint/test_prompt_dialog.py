"""The fingerprint prompt's real dialog under Xvfb: its buttons pressed with the pointer,
closed with Escape, where it is placed, and how it looks. The check runs against the fprintd
mock on a private system bus; the probe runs one prompt in a real GTK main loop.

With TARSEL_PROMPT_SHOTS set to a folder, the prompt over a dark window is saved there as
prompt.png; the README shows it."""

import json
import os
import re
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

from PIL import Image

from fprint_bus import FprintBus
from tarsel_harness import Harness, wait_for

PROBE = os.environ.get("TARSEL_PROMPT_PROBE", "")
SESSION = ["Claim", "VerifyStart", "VerifyStop", "Release"]
SCREEN = (1280, 1024)


class Probe:
    def __init__(self, h: Harness, bus: FprintBus, *args: str):
        env = bus.environ(h.env())
        self.proc = subprocess.Popen([PROBE, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        self.lines: list[str] = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def buttons(self) -> dict[str, tuple[int, int]]:
        line = wait_for(lambda: next((l for l in self.lines if l.startswith("shown ")), None), what="the dialog")
        fx, fy, cx, cy = (int(v) for v in line.split()[1:])
        return {"fallback": (fx, fy), "cancel": (cx, cy)}

    def icon(self) -> tuple[int, int, int, int] | None:
        line = wait_for(lambda: next((l for l in self.lines if l.startswith("icon ")), None), what="the icon")
        return None if line == "icon none" else tuple(int(v) for v in line.split()[1:])

    def reply(self) -> dict:
        self.proc.wait(30)
        self.reader.join(5)
        return json.loads(self.lines[-1])

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


@unittest.skipUnless(PROBE, "TARSEL_PROMPT_PROBE names the probe program")
class PromptDialog(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.addCleanup(self.h.close)
        self.h.start_display(size=f"{SCREEN[0]}x{SCREEN[1]}x24")
        self.bus = FprintBus()
        self.addCleanup(self.bus.close)
        self.device = self.bus.add_device()
        self.bus.set_fingers(self.device, ["right-index-finger"])

    def probe(self, *args: str) -> Probe:
        p = Probe(self.h, self.bus, *args)
        self.addCleanup(p.end)
        return p

    def dialog(self, p: Probe) -> str:
        return wait_for(lambda: self.h.find_windows(pid=p.proc.pid, name="Tarsel Wallet"), what="dialog window")[0]

    def geometry(self, window: str) -> tuple[int, int, int, int]:
        out = self.h.x("xdotool", "getwindowgeometry", window)
        x, y = (int(v) for v in re.search(r"Position: (-?\d+),(-?\d+)", out).groups())
        w, h = (int(v) for v in re.search(r"Geometry: (\d+)x(\d+)", out).groups())
        return x, y, w, h

    def test_buttons_pressed_with_the_pointer(self):
        for button, expected in (("fallback", {"ok": False, "code": "fallback", "message": "Enter your password."}),
                                 ("cancel", {"ok": False, "code": "cancelled", "message": "The fingerprint check was cancelled."})):
            with self.subTest(button=button):
                self.bus.clear_calls(self.device)
                p = self.probe("Unlock your wallet")
                where = p.buttons()
                window = self.dialog(p)
                # The device is claimed only while the dialog is up.
                self.bus.wait_for(lambda: self.bus.state(self.device)["verifying"], what="verification")
                self.h.click(window, *where[button])
                self.assertEqual(p.reply(), expected)
                self.assertEqual(self.bus.calls(self.device)[-4:], SESSION)
                self.assertFalse(self.bus.state(self.device)["claimed"])
                self.assertEqual(self.h.find_windows(pid=p.proc.pid, name="Tarsel Wallet"), [])

    def test_escape_closes_it_as_cancel(self):
        p = self.probe("Unlock your wallet")
        p.buttons()
        window = self.dialog(p)
        self.bus.wait_for(lambda: self.bus.state(self.device)["verifying"], what="verification")
        self.h.key(window, "Escape")
        self.assertEqual(p.reply()["code"], "cancelled")
        self.assertFalse(self.bus.state(self.device)["claimed"])

    def test_a_match_takes_it_down_and_passes(self):
        self.bus.script(self.device, ["verify-retry-scan@300", "verify-match@300"])
        p = self.probe("Unlock your wallet")
        p.buttons()
        self.assertEqual(p.reply(), {"ok": True})

    def test_fingerprint_icon_beside_the_texts_in_the_windows_dark_theme(self):
        p = self.probe("--window", "--dark", "Unlock your wallet")
        p.buttons()
        icon = p.icon()
        self.assertIsNotNone(icon, "the icon theme has no auth-fingerprint-symbolic")
        # The smallest of the probe's windows with the product's name is the dialog.
        window = min(self.h.find_windows(pid=p.proc.pid, name="Tarsel Wallet"),
                     key=lambda w: self.geometry(w)[2] * self.geometry(w)[3])
        x, y, w, h = self.geometry(window)
        ix, iy, iw, ih = icon
        self.assertLess(ix + iw, w / 3, "the icon is not at the side of the texts")

        def dialog_shown():
            with tempfile.TemporaryDirectory() as folder:
                shot = Image.open(self.h.screenshot(Path(folder) / "screen.png")).convert("L")
                shot.load()
            dialog = shot.crop((x, y, x + w, y + h))
            # The symbolic icon is drawn in the theme's text colour: light on the dark variant.
            light = dialog.crop((ix, iy, ix + iw, iy + ih)).getextrema()[1] > 150
            return dialog if light else None

        dialog = wait_for(dialog_shown, what="the light fingerprint icon drawn")
        self.assertLess(dialog.getpixel((w - 4, 4)), 90, "the dialog's background is not dark")
        shots = os.environ.get("TARSEL_PROMPT_SHOTS")
        if shots:
            Image.open(self.h.screenshot(Path(shots) / "screen.png")).crop((x - 24, y - 24, x + w + 24, y + h + 24)) \
                .save(Path(shots) / "prompt.png")
            (Path(shots) / "screen.png").unlink()
        self.h.key(window, "Escape")
        self.assertEqual(p.reply()["code"], "cancelled")

    def test_centred_on_the_screen_when_the_window_is_hidden(self):
        p = self.probe("Unlock your wallet")
        p.buttons()
        x, y, w, h = self.geometry(self.dialog(p))
        self.assertLessEqual(abs((x + w / 2) - SCREEN[0] / 2), 4)
        self.assertLessEqual(abs((y + h / 2) - SCREEN[1] / 2), 4)
        self.h.key(self.dialog(p), "Escape")
        p.reply()

    def test_centred_on_the_main_window(self):
        p = self.probe("--window", "Unlock your wallet")
        p.buttons()
        main = wait_for(lambda: self.h.find_windows(pid=p.proc.pid, name="Probe main window"), what="main window")[0]
        mx, my, mw, mh = self.geometry(main)
        x, y, w, h = self.geometry(self.dialog(p))
        self.assertLessEqual(abs((x + w / 2) - (mx + mw / 2)), 4)
        self.assertLessEqual(abs((y + h / 2) - (my + mh / 2)), 4)
        self.assertNotAlmostEqual(x + w / 2, SCREEN[0] / 2, delta=20)
        self.h.key(self.dialog(p), "Escape")
        p.reply()


if __name__ == "__main__":
    unittest.main()
