"""The host among the desktop's own services: it locks with the session and before sleep
(logind on a private system bus), shows its menubar in the window under a plain window
manager, and runs under a Wayland compositor (weston, headless) as well as X11."""

import os
import re
import signal
import subprocess
import time
import unittest
from pathlib import Path

from PIL import Image

from logind_bus import LogindBus
from tarsel_harness import HarnessTestCase, HostProcess, wait_for

HOME_UNLOCKED = {"phase": "home", "unlocked": True, "balance_tsl": "12.5",
                 "node": {"state": "ok", "source": "peers", "block": 1234567}, "network": {"name": "main"}}
AFTER_LOCK = dict(HOME_UNLOCKED, unlocked=False)
SMOKE = r"^window 1120x780 visible=true on_screen=true key=(true|false) page=/ title=Tarsel Wallet\n$"


class SessionLockTest(HarnessTestCase):
    """Each lock of the session and each PrepareForSleep(true) is one lock request."""

    def setUp(self):
        super().setUp()
        self.h.start_display()
        self.h.start_session_bus()
        self.logind = LogindBus()
        self.addCleanup(self.logind.close)

    def start(self, engine_name="engine", **env):
        engine = self.h.fake_engine(name=engine_name)
        engine.set_state(HOME_UNLOCKED)
        engine.set_route("/api/lock", {"ok": True}, then={"/api/state": {"status": 200, "body": AFTER_LOCK}})
        host = self.h.start_host(**engine.env(), DBUS_SYSTEM_BUS_ADDRESS=self.logind.address, **env)
        # The lock needs the engine's address; the watcher needs its session.
        wait_for(lambda: engine.requests("/api/state"), what="first poll")
        return host, engine

    def wait_for_session_lookup(self, asked):
        wait_for(lambda: asked in self.logind.log(), what=f"{asked} on logind")
        time.sleep(1.0)  # the signal subscription follows the answer

    def locks_after(self, engine, event, expected):
        before = len(engine.requests("/api/lock"))
        event()
        if expected:
            wait_for(lambda: len(engine.requests("/api/lock")) > before, what="lock request")
            lock_index = max(i for i, r in enumerate(engine.requests()) if r["path"] == "/api/lock")
            wait_for(lambda: any(r["path"] == "/api/state" for r in engine.requests()[lock_index:]),
                     what="poll after the lock")
        time.sleep(1.5)
        self.assertEqual(len(engine.requests("/api/lock")) - before, expected)

    def test_session_lock_and_sleep_each_lock_once(self):
        self.logind.add_session("c1", by_pid=True)
        self.logind.add_session("c9")
        host, engine = self.start()
        self.wait_for_session_lookup("GetSessionByPID")
        cases = [
            ("the session locks", lambda: self.logind.lock_session("c1"), 1),
            ("the machine goes to sleep", lambda: self.logind.prepare_for_sleep(True), 1),
            ("the machine wakes up", lambda: self.logind.prepare_for_sleep(False), 0),
            ("another session locks", lambda: self.logind.lock_session("c9"), 0),
            ("the session locks again", lambda: self.logind.lock_session("c1"), 1),
        ]
        for name, event, expected in cases:
            with self.subTest(name):
                self.locks_after(engine, event, expected)
        lock = engine.requests("/api/lock")[0]
        self.assertEqual((lock["method"], lock["body"]), ("POST", "{}"))
        self.assertTrue(host.running())

    def test_session_found_when_the_process_is_outside_it(self):
        # Started by D-Bus activation or the user's service manager, the process is in no
        # session: XDG_SESSION_ID, else the user's display session, names it.
        cases = [("XDG_SESSION_ID", "c2", {"XDG_SESSION_ID": "c2"}, "GetSession"),
                 ("the user's display session", "c3", {"XDG_SESSION_ID": None},
                  f"Get /org/freedesktop/login1/user/{os.getuid()} org.freedesktop.login1.User.Display")]
        for name, session, env, lookup in cases:
            with self.subTest(name):
                self.logind.add_session(session, user_display=(session == "c3"))
                host, engine = self.start(engine_name=f"engine-{session}", **env)
                self.wait_for_session_lookup(lookup)
                self.locks_after(engine, lambda: self.logind.lock_session(session), 1)
                host.end()


