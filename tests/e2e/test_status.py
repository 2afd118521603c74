"""The tray item: its menu, titles from the engine's state, the Lock command, and the
menu's Open and Quit, read and clicked through a StatusNotifierWatcher as a panel does."""

import itertools
import json
import os
import time
import unittest
from pathlib import Path

from gi.repository import Gio, GLib

from tarsel_harness import HarnessTestCase, wait_for

LOCK = ("Lock", True)
LOCKED = ("Locked", False)
TOKEN_HEADER = "r-adever-udor"

HOME_UNLOCKED = {"phase": "home", "unlocked": True, "balance_tsl": "12.5",
                 "node": {"state": "ok", "source": "peers", "block": 1234567}, "network": {"name": "main"}}
HOME_LOCKED = {"phase": "home", "unlocked": False, "balance_tsl": "12.5"}
AFTER_LOCK = dict(HOME_UNLOCKED, unlocked=False)
NODE_LINE = "Node: peers synced, block 1,234,567 (main)"


def menu(lock=LOCK, node="Node: looking", balance="Balance: locked"):
    return [("Open Tarsel Wallet", True), lock, ("-",), (node, False), (balance, False), ("-",),
            ("Quit Tarsel Wallet", True)]


def view(item):
    props = item.properties()
    return props.get("XAyatanaLabel"), props.get("Title"), item.menu_lines()


def shown(label, lines):
    """The view for a label: panels that draw no label read the same state in the title."""
    text = label.strip()
    return label, f"Tarsel Wallet — {text}" if text else "Tarsel Wallet", lines


def headers_of(request):
    return {k.lower(): v for k, v in request["headers"].items()}


