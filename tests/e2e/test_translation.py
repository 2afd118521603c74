"""The host in German (LANG=de_DE.UTF-8): the tray menu, the window's menu, the fingerprint
prompt and the messages of the page's fingerprint replies come from the German catalogue
in the bundle; the codes beside the messages stay as they are. The English texts are the
other tests' business (they run under the harness's locale)."""

import re
import unittest

from gi.repository import Gio, GLib

import a11y
from tarsel_harness import wait_for
from test_page_bridge import BridgeCase

GERMAN = {"LANG": "de_DE.UTF-8", "LC_ALL": None, "LC_MESSAGES": None, "LC_NUMERIC": None, "LANGUAGE": None}

# The stand-in's demo wallet, locked, its node synced on "main"; the block height (German
# digit groups) grows as the stand-in's node makes progress.
TRAY_MENU = [("Tarsel Wallet öffnen", True), ("Gesperrt", False), ("-",), "node",
             ("Kontostand: gesperrt", False), ("-",), ("Tarsel Wallet beenden", True)]
NODE_LINE = re.compile(r"Knoten: peers synchronisiert, Block \d{1,3}(\.\d{3})* \(main\)")


def tray_menu(lines):
    """The menu's lines with the node line's height left out, once it has the German form."""
    return ["node" if len(line) == 2 and NODE_LINE.fullmatch(line[0]) and not line[1] else line for line in lines]


WINDOW_MENU = ["Tarsel Wallet", "Info zu Tarsel Wallet", "Tarsel Wallet ausblenden", "Tarsel Wallet beenden",
               "Bearbeiten", "Ausschneiden", "Kopieren", "Einfügen", "Alles auswählen",
               "Fenster", "Minimieren", "Schließen"]
PROMPT = ["Tarsel Wallet",
          "Tarsel Wallet möchte die Entsperrung per Fingerabdruck für Ihre Wallet einschalten",
          "Berühren Sie den Fingerabdruckleser", "Passwort verwenden", "Abbrechen"]


def menubar_labels(bus_address: str) -> list[str]:
    """The labels of the window's menu as the application exports it (org.gtk.Menus), in order."""
    bus = Gio.DBusConnection.new_for_address_sync(
        bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    try:
        reply = bus.call_sync("org.tarsel.Wallet", "/org/tarsel/Wallet/menus/menubar", "org.gtk.Menus", "Start",
                              GLib.Variant("(au)", (list(range(32)),)), GLib.VariantType("(a(uuaa{sv}))"),
                              Gio.DBusCallFlags.NONE, 10000, None)
        menus = {(group, menu): items for group, menu, items in reply.unpack()[0]}
        bus.call_sync("org.tarsel.Wallet", "/org/tarsel/Wallet/menus/menubar", "org.gtk.Menus", "End",
                      GLib.Variant("(au)", (list(range(32)),)), None, Gio.DBusCallFlags.NONE, 10000, None)
    finally:
        bus.close_sync(None)

    labels = []

    def walk(key):
        for item in menus.get(key, []):
            if "label" in item:
                labels.append(item["label"])
            for link in (":submenu", ":section"):
                if link in item:
                    walk(tuple(item[link]))
    walk((0, 0))
    return labels


class GermanTest(BridgeCase):
    def setUp(self):
        super().setUp()
        self.h.start_session_bus()
        self.tray = self.h.start_tray_host()

    def test_menus_prompt_and_replies_in_german(self):
        self.start(NO_AT_BRIDGE=None, **GERMAN)
        item = self.tray.item()
        try:
            wait_for(lambda: tray_menu(item.menu_lines()) == TRAY_MENU, what="the German tray menu")
        except AssertionError:
            self.assertEqual(item.menu_lines(), TRAY_MENU)
        self.assertEqual(item.properties().get("XAyatanaLabel"), " gesperrt")

        self.assertEqual(menubar_labels(self.h.bus_address), WINDOW_MENU)

        # Wire names stay as they are.
        self.remote.post({"id": 0, "op": "status"})
        self.assertEqual(self.remote.wait_reply(0),
                         {"ok": True, "available": True, "kind": "touchid", "message": "", "enrolled": False})
        # A reply made without a prompt: its message in German, its code as it is.
        self.remote.post({"id": 1, "op": "unlock"})
        self.assertEqual(self.remote.wait_reply(1), {
            "ok": False, "code": "not_enrolled",
            "message": "Entsperren per Fingerabdruck ist für diese Wallet nicht eingeschaltet."})

        # The prompt, read as a screen reader reads it; cancelled, the reply says so.
        self.remote.post({"id": 2, "op": "enrol"})
        self.prompt()
        env = self.h.env()
        prompt = wait_for(lambda: [found for _, found in a11y.texts(env, self.host.pid) if PROMPT[1] in found],
                          what="the prompt's texts")[0]
        self.assertEqual(prompt, PROMPT)
        self.h.key(self.h.dialogs(self.host.pid)[0], "Escape")
        self.assertEqual(self.remote.wait_reply(2), {
            "ok": False, "code": "cancelled", "message": "Die Prüfung des Fingerabdrucks wurde abgebrochen."})


if __name__ == "__main__":
    unittest.main()
