"""The tray item in a real panel: gtk-sni-tray-standalone, with its own watcher, on a dark
and on a light bar. The icon stands out from the bar, the title the panel reads carries the
state that panel cannot show as a label, and a right click opens the status menu, whose
lines work under the real pointer.

With TARSEL_TRAY_SHOTS set to a folder, each bar's picture (the bar with the menu open) is
saved there as tray-<bar>.png; the README shows them.
"""

import io
import os
import shutil
import subprocess
import unittest
from pathlib import Path
from types import SimpleNamespace

from gi.repository import Gio, GLib
from PIL import Image

from panels import LEGIBLE, icon_on, menu_bands, menu_lines_drawn, rgb, x11_click
from sni_host import TrayItem
from tarsel_harness import Harness, _end_group, wait_for

PANEL = "gtk-sni-tray-standalone"
SCREEN = (1024, 600)
BAR_HEIGHT = 30
BARS = [("dark", "#242424"), ("light", "#f6f5f4")]
WATCHER = "org.kde.StatusNotifierWatcher"

HOME_UNLOCKED = {"phase": "home", "unlocked": True, "balance_tsl": "12.5",
                 "node": {"state": "ok", "source": "peers", "block": 1234567}, "network": {"name": "main"}}
AFTER_LOCK = dict(HOME_UNLOCKED, unlocked=False)



def grab(h):
    png = subprocess.run(["import", "-silent", "-window", "root", "png:-"], env=h.env(), capture_output=True,
                         check=True, timeout=30).stdout
    with Image.open(io.BytesIO(png)) as image:
        return image.convert("RGB")


