"""The tray item on real panels that show it differently: lxqt-panel (X11; draws the icon as
it is, no label, the tooltip from the item's ToolTip) and waybar under a headless sway
(Wayland; the icon looked up in the item's own icon folder alone, drawn as it is on the
tray's stock blue). On each: the icon is found and stands out from the bar, the state the
panel shows is fresh once the window loses focus or the menu opens, and Open brings the
window back.

With TARSEL_TRAY_SHOTS set to a folder, each panel's picture is saved there as
tray-<panel>.png; the README shows them.
"""

import os
import time
import unittest
from pathlib import Path

from gi.repository import Gio, GLib

from panels import LEGIBLE, LxqtPanel, SwayWaybar, menu_bands, menu_lines_drawn, tooltip_title, icon_on
from tarsel_harness import Harness, wait_for

HOME_UNLOCKED = {"phase": "home", "unlocked": True, "balance_tsl": "12.5",
                 "node": {"state": "ok", "source": "peers", "block": 1234567}, "network": {"name": "main"}}
HOME_LOCKED = dict(HOME_UNLOCKED, unlocked=False)
TIP_LOCKED = "Tarsel Wallet — locked"
TIP_UNLOCKED = "Tarsel Wallet — 12.5 TSL"
POLL_SECONDS = 10
# Enough pixels at 3:1 to make out a 22-pixel icon (its shape alone covers about 150).
STANDING = 60


class PanelCase(unittest.TestCase):
    def start(self, h, panel):
        engine = h.fake_engine()
        engine.set_state(HOME_LOCKED)
        host = h.start_host(**engine.env(), **panel.host_env(), LANG="en_US.UTF-8", LC_ALL=None, LC_NUMERIC=None)
        item = panel.item(host)
        wait_for(lambda: tooltip_title(item) == TIP_LOCKED, what="locked in the tooltip")
        return engine, host, item

    def check_icon(self, panel, shot_name):
        """The icon as the panel draws it: found (its own dark fill and light rim, not a
        stand-in) and standing out from the bar."""
        def drawn():
            screen = panel.grab()
            _origin, area = panel.tray_area(screen)
            icon = icon_on(area)
            return (screen, icon) if icon and icon.fill > 10 and icon.rim > 10 else None

        try:
            screen, icon = wait_for(drawn, timeout=30, what="the icon on the bar")
        except AssertionError:
            raise AssertionError(f"no icon of ours on {panel.name}'s bar; {panel.said()}") from None
        self.assertGreaterEqual(icon.standing, STANDING,
                                f"{panel.name}: {icon.standing} pixels at {LEGIBLE}:1 on the bar's {icon.ground}")
        shots = os.environ.get("TARSEL_TRAY_SHOTS")
        if shots and shot_name:
            screen.crop((screen.width - 320, 0, screen.width, panel.HEIGHT)).save(Path(shots) / f"tray-{shot_name}.png")
        return screen, icon

    def after_a_poll(self, engine):
        """Waits for the next regular poll: what follows must come from something else."""
        seen = len(engine.requests("/api/state"))
        wait_for(lambda: len(engine.requests("/api/state")) > seen, timeout=POLL_SECONDS + 5, what="a regular poll")
        return time.monotonic()

    def fresh_after(self, engine, item, look_away):
        """The wallet unlocked in the window just after a poll; the window loses focus; the
        tooltip says so long before the next poll would have."""
        polled = self.after_a_poll(engine)
        engine.set_state(HOME_UNLOCKED)
        look_away()
        looked = time.monotonic()
        try:
            wait_for(lambda: tooltip_title(item) == TIP_UNLOCKED, timeout=POLL_SECONDS - 2,
                     what="the balance in the tooltip")
        except AssertionError:
            polls = [round(r["time"] - time.time(), 2) for r in engine.requests("/api/state")][-4:]
            raise AssertionError(f"the tooltip says {tooltip_title(item)!r}; the last polls {polls}") from None
        took = time.monotonic() - looked
        print(f"tooltip current {took:.2f} s after the window lost focus ({looked - polled:.2f} s after a poll)")
        self.assertLess(looked + took - polled, POLL_SECONDS, "came with the regular poll, not with the focus")