class StatusItemTest(HarnessTestCase):
    def setUp(self):
        super().setUp()
        self.h.start_display()
        self.h.start_session_bus()
        self.tray = self.h.start_tray_host()
        self._engines = itertools.count()

    def start(self, state=None, status=200, lang="en_US.UTF-8", numeric=None, **engine_settings):
        """A host with a fresh fake engine; returns (host, engine, tray item). The words follow
        LANG, the numbers LC_NUMERIC where it is given."""
        engine = self.h.fake_engine(name=f"engine{next(self._engines)}", **engine_settings)
        if state is not None:
            engine.set_state(state, status=status)
        seen = len(self.tray.registrations)
        host = self.h.start_host(**engine.env(), LANG=lang, LC_ALL=None, LC_NUMERIC=numeric)
        item = self.tray.wait_for_registration(seen)
        return host, engine, item

    def stop(self, host):
        host.end()

    def wait_for_view(self, item, label, lines, timeout=20.0):
        try:
            wait_for(lambda: view(item) == shown(label, lines), timeout=timeout, what="titles")
        except AssertionError:
            self.assertEqual(view(item), shown(label, lines))

    def applied_once(self, engine, item):
        """Waits for the first poll to be answered and shown (its titles are not the initial ones)."""
        wait_for(lambda: engine.requests("/api/state"), what="first poll")
        wait_for(lambda: view(item) != shown("", menu()), what="state shown")

    def test_start_up_menu_icon_and_lock_before_the_announcement(self):
        host, engine, item = self.start(HOME_UNLOCKED, announce=False)
        wait_for(lambda: item.menu_lines() == menu(), what="menu")
        self.assertEqual(item.label, "")
        self.assertEqual(item.prop("Title"), "Tarsel Wallet")

        # The icon: a plain name, from the bundle's own icon theme folder, so that panels
        # may recolour the symbolic icon.
        self.assertEqual(item.prop("IconName"), "org.tarsel.Wallet-symbolic")
        themes = Path(item.prop("IconThemePath"))
        self.assertEqual(themes, self.h.bundle() / "Contents" / "Resources" / "icons")
        self.assertTrue((themes / "hicolor/symbolic/apps/org.tarsel.Wallet-symbolic.svg").is_file())

        # Lock before the engine has announced itself: nothing is sent.
        item.click("Lock")
        time.sleep(1.0)
        engine.announce()
        wait_for(lambda: engine.requests("/api/state"), what="first poll")
        self.wait_for_view(item, " 12.5 TSL",
                           menu(LOCK, "Node: peers synced, block 1,234,567 (main)", "Balance: 12.5 TSL"))
        self.assertEqual(engine.requests("/api/lock"), [])

        host.signal(15)
        self.assertEqual(host.wait(20), 0)

    def test_titles_follow_the_engine_state(self):
        synced = {"state": "ok", "source": "peers", "block": 1234567}
        cases = [
            # (what, state, HTTP status, LANG or (LANG, LC_NUMERIC), label, menu lines)
            ("home, unlocked with a balance", {"phase": "home", "unlocked": True, "balance_tsl": "12.5"}, 200,
             "en_US.UTF-8", " 12.5 TSL", menu(LOCK, "Node:  , block 0", "Balance: 12.5 TSL")),
            ("home, locked", HOME_LOCKED, 200, "en_US.UTF-8", " locked", menu(LOCKED, "Node:  , block 0")),
            ("another phase", {"phase": "unlock", "unlocked": True, "balance_tsl": "3"}, 200, "en_US.UTF-8", "",
             menu(LOCK, "Node:  , block 0", "Balance: 3 TSL")),
            ("empty object", {}, 200, "en_US.UTF-8", "", menu(LOCKED, "Node:  , block 0")),
            ("unlocked without a balance", {"unlocked": True}, 200, "en_US.UTF-8", "",
             menu(LOCK, "Node:  , block 0", "Balance:  TSL")),
            ("a 500 answer with an object body", HOME_LOCKED, 500, "en_US.UTF-8", " locked",
             menu(LOCKED, "Node:  , block 0")),
            ("node line, English", {"node": synced, "network": {"name": "main"}}, 200, "en_US.UTF-8", "",
             menu(LOCKED, "Node: peers synced, block 1,234,567 (main)")),
            ("node line, German numbers", {"node": synced, "network": {"name": "main"}}, 200,
             ("en_US.UTF-8", "de_DE.UTF-8"), "",
             menu(LOCKED, "Node: peers synced, block 1.234.567 (main)")),
            ("syncing shown verbatim", {"node": {"state": "syncing", "source": "peers", "block": 12}}, 200,
             "en_US.UTF-8", "", menu(LOCKED, "Node: peers syncing, block 12")),
        ]
        for what, state, status, lang, label, lines in cases:
            with self.subTest(what):
                lang, numeric = lang if isinstance(lang, tuple) else (lang, None)
                host, engine, item = self.start(state, status=status, lang=lang, numeric=numeric)
                wait_for(lambda: engine.requests("/api/state"), what="first poll")
                self.wait_for_view(item, label, lines)
                self.stop(host)

    def test_state_applied_while_quitting_shows_stopping(self):
        # The engine lingers after its input ends, and holds the first state back, so the
        # answer arrives while the host is stopping.
        host, engine, item = self.start(linger=3.0, announce=False)
        engine.set_state(HOME_LOCKED, delay=1.0)
        engine.announce()
        wait_for(lambda: engine.requests("/api/state"), what="first poll")
        item.click("Quit Tarsel Wallet")
        wait_for(lambda: "stdin-eof" in engine.events(), what="the engine asked to stop")
        self.assertEqual(item.label, " stopping")
        self.wait_for_view(item, " stopping", menu(LOCKED, "Node:  , block 0"))
        self.assertTrue(host.running())
        # Quit is the orderly quit: the host ends once the engine has.
        self.assertEqual(host.wait(20), 0)
        self.assertEqual(engine.events()[-1], "exit")

    def test_lock_posts_then_polls_and_shows_locked(self):
        host, engine, item = self.start(HOME_UNLOCKED)
        engine.set_route("/api/lock", {"ok": True}, then={"/api/state": {"status": 200, "body": AFTER_LOCK}})
        self.applied_once(engine, item)
        before = len(engine.requests())
        item.click("Lock")
        self.wait_for_view(item, " locked", menu(LOCKED, "Node: peers synced, block 1,234,567 (main)"))
        # What Lock sends; the window's own page load and the fingerprint status report
        # after the host line may land in between on a busy machine.
        sent = [r for r in engine.requests()[before:]
                if r["path"].startswith("/api/") and not r["path"].startswith("/api/biometric/")]
        self.assertEqual([(r["method"], r["path"]) for r in sent], [("POST", "/api/lock"), ("GET", "/api/state")])
        post, get = sent
        self.assertEqual(headers_of(post).get("content-type"), "application/json")
        self.assertEqual(post["body"], "{}")
        for request in sent:
            self.assertNotIn(TOKEN_HEADER, headers_of(request))

        # Clicks on disabled lines ("Locked", node, balance) do nothing.
        for label in ("Locked", "Node: peers synced, block 1,234,567 (main)", "Balance: locked"):
            self.assertFalse(item.entry(label).enabled)
            item.click(label)
        time.sleep(1.0)
        self.assertEqual(len(engine.requests("/api/lock")), 1)
        self.assertTrue(host.running())
        self.assertEqual(view(item), shown(" locked", menu(LOCKED, "Node: peers synced, block 1,234,567 (main)")))

    def test_failed_polls_leave_every_title(self):
        host, engine, item = self.start(HOME_UNLOCKED)
        engine.set_route("/api/lock", {"ok": False}, status=500)
        self.applied_once(engine, item)
        before = view(item)
        # Answers that hold no state object; the Lock command makes the host poll at once.
        for what, raw in [("array", "[1, 2]"), ("string", '"home"'), ("not JSON", "{unlocked: false}"),
                          ("empty body", ""), ("truncated", '{"unlocked": false'),
                          ("larger than any state", json.dumps(dict(HOME_LOCKED, padding="x" * (70 << 10))))]:
            with self.subTest(what):
                engine.set_route("/api/state", raw=raw)
                polls = len(engine.requests("/api/state"))
                item.click("Lock")
                wait_for(lambda: len(engine.requests("/api/state")) > polls, what="poll after lock")
                time.sleep(0.3)
                self.assertEqual(view(item), before)

        # An engine that no longer answers at all.
        engine.update(down=True)
        time.sleep(0.5)
        locks = len(engine.requests("/api/lock"))
        item.click("Lock")
        time.sleep(1.5)
        self.assertEqual(len(engine.requests("/api/lock")), locks)
        self.assertEqual(view(item), before)
        self.assertTrue(host.running())

    def test_an_answer_after_five_seconds_is_dropped(self):
        host, engine, item = self.start(announce=False)
        engine.set_state(HOME_LOCKED, delay=7.0)
        engine.announce()
        wait_for(lambda: engine.requests("/api/state"), what="first poll")
        asked = time.monotonic()
        # The answer comes at 7 s; the host gave up at 5 s and shows nothing of it.
        time.sleep(max(0.0, asked + 8.5 - time.monotonic()))
        self.assertEqual(view(item), shown("", menu()))
        self.assertTrue(host.running())

    def _actions(self, action):
        connection = self.tray.connection
        connection.call_sync("org.tarsel.Wallet", "/org/tarsel/Wallet", "org.gtk.Actions", "Activate",
                             GLib.Variant("(sava{sv})", (action, [], {})), None, Gio.DBusCallFlags.NONE, 5000, None)

    def test_open_and_the_application_actions(self):
        host, engine, item = self.start(HOME_UNLOCKED)
        self.applied_once(engine, item)
        wait_for(lambda: self.h.find_windows(pid=host.pid), what="window")
        for how in ("menu", "app.open"):
            with self.subTest(how):
                self._actions("hide")
                wait_for(lambda: not self.h.find_windows(pid=host.pid), what="hidden window")
                if how == "menu":
                    item.click("Open Tarsel Wallet")
                else:
                    self._actions("open")
                wait_for(lambda: self.h.find_windows(pid=host.pid), what="window back")

        engine.set_route("/api/lock", {"ok": True}, then={"/api/state": {"status": 200, "body": AFTER_LOCK}})
        self._actions("lock")
        wait_for(lambda: engine.requests("/api/lock"), what="lock through app.lock")
        self.wait_for_view(item, " locked", menu(LOCKED, "Node: peers synced, block 1,234,567 (main)"))


class NoTrayHostTest(HarnessTestCase):
    MESSAGE = "tarsel-wallet: no tray host on this desktop; the status item is not shown\n"

    def test_host_runs_and_says_so_once(self):
        for bus in ("session bus without a watcher", "no bus"):
            with self.subTest(bus), self.h.__class__() as h:
                h.start_display()
                if bus == "session bus without a watcher":
                    h.start_session_bus()
                engine = h.fake_engine()
                engine.set_state(HOME_LOCKED)
                host = h.start_host(**engine.env())
                wait_for(lambda: len(engine.requests("/api/state")) >= 1, what="poll")
                wait_for(lambda: self.MESSAGE in host.stderr_lines, what="message")
                time.sleep(0.5)
                self.assertTrue(host.running())
                self.assertEqual(host.stderr_lines.count(self.MESSAGE), 1)
                host.signal(15)
                self.assertEqual(host.wait(20), 0)


if __name__ == "__main__":
    unittest.main()