class TrayPanelTest(unittest.TestCase):
    def setUp(self):
        if shutil.which(PANEL) is None:
            self.skipTest(f"{PANEL} is not installed (scripts/install-deps.sh installs it)")

    def start_panel(self, h, colour):
        """The panel along the top edge with its own watcher; returns the bus connection."""
        log_path = h.root / f"panel-{colour.lstrip('#')}.log"
        with open(log_path, "wb") as log:
            panel = subprocess.Popen([PANEL, "--top", "--end", "-s", str(BAR_HEIGHT), "-w", "-c", colour],
                                     env=h.env(), stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        h.callback(_end_group, panel)
        bus = Gio.DBusConnection.new_for_address_sync(
            h.bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        h.callback(bus.close_sync, None)
        # Up as on a desktop, before any application: its watcher answers (slowly on a
        # loaded machine: the panel is a large program).
        try:
            wait_for(lambda: self.entries(bus) is not None, timeout=60, what="the panel's watcher")
        except AssertionError:
            # Say what the panel printed, and whether it is still running.
            state = "running" if panel.poll() is None else f"ended with {panel.returncode}"
            raise AssertionError(f"the panel's watcher never answered (panel {state}):\n"
                                 + log_path.read_text(errors="replace")) from None
        return bus

    @staticmethod
    def call(bus, name, path, interface, method, args, reply):
        return bus.call_sync(name, path, interface, method, args, GLib.VariantType.new(reply) if reply else None,
                             Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def entries(self, bus):
        """The (bus name, object path) of each item the panel's watcher knows (its list of
        items holds bus names only), or None while the watcher does not answer."""
        try:
            (value,) = self.call(bus, WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", (WATCHER, "RegisteredSNIEntries")), "(v)")
        except GLib.Error:
            return None
        return value

    def registered(self, bus):
        """The item the panel's watcher knows, as a TrayItem to read it through."""
        for name, path in self.entries(bus) or []:
            return TrayItem(SimpleNamespace(connection=bus), name, path)
        return None

    def popup(self, h):
        """The panel's visible menu window and its geometry (x, y, width, height), or None."""
        found = h.x("xdotool", "search", "--onlyvisible", "--classname", PANEL, check=False).split()
        for window in found:
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in h.x("xprop", "-id", window, "_NET_WM_WINDOW_TYPE", check=False):
                shell = h.x("xdotool", "getwindowgeometry", "--shell", window)
                g = dict(line.split("=", 1) for line in shell.split())
                return window, (int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"]))
        return None

    def pointer(self, h, x, y, button):
        x11_click(h, x, y, button)

    def open_menu(self, h, box):
        # A left click asks the item to Activate, which the indicator library does not
        # offer; the menu is on the right button.
        self.pointer(h, (box[0] + box[2]) // 2, (box[1] + box[3]) // 2, 3)
        return wait_for(lambda: self.popup(h), what="the status menu")

    def choose(self, h, box, centres, index):
        """Opens the menu and clicks its `index`th line of text with the real pointer."""
        _window, (x, y, width, _height) = self.open_menu(h, box)
        self.pointer(h, x + width // 2, y + centres[index], 1)
        wait_for(lambda: self.popup(h) is None, what="the menu to close")

    def app_action(self, bus, action):
        self.call(bus, "org.tarsel.Wallet", "/org/tarsel/Wallet", "org.gtk.Actions", "Activate",
                  GLib.Variant("(sava{sv})", (action, [], {})), None)

    def test_item_on_a_dark_and_a_light_bar(self):
        for bar_name, colour in BARS:
            with self.subTest(bar_name), Harness() as h:
                self.check_bar(h, bar_name, colour)

    def check_bar(self, h, bar_name, colour):
        h.start_display(window_manager=True, size=f"{SCREEN[0]}x{SCREEN[1]}x24")
        h.start_session_bus()
        bus = self.start_panel(h, colour)
        engine = h.fake_engine()
        engine.set_state(HOME_UNLOCKED)
        host = h.start_host(**engine.env(), LANG="en_US.UTF-8", LC_ALL=None, LC_NUMERIC=None)
        try:
            item = wait_for(lambda: self.registered(bus), timeout=30, what="the item in the panel's watcher")
        except AssertionError:
            raise AssertionError(f"no item in the panel; the host said: {host.stderr!r}") from None

        # The panel draws no label: the title it reads carries the balance after a poll.
        wait_for(lambda: engine.requests("/api/state"), what="first poll")
        wait_for(lambda: item.prop("Title") == "Tarsel Wallet — 12.5 TSL", what="the balance in the title")
        self.assertEqual(item.label, " 12.5 TSL")
        self.assertEqual(item.prop("ToolTip")[2], "Tarsel Wallet — 12.5 TSL")

        # The icon, drawn by the panel as it is: found (its dark shape and light rim) and
        # standing out from the bar.
        bar = rgb(colour)
        end = SCREEN[0] - 60

        def drawn():
            screen = grab(h)
            icon = icon_on(screen.crop((end, 0, SCREEN[0], BAR_HEIGHT))) if screen.getpixel((2, 2)) == bar else None
            return (screen, icon) if icon and icon.fill > 10 and icon.rim > 10 else None

        screen, icon = wait_for(drawn, what="the icon on the bar")
        box = (end + icon.box[0], icon.box[1], end + icon.box[2], icon.box[3])
        self.assertGreater(box[3] - box[1], BAR_HEIGHT // 2, f"icon box {box}")
        self.assertGreaterEqual(icon.standing, 60, f"{bar_name} bar: {icon.standing} pixels at {LEGIBLE}:1 on {bar}")

        # A new state just after a poll: the menu, opened from the panel, shows it at once.
        seen = len(engine.requests("/api/state"))
        wait_for(lambda: len(engine.requests("/api/state")) > seen, timeout=15, what="a regular poll")
        engine.set_state(dict(HOME_UNLOCKED, balance_tsl="20"))
        self.open_menu(h, box)
        wait_for(lambda: ("Balance: 20 TSL", False) in item.menu_lines(), timeout=8, what="the new balance in the menu")
        h.x("xdotool", "key", "Escape")
        wait_for(lambda: self.popup(h) is None, what="the menu to close")

        # A right click opens the status menu; the panel draws the item's lines in order,
        # the information lines greyed out. (The window is hidden first, so that the
        # picture shows the bar and the menu alone, and Open below has something to do.)
        wait_for(lambda: h.find_windows(pid=host.pid), what="window")
        self.app_action(bus, "hide")
        wait_for(lambda: not h.find_windows(pid=host.pid), what="hidden window")
        _window, (x, y, width, height) = self.open_menu(h, box)
        shown = grab(h)
        bands = menu_bands(shown.crop((x, y, x + width, y + height)))
        expected = ["-" if line == ("-",) else line[1] for line in item.menu_lines()]
        self.assertEqual(menu_lines_drawn(bands), expected, f"bands {bands}")
        shots = os.environ.get("TARSEL_TRAY_SHOTS")
        if shots:
            left = min(x, box[0]) - 16
            shown.crop((left, 0, SCREEN[0], y + height + 16)).save(Path(shots) / f"tray-{bar_name}.png")
        h.x("xdotool", "key", "Escape")
        wait_for(lambda: self.popup(h) is None, what="the menu to close")

        # Its lines, chosen with the real pointer: Open, Lock, then Quit.
        centres = [middle for kind, middle, _strength in bands if kind == "text"]
        self.choose(h, box, centres, 0)
        wait_for(lambda: h.find_windows(pid=host.pid), what="the window opened from the menu")

        engine.set_route("/api/lock", {"ok": True}, then={"/api/state": {"status": 200, "body": AFTER_LOCK}})
        self.choose(h, box, centres, 1)
        wait_for(lambda: engine.requests("/api/lock"), what="the lock request")
        wait_for(lambda: item.prop("Title") == "Tarsel Wallet — locked", what="locked in the title")

        self.choose(h, box, centres, -1)
        self.assertEqual(host.wait(20), 0)


if __name__ == "__main__":
    unittest.main()