class MenubarTest(HarnessTestCase):
    def setUp(self):
        super().setUp()
        self.h.start_display(window_manager=True)
        self.h.start_session_bus()

    def start(self):
        engine = self.h.fake_engine()
        engine.set_state(HOME_UNLOCKED)
        smoke = self.h.root / "smoke"
        host = self.h.start_host(**engine.env(), TARSEL_WALLET_SMOKE_FILE=str(smoke))
        wait_for(lambda: smoke.exists() and " page=/ " in smoke.read_text(), what="the page")
        self.assertRegex(smoke.read_text(), SMOKE)
        return host, self.h.main_windows(host.pid)[0]

    def geometry(self, window):
        geometry = dict(line.split("=", 1) for line in self.h.x("xdotool", "getwindowgeometry", "--shell", window).split())
        return tuple(int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def menubar_brightness(self, window):
        """The menubar's background and its brightest pixel (the labels): (darkest, brightest)."""
        # xdotool's position is off by the frame's title bar under openbox; xwininfo's is not.
        info = dict(line.strip().split(":  ", 1) for line in self.h.x("xwininfo", "-id", window).splitlines()
                    if ":  " in line)
        left, top = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
        height = self.geometry(window)[3]
        shot = self.h.screenshot(self.h.root / "screen.png")
        with Image.open(shot) as image:
            strip = image.convert("L").crop((left, top, left + 400, top + height - 780))
            low, high = strip.getextrema()
        return low, high

    def test_menubar_in_the_window_above_a_full_size_content_area(self):
        host, window = self.start()
        left, top, width, height = self.geometry(window)
        menubar = height - 780
        self.assertEqual(width, 1120)
        self.assertTrue(15 <= menubar <= 60, f"window {width}x{height}")
        # The desktop entry's StartupWMClass names the window.
        self.assertIn('"org.tarsel.Wallet", "org.tarsel.Wallet"', self.h.x("xprop", "-id", window, "WM_CLASS"))
        # The build tree's bundle brings the themed icon, in the sizes panels draw: none so
        # large that showing the window waits for it.
        icon = self.h.x("xprop", "-id", window, "_NET_WM_ICON", check=False)
        self.assertIn("_NET_WM_ICON(CARDINAL)", icon)
        sizes = {(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", icon)}
        self.assertIn((48, 48), sizes)
        self.assertLessEqual(max(w for w, _ in sizes), 128, sorted(sizes))

        # Drawn in the dark theme variant, beside the dark page: light labels on dark.
        background, labels = self.menubar_brightness(window)
        self.assertLess(background, 100)
        self.assertGreater(labels, 150)

        # F10 opens the window's own menubar; its first item is About.
        self.h.key(window, "F10")
        time.sleep(0.5)
        self.h.key(window, "Return")
        wait_for(lambda: self.h.find_windows(pid=host.pid, name="About Tarsel Wallet"), what="the about dialog")

    def test_dark_variant_also_where_the_users_settings_turn_it_off(self):
        settings = self.h.home / ".config" / "gtk-3.0" / "settings.ini"
        settings.parent.mkdir(parents=True, exist_ok=True)
        settings.write_text("[Settings]\ngtk-application-prefer-dark-theme=false\n")
        _, window = self.start()
        self.assertGreater(self.menubar_brightness(window)[1], 150, "dark labels on the dark menubar")


class WaylandTest(HarnessTestCase):
    """Under weston's headless backend; it has no seat, and GTK says so itself (the seat
    and device assertions below), in the host and in the web process alike."""

    NO_SEAT = ("gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed",
               "gdk_seat_get_pointer: assertion 'GDK_IS_SEAT (seat)' failed",
               "gdk_device_get_position_double: assertion 'GDK_IS_DEVICE (device)' failed")

    def setUp(self):
        super().setUp()
        self.h.start_session_bus()
        runtime = self.h.home / "runtime"
        self.socket = "tarsel-wayland"
        log = open(self.h.root / "weston.log", "wb")
        weston = subprocess.Popen(["weston", "--backend=headless-backend.so", f"--socket={self.socket}",
                                   "--width=1920", "--height=1200", "--idle-time=0"],
                                  env=self.h.env(), stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        self.h.callback(lambda: (weston.terminate(), weston.wait(10)))
        wait_for(lambda: (runtime / self.socket).exists(), what="weston's socket")

    def env(self, **extra):
        return self.h.env(GDK_BACKEND="wayland", WAYLAND_DISPLAY=self.socket, DISPLAY=None, **extra)

    def complaints(self, stderr):
        return [line for line in stderr.splitlines()
                if ("CRITICAL" in line or "WARNING" in line) and not any(s in line for s in self.NO_SEAT)]

    def test_window_shows_the_engine_page_and_quits_cleanly(self):
        # Without a tray host the indicator library would fall back to an X11-only tray
        # icon; with one, the item goes to the panel.
        for tray in (False, True):
            with self.subTest(tray_host=tray):
                if tray:
                    self.h.start_tray_host()
                engine = self.h.fake_engine(name=f"engine-{tray}")
                engine.set_state(HOME_UNLOCKED)
                smoke = self.h.root / f"smoke-{tray}"
                host = self.h.start_host(env=self.env(**engine.env(), TARSEL_WALLET_SMOKE_FILE=str(smoke)))
                wait_for(lambda: smoke.exists() and " page=/ " in smoke.read_text(), what="the page", timeout=40)
                self.assertRegex(smoke.read_text(), SMOKE)
                time.sleep(1.0)
                host.signal(signal.SIGTERM)
                self.assertEqual(host.wait(30), 0, host.stderr)
                self.assertEqual(self.complaints(host.stderr), [])

    def test_snapshot_draws_the_page(self):
        page = ("<!doctype html><style>html,body{margin:0;height:100%;background:rgb(10,200,30)}</style>"
                "<div style='position:fixed;right:0;bottom:0;width:100px;height:50px;background:rgb(200,20,220)'>")
        server = self.h.serve({"/": page})
        shot = self.h.root / "shot.png"
        smoke = self.h.root / "smoke"
        host = HostProcess([str(self.h.binary()), "--snapshot", str(shot), "--url", server.url("/")],
                           self.env(TARSEL_WALLET_SMOKE_FILE=str(smoke)), self.h.root)
        self.h.callback(host.end)
        self.assertEqual(host.wait(60), 0, host.stderr)
        with Image.open(shot) as image:
            rgb = image.convert("RGB")
            self.assertEqual(image.size, (1120, 780))
            self.assertEqual(rgb.getpixel((10, 10)), (10, 200, 30))
            self.assertEqual(rgb.getpixel((1119 - 20, 779 - 20)), (200, 20, 220))
        self.assertRegex(smoke.read_text(), SMOKE)
        self.assertEqual(self.complaints(host.stderr), [])


if __name__ == "__main__":
    unittest.main()
