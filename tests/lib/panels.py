"""Real tray panels from Debian packages, started by the tests themselves, and what a test
reads off their pictures.

`LxqtPanel` runs lxqt-panel (its status notifier plugin, with its own watcher) under the
harness's Xvfb; `SwayWaybar` runs a headless sway as an unprivileged uid (sway refuses
root) with waybar on it. Each waits for what it needs (the compositor's sockets, the
panel's watcher) and, when that never comes, says what it saw: the panel's log and
whether the process is still running.

Use /usr/bin/python3 (python3-gi, python3-pil).
"""

from __future__ import annotations

import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path
from types import SimpleNamespace

from gi.repository import Gio, GLib
from PIL import Image

from sni_host import TrayItem
from tarsel_harness import _end_group, wait_for

WATCHER = "org.kde.StatusNotifierWatcher"
# Graphical objects need 3:1 against what surrounds them to be made out.
LEGIBLE = 3.0
# The unprivileged uid the compositor runs as (nobody).
COMPOSITOR_UID = 65534


def rgb(hex_colour):
    return tuple(int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))


def luminance(colour):
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in colour[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def ground_of(image):
    """The most common colour of an image: the bar behind an icon."""
    counts = {}
    for colour in image.getdata():
        counts[colour] = counts.get(colour, 0) + 1
    return max(counts, key=counts.get)


def icon_on(area):
    """What the status icon looks like on a piece of bar, as drawn by the panel: the bar's
    colour, the box of what differs from it, how many pixels stand at 3:1 against it, and
    how many are the icon's own near-black fill and near-white rim (drawn as it is), or
    None when nothing is drawn there."""
    ground = ground_of(area)
    marked = [(x, y) for y in range(area.height) for x in range(area.width)
              if contrast(area.getpixel((x, y)), ground) > 1.2]
    if not marked:
        return None
    xs, ys = [p[0] for p in marked], [p[1] for p in marked]
    box = (min(xs), min(ys), max(xs) + 1, max(ys) + 1)
    inside = [c for c in area.crop(box).getdata() if c != ground]
    return SimpleNamespace(
        ground=ground, box=box,
        standing=sum(1 for c in inside if contrast(c, ground) >= LEGIBLE),
        fill=sum(1 for c in inside if luminance(c) < 0.03),
        rim=sum(1 for c in inside if luminance(c) > 0.75))


def menu_bands(image):
    """A menu as drawn, top to bottom: (kind, middle row, strongest contrast) where kind is
    "-" for a separator and "text" for a line of text."""
    margin = 4  # the menu's border
    inner = image.crop((margin, margin, image.width - margin, image.height - margin))
    ground = ground_of(inner)
    bands, previous = [], None
    for y in range(inner.height):
        inked = [c for c in (contrast(inner.getpixel((x, y)), ground) for x in range(inner.width)) if c > 1.05]
        kind = "-" if len(inked) > 0.6 * inner.width else "text" if any(c > 1.5 for c in inked) else None
        if kind is not None and kind == previous:
            bands[-1][2] = y
            bands[-1][3] = max([bands[-1][3], *inked])
        elif kind is not None:
            bands.append([kind, y, y, max(inked)])
        previous = kind
    return [(kind, margin + (top + bottom) // 2, strength) for kind, top, bottom, strength in bands]


def menu_lines_drawn(bands):
    """"-" for a separator, and for a line of text whether it is drawn enabled: dark on the
    menu's ground, where a greyed-out line is faint."""
    return ["-" if kind == "-" else strength >= 7.0 for kind, _middle, strength in bands]


def x11_click(h, x, y, button):
    """Moves the real pointer to (x, y) and clicks there. `mousemove --sync` waits for the
    pointer to move, forever when it is there already."""
    where = dict(part.split(":", 1) for part in h.x("xdotool", "getmouselocation").split())
    if (int(where["x"]), int(where["y"])) != (x, y):
        h.x("xdotool", "mousemove", "--sync", str(x), str(y))
    h.x("xdotool", "click", str(button))


def bus_connection(h):
    bus = Gio.DBusConnection.new_for_address_sync(
        h.bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    h.callback(bus.close_sync, None)
    return bus


def call(bus, name, path, interface, method, args, reply=None):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType.new(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def watcher_entries(bus):
    """The (bus name, object path) of each item the panel's watcher knows, or None while no
    watcher answers."""
    try:
        (value,) = call(bus, WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", (WATCHER, "RegisteredSNIEntries")), "(v)")
        return value
    except GLib.Error:
        pass
    try:
        (value,) = call(bus, WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), "(v)")
    except GLib.Error:
        return None
    # "<bus name><object path>" or a bare bus name
    entries = []
    for entry in value:
        slash = entry.find("/")
        entries.append((entry, "/StatusNotifierItem") if slash < 0 else (entry[:slash], entry[slash:]))
    return entries


def registered_item(bus):
    for name, path in watcher_entries(bus) or []:
        return TrayItem(SimpleNamespace(connection=bus), name, path)
    return None


def tooltip_title(item):
    tip = item.prop("ToolTip")
    return tip[2] if tip else None


class Panel:
    """One running panel: its bus connection, its log, and how to see it."""

    name = "panel"
    package = ""

    def __init__(self, h):
        self.h = h
        self.proc = None
        self.log_path = h.root / f"{self.name}.log"

    def require(self, *programs):
        for program in programs:
            if shutil.which(program) is None:
                raise unittest.SkipTest(f"{program} is not installed (scripts/install-deps.sh installs {self.package})")

    def spawn(self, argv, env, **kwargs):
        with open(self.log_path, "ab") as log:
            proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    start_new_session=True, **kwargs)
        self.h.callback(_end_group, proc)
        return proc

    def said(self):
        state = "running" if self.proc.poll() is None else f"ended with {self.proc.returncode}"
        return f"{self.name} {state}; its log:\n" + self.log_path.read_text(errors="replace")

    def wait_for_watcher(self):
        self.bus = bus_connection(self.h)
        try:
            wait_for(lambda: watcher_entries(self.bus) is not None, timeout=60, what=f"{self.name}'s watcher")
        except AssertionError:
            raise AssertionError(f"{self.name}'s watcher never answered ({self.said()})") from None

    def item(self, host):
        try:
            return wait_for(lambda: registered_item(self.bus), timeout=30, what="the item in the panel's watcher")
        except AssertionError:
            raise AssertionError(f"no item in {self.name}; the host said: {host.stderr!r}; {self.said()}") from None


class LxqtPanel(Panel):
    """lxqt-panel along the top edge, `colour` its background, the status notifier plugin at
    its end."""

    name = "lxqt-panel"
    package = "lxqt-panel"
    HEIGHT = 30

    def __init__(self, h, colour):
        super().__init__(h)
        self.require("lxqt-panel")
        self.colour = colour
        r, g, b = rgb(colour)
        config = h.home / ".config" / "lxqt"
        config.mkdir(parents=True, exist_ok=True)
        # QColor in Qt's settings format: kind 1 (RGB), then alpha, r, g, b as 16-bit values.
        qcolor = "@Variant(\\0\\0\\0\\x43\\x1\\xff\\xff" + "".join(f"\\x{c:02x}\\x{c:02x}" for c in (r, g, b)) + "\\0\\0)"
        (config / "panel.conf").write_text(
            "[General]\n__userfile__=true\npanels=panel1\n\n"
            "[panel1]\nalignment=-1\nanimation-duration=0\n"
            f"background-color={qcolor}\nhidable=false\niconSize=22\nlineCount=1\nlockPanel=true\n"
            f"opacity=100\npanelSize={self.HEIGHT}\nposition=Top\nplugins=spacer, statusnotifier\n"
            "width=100\nwidth-percent=true\n\n[spacer]\ntype=spacer\nexpandable=true\n\n"
            "[statusnotifier]\ntype=statusnotifier\n")
        self.proc = self.spawn(["lxqt-panel"], h.env(QT_QPA_PLATFORM="xcb"))
        self.wait_for_watcher()

    def host_env(self):
        return {}

    def grab(self):
        png = subprocess.run(["import", "-silent", "-window", "root", "png:-"], env=self.h.env(), capture_output=True,
                             check=True, timeout=30).stdout
        with Image.open(io.BytesIO(png)) as image:
            return image.convert("RGB")

    def tray_area(self, screen):
        """The end of the bar, where the plugin puts the item: (left, top) and the picture."""
        left = screen.width - 60
        return (left, 0), screen.crop((left, 0, screen.width, self.HEIGHT))

    def menu(self):
        """The plugin's open menu window and its geometry (x, y, width, height), or None."""
        for window in self.h.x("xdotool", "search", "--onlyvisible", "--classname", "lxqt-panel",
                               check=False).split():
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in self.h.x("xprop", "-id", window, "_NET_WM_WINDOW_TYPE",
                                                            check=False):
                shell = self.h.x("xdotool", "getwindowgeometry", "--shell", window)
                g = dict(line.split("=", 1) for line in shell.split())
                return window, (int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"]))
        return None

    def click(self, x, y, button):
        x11_click(self.h, x, y, button)


class SwayWaybar(Panel):
    """A headless sway (as an unprivileged uid) with waybar along its top, the tray at the
    bar's end on waybar's stock style."""

    name = "waybar"
    package = "sway and waybar"
    SIZE = (1024, 600)
    HEIGHT = 30

    def __init__(self, h):
        super().__init__(h)
        self.require("sway", "waybar", "grim", "swaymsg", "setpriv")
        # The compositor's own runtime folder: its uid must own it, mode 0700.
        self.dir = Path(tempfile.mkdtemp(prefix="tarsel-sway-"))
        h.callback(shutil.rmtree, self.dir, ignore_errors=True)
        self.runtime = self.dir / "runtime"
        home = self.dir / "home"
        for folder in (self.runtime, home):
            folder.mkdir(mode=0o700)
            os.chown(folder, COMPOSITOR_UID, COMPOSITOR_UID)
        self.dir.chmod(0o755)
        config = self.dir / "sway.conf"
        config.write_text(f"output HEADLESS-1 resolution {self.SIZE[0]}x{self.SIZE[1]}\ndefault_border none\n")
        config.chmod(0o644)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "XDG_RUNTIME_DIR": str(self.runtime),
               "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1"}
        self.proc = self.spawn(["setpriv", f"--reuid={COMPOSITOR_UID}", f"--regid={COMPOSITOR_UID}", "--clear-groups",
                                "sway", "-c", str(config)], env)

        def sockets():
            names = [p.name for p in self.runtime.iterdir()] if self.proc.poll() is None else []
            wayland = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            ipc = [n for n in names if n.startswith("sway-ipc.")]
            return (self.runtime / wayland[0], self.runtime / ipc[0]) if wayland and ipc else None

        try:
            self.wayland, self.ipc = wait_for(sockets, timeout=60, what="sway's sockets")
        except AssertionError:
            raise AssertionError(f"sway never made its sockets ({self.said()})") from None
        (self.dir / "waybar.json").write_text(json.dumps({
            "layer": "top", "position": "top", "height": self.HEIGHT, "modules-left": [], "modules-center": [],
            "modules-right": ["tray"], "tray": {"icon-size": 22, "spacing": 6}}))
        self.proc_sway = self.proc
        self.proc = self.spawn(["waybar", "-c", str(self.dir / "waybar.json")], self.client_env())
        self.wait_for_watcher()

    def client_env(self, **extra):
        # An absolute WAYLAND_DISPLAY: the clients keep the harness's own runtime folder.
        return self.h.env(WAYLAND_DISPLAY=str(self.wayland), GDK_BACKEND="wayland", DISPLAY=None,
                          SWAYSOCK=str(self.ipc), **extra)

    def host_env(self):
        return {"WAYLAND_DISPLAY": str(self.wayland), "GDK_BACKEND": "wayland", "DISPLAY": None}

    def grab(self):
        png = subprocess.run(["grim", "-t", "png", "-"], env=self.client_env(), capture_output=True, check=True,
                             timeout=30).stdout
        with Image.open(io.BytesIO(png)) as image:
            return image.convert("RGB")

    def tray_area(self, screen):
        left = screen.width - 40
        return (left, 0), screen.crop((left, 0, screen.width, self.HEIGHT))

    def swaymsg(self, *args):
        return subprocess.run(["swaymsg", *args], env=self.client_env(), capture_output=True, text=True, check=True,
                              timeout=30).stdout

    def windows(self, app_id):
        """Each window of `app_id`: its workspace and whether it is focused, urgent, visible."""
        found = []

        def walk(node, workspace):
            if node.get("type") == "workspace":
                workspace = node.get("name")
            if node.get("app_id") == app_id:
                found.append(SimpleNamespace(workspace=workspace, focused=node.get("focused"),
                                             urgent=node.get("urgent"), visible=node.get("visible")))
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child, workspace)

        walk(json.loads(self.swaymsg("-t", "get_tree", "-r")), None)
        return found
