"""A StatusNotifierWatcher test host: the part of a desktop panel that tray items talk to.

`StatusNotifierHost(bus_address)` owns org.kde.StatusNotifierWatcher on that session bus
(in a thread of its own with a private GLib main context), accepts registrations and
pairs each registering caller's unique name with the object path it registers, as a
panel does. `item()` then gives a `TrayItem` through which a test reads the item's
properties and its dbusmenu layout and clicks menu entries.

Use /usr/bin/python3 (python3-gi).
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass

from gi.repository import Gio, GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

_WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


@dataclass(frozen=True)
class MenuEntry:
    id: int
    label: str
    enabled: bool
    visible: bool
    separator: bool

    def line(self) -> tuple:
        """("-",) for a separator, otherwise (label, enabled)."""
        return ("-",) if self.separator else (self.label, self.enabled)


class TrayItem:
    """One registered item, addressed by the registering caller's unique name and path."""

    def __init__(self, host: "StatusNotifierHost", bus_name: str, path: str):
        self.host = host
        self.bus_name = bus_name
        self.path = path

    def _call(self, path: str, interface: str, method: str, args: GLib.Variant | None, reply: str):
        result = self.host.connection.call_sync(self.bus_name, path, interface, method, args,
                                                GLib.VariantType.new(reply), Gio.DBusCallFlags.NONE, 5000, None)
        return result.unpack()

    def properties(self) -> dict:
        (props,) = self._call(self.path, "org.freedesktop.DBus.Properties", "GetAll",
                              GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")
        return props

    def prop(self, name: str):
        return self.properties().get(name)

    @property
    def label(self) -> str:
        """The text beside the icon."""
        return self.prop("XAyatanaLabel")

    @property
    def menu_path(self) -> str:
        return self.prop("Menu")

    def menu(self) -> list[MenuEntry]:
        """The top level of the item's menu, in order."""
        _revision, (_root_id, _root_props, children) = self._call(
            self.menu_path, MENU_INTERFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child_id, props, _grandchildren in children:
            entries.append(MenuEntry(
                id=child_id,
                label=props.get("label", ""),
                # properties left at their defaults are omitted
                enabled=props.get("enabled", True),
                visible=props.get("visible", True),
                separator=props.get("type") == "separator",
            ))
        return entries

    def menu_lines(self) -> list[tuple]:
        return [entry.line() for entry in self.menu() if entry.visible]

    def entry(self, label: str) -> MenuEntry:
        for entry in self.menu():
            if entry.label == label:
                return entry
        raise AssertionError(f"no menu entry {label!r} in {self.menu_lines()}")

    def click(self, label: str) -> None:
        """Clicks the entry as a panel does; dbusmenu delivers it even when disabled."""
        entry = self.entry(label)
        self._call(self.menu_path, MENU_INTERFACE, "Event",
                   GLib.Variant("(isvu)", (entry.id, "clicked", GLib.Variant("i", 0), int(time.time()) & 0xffffffff)),
                   "()")


class StatusNotifierHost:
    """Owns the watcher name on the bus at `bus_address` until close()."""

    def __init__(self, bus_address: str, timeout: float = 10.0):
        self.bus_address = bus_address
        self.registrations: list[tuple[str, str]] = []  # (unique name, object path) in order
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._error: BaseException | None = None
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self.connection: Gio.DBusConnection | None = None
        self._thread = threading.Thread(target=self._run, name="sni-host", daemon=True)
        self._thread.start()
        if not self._ready.wait(timeout):
            raise RuntimeError("the tray host did not start")
        if self._error is not None:
            raise RuntimeError(f"the tray host did not start: {self._error}")

    # -- the watcher

    def _run(self) -> None:
        self._context.push_thread_default()
        try:
            self.connection = Gio.DBusConnection.new_for_address_sync(
                self.bus_address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
            info = Gio.DBusNodeInfo.new_for_xml(_WATCHER_XML).interfaces[0]
            self.connection.register_object(WATCHER_PATH, info, self._method_call, self._get_property, None)
            (reply,) = self.connection.call_sync(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                GLib.Variant("(su)", (WATCHER_NAME, 4)), GLib.VariantType.new("(u)"), Gio.DBusCallFlags.NONE, 5000,
                None).unpack()
            if reply != 1:
                raise RuntimeError(f"could not own {WATCHER_NAME} (reply {reply})")
            self.connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierHostRegistered", None)
        except BaseException as error:  # reported to the constructor
            self._error = error
            self._ready.set()
            self._context.pop_thread_default()
            return
        self._ready.set()
        self._loop.run()
        self._context.pop_thread_default()

    def _method_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = parameters.unpack()
            # An item registers either its object path (the caller is the bus name) or a
            # bus name (then the path is the protocol's default).
            if service.startswith("/"):
                bus_name, object_path = sender, service
            else:
                bus_name, object_path = service, "/StatusNotifierItem"
            with self._lock:
                self.registrations.append((bus_name, object_path))
            invocation.return_value(None)
            connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (f"{bus_name}{object_path}",)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            with self._lock:
                return GLib.Variant("as", [f"{b}{p}" for b, p in self.registrations])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    # -- for tests

    def item(self, index: int = -1, timeout: float = 20.0) -> TrayItem:
        """The registration at `index` (the latest by default), waiting until there is one."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                count = len(self.registrations)
                if count and (index < 0 or index < count):
                    bus_name, path = self.registrations[index]
                    return TrayItem(self, bus_name, path)
            if time.monotonic() > deadline:
                raise AssertionError(f"no tray item registered within {timeout}s")
            time.sleep(0.05)

    def wait_for_registration(self, after: int, timeout: float = 20.0) -> TrayItem:
        """The first registration beyond the first `after` ones."""
        return self.item(index=after, timeout=timeout)

    def close(self) -> None:
        if self.connection is not None and not self.connection.is_closed():
            self._context.invoke_full(GLib.PRIORITY_DEFAULT, self._loop.quit)
            self._thread.join(5)
            self.connection.close_sync(None)