class LxqtPanelTest(PanelCase):
    COLOUR = "#242424"
    # As the menu draws its lines: enabled or greyed out, "-" for a separator.
    DRAWN_UNLOCKED = [True, True, "-", False, False, "-", True]

    def test_icon_fresh_state_menu_and_open(self):
        with Harness() as h:
            h.start_display(window_manager=True, size="1024x600x24")
            h.start_session_bus()
            panel = LxqtPanel(h, self.COLOUR)
            engine, host, item = self.start(h, panel)
            window = wait_for(lambda: h.find_windows(pid=host.pid), what="window")[0]
            h.x("xdotool", "windowminimize", "--sync", window)
            wait_for(lambda: not h.find_windows(pid=host.pid), what="the minimised window")

            screen, icon = self.check_icon(panel, None)
            (left, top), _area = panel.tray_area(screen)
            box = icon.box
            centre = (left + (box[0] + box[2]) // 2, top + (box[1] + box[3]) // 2)

            # Unlocked in the window just after a poll: the menu opened from the panel shows it.
            self.after_a_poll(engine)
            engine.set_state(HOME_UNLOCKED)
            panel.click(*centre, 3)
            _menu, (x, y, width, height) = wait_for(panel.menu, what="the status menu")
            wait_for(lambda: ("Lock", True) in item.menu_lines(), timeout=POLL_SECONDS - 2, what="Lock in the menu")

            def drawn_unlocked():
                shown = panel.grab()
                bands = menu_bands(shown.crop((x, y, x + width, y + height)))
                return (shown, bands) if menu_lines_drawn(bands) == self.DRAWN_UNLOCKED else None

            shown, bands = wait_for(drawn_unlocked, what="the open menu drawn with Lock enabled")
            shots = os.environ.get("TARSEL_TRAY_SHOTS")
            if shots:
                shown.crop((min(x, left) - 16, 0, shown.width, y + height + 16)).save(Path(shots) / "tray-lxqt.png")

            # Lock, chosen with the real pointer, locks.
            engine.set_route("/api/lock", {"ok": True}, then={"/api/state": {"status": 200, "body": HOME_LOCKED}})
            lines = [middle for kind, middle, _strength in bands if kind == "text"]
            panel.click(x + width // 2, y + lines[1], 1)
            wait_for(lambda: engine.requests("/api/lock"), what="the lock request")
            wait_for(lambda: tooltip_title(item) == TIP_LOCKED, what="locked in the tooltip")

            # A left click on the icon is Open; unlocked there, the tooltip follows as soon
            # as the window loses the focus (minimised).
            panel.click(*centre, 1)
            window = wait_for(lambda: h.find_windows(pid=host.pid), what="the window opened from the panel")[0]
            h.x("xdotool", "windowactivate", "--sync", window)
            self.fresh_after(engine, item, lambda: h.x("xdotool", "windowminimize", "--sync", window))
            self.assertNotIn("No such property", panel.log_path.read_text(errors="replace"))


class WaybarTest(PanelCase):
    def test_icon_fresh_state_and_open(self):
        with Harness() as h:
            h.start_session_bus()
            panel = SwayWaybar(h)
            engine, host, item = self.start(h, panel)
            app = "org.tarsel.Wallet"
            wait_for(lambda: [w for w in panel.windows(app) if w.focused], what="the window focused on sway")

            # The window loses the focus when the user goes to another workspace.
            self.fresh_after(engine, item, lambda: panel.swaymsg("workspace 2"))
            self.check_icon(panel, "waybar")

            # Headless, waybar has no pointer: its click is the item's Activate, as waybar
            # sends it. No token comes with it, so the window asks for attention.
            self.assertEqual([(w.workspace, w.visible) for w in panel.windows(app)], [("1", False)])
            item.host.connection.call_sync(item.bus_name, item.path, "org.kde.StatusNotifierItem", "Activate",
                                           GLib.Variant("(ii)", (0, 0)), None, Gio.DBusCallFlags.NONE, 5000, None)
            wait_for(lambda: [w for w in panel.windows(app) if w.urgent or w.focused], what="the window urgent")

if __name__ == "__main__":
    unittest.main()
