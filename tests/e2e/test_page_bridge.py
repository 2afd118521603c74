"""The page bridge in the real window: the real host with the stand-in engine, the unlock
service and fprintd (the mock; the real daemon on its virtual reader for the journey) on a
private system bus, and swtpm. Pages run script through bridge_page's remote and
every answer the host gives is recorded in the page; what the host tells the engine is
read from the engine's journal."""

import json
import os
import re
import secrets
import unittest
import urllib.parse

from bridge_page import BLANK_PAGE, FRAME_PAGE, KEEPER_PAGE, inject_remote, write_test_page
from tarsel_harness import HarnessTestCase, Reply, processes_in_group, wait_for

TOKEN_HEADER = "r-adever-udor"
STATUS_KEYS = {"ok", "available", "kind", "message", "enrolled"}
FINGER = "right-index-finger"


def header(entry: dict, name: str) -> str | None:
    return next((v for k, v in entry["headers"].items() if k.lower() == name), None)


class BridgeCase(HarnessTestCase):
    """One host per test with a working fingerprint reader and TPM; the page is the test's."""

    REAL_READER = False  # the real fprintd on libfprint's virtual reader instead of the mock
    PRINT = "journey-finger"  # the virtual reader's id of the enrolled finger

    def setUp(self):
        super().setUp()
        self.h.start_display()
        self.bus = self.h.fprint_bus(real=self.REAL_READER)
        if self.REAL_READER:
            self.bus.enrol(FINGER, self.PRINT)
            self.device = None
            self.verify_starts = self.bus.verify_starts()
        else:
            self.device = self.bus.add_device()
            self.bus.set_fingers(self.device, [FINGER])
        if self.bus.tpm is None:
            raise unittest.SkipTest("swtpm is not installed (scripts/install-deps.sh installs it)")
        self.remote = self.h.page_remote()
        self.token = secrets.token_hex(16)
        self.ui = self.h.bundle() / "Contents/Resources/ui"

    def start(self, scenario: dict | None = None, real_page: bool = False, **env: str | None):
        if real_page:
            inject_remote(self.ui / "index.html", self.remote)
        else:
            write_test_page(self.ui, self.remote)
        self.host, self.journal = self.h.start_with_engine(
            scenario={"token": self.token, **(scenario or {})},
            DBUS_SYSTEM_BUS_ADDRESS=self.bus.address, **env)
        self.addCleanup(self.assert_nothing_left, self.host)
        self.remote.wait_hello()
        self.origin = self.remote.eval("location.origin")

    def assert_nothing_left(self, host):
        host.end()
        wait_for(lambda: not processes_in_group(host.pid), timeout=10, what="no stray processes")

    def reports(self) -> list[dict]:
        """The outcome reports the engine received, each checked for the host token."""
        entries = self.journal.requests("api/biometric/report", "POST")
        for entry in entries:
            self.assertEqual(header(entry, TOKEN_HEADER), self.token)
        return [json.loads(entry["body"]) for entry in entries]

    def window(self) -> str:
        return wait_for(lambda: self.h.find_windows(pid=self.host.pid), what="the window")[0]

    def prompt(self) -> str:
        """The fingerprint prompt, once it is up and the reader is verifying."""
        dialog = wait_for(lambda: self.h.dialogs(self.host.pid), what="the fingerprint prompt")[0]
        self.bus.wait_for(lambda: self.bus.state(self.device)["verifying"], what="the reader to verify")
        return dialog

    def touch(self) -> None:
        """The finger that matches, on the prompt that is up."""
        if self.REAL_READER:
            wait_for(lambda: self.h.dialogs(self.host.pid), what="the fingerprint prompt")
            self.verify_starts += 1
            self.bus.wait_verifying(self.verify_starts)
            self.bus.scan(self.PRINT)
            return
        self.prompt()
        self.bus.script(self.device, ["verify-match"])


class BridgeAnswers(BridgeCase):
    def test_replies_and_reports(self):
        self.start()
        bad_op = lambda op: {"ok": False, "code": "bad_op", "message": "unknown op " + op}
        # id, body, the reply, the report (None: none is sent)
        cases = [
            ("status", 42, {"op": "status"},
             {"ok": True, "available": True, "kind": "touchid", "message": "", "enrolled": False}, None),
            ("no op", 1, {}, bad_op(""), {"op": "", **bad_op("")}),
            ("capitalised op", 2, {"op": "Status"}, bad_op("Status"), {"op": "Status", **bad_op("Status")}),
            ("op not text", 3, {"op": 5}, bad_op(""), {"op": "", **bad_op("")}),
            ("unlock before turning it on", 4, {"op": "unlock"},
             {"ok": False, "code": "not_enrolled", "message": "Fingerprint unlock is not turned on for this wallet."}, "same"),
            ("confirm without nonce", 5, {"op": "confirm"},
             {"ok": False, "code": "bad_nonce", "message": "No challenge."}, "same"),
            ("confirm with a nonce that is not text", 6, {"op": "confirm", "nonce": 7},
             {"ok": False, "code": "bad_nonce", "message": "No challenge."}, "same"),
            ("status with extra keys", 7, {"op": "status", "token": "t", "nonce": "n", "x": [1]},
             {"ok": True, "available": True, "kind": "touchid", "message": "", "enrolled": False}, None),
            ("negative id", -8, {"op": "status"},
             {"ok": True, "available": True, "kind": "touchid", "message": "", "enrolled": False}, None),
        ]
        expected_reports = []
        for name, id_, body, reply, report in cases:
            with self.subTest(name):
                self.remote.post({"id": id_, **body})
                got = self.remote.wait_reply(id_)
                self.assertEqual(got, reply)
                if reply.get("available") is not None:
                    self.assertEqual(set(got), STATUS_KEYS)
                if report == "same":
                    report = {"op": body["op"], **reply}
                if report is not None:
                    expected_reports.append(report)
                # Reports go out before the answer, so the journal is complete here.
                self.assertEqual(self.reports(), expected_reports)

        # The page function is called with the id as a number and the reply object.
        call = self.remote.replies_for(42)
        self.assertEqual(len(call), 1)
        self.assertEqual((call[0]["argc"], call[0]["idType"]), (2, "number"))
        # Every request was answered exactly once.
        ids = [c[1] for c in cases]
        self.assertEqual(sorted(self.remote.reply_ids()), sorted(ids))

    def test_unknown_challenge_reports_the_engines_words(self):
        self.start()
        self.remote.post({"id": 1, "op": "confirm", "nonce": "no-such-challenge"})
        reply = self.remote.wait_reply(1)
        self.assertEqual((reply["ok"], reply["code"]), (False, "engine"))
        self.assertTrue(reply["message"])
        self.assertEqual(self.reports(), [{"op": "confirm", **reply}])
        # The engine was asked about the challenge with the token; nothing was confirmed.
        asked = self.journal.requests("api/biometric/challenge", "GET")
        self.assertEqual([e["path"] for e in asked], ["/api/biometric/challenge?nonce=no-such-challenge"])
        self.assertEqual(header(asked[0], TOKEN_HEADER), self.token)
        self.assertEqual(self.journal.requests("api/biometric/confirm"), [])

    def test_a_report_the_engine_refuses_does_not_hold_back_the_answer(self):
        self.start({"endpoints": {"api/biometric/report": {"status": 500, "body": "{\"ok\": false}"}}})
        self.remote.post({"id": 1, "op": "nothing"})
        self.assertEqual(self.remote.wait_reply(1), {"ok": False, "code": "bad_op", "message": "unknown op nothing"})
        self.assertEqual(len(self.journal.requests("api/biometric/report")), 1)

    def test_back_to_back_messages_are_answered_in_order(self):
        self.start()
        # Both posted in one turn of the page; the first holds the queue with a prompt.
        self.remote.eval("window.__post({id: 1, op: 'enrol'}); window.__post({id: 2, op: 'status'}); true")
        self.prompt()
        self.assertEqual(self.remote.replies(), [])
        self.bus.script(self.device, ["verify-match"])
        status = self.remote.wait_reply(2)
        self.assertEqual(self.remote.reply_ids(), [1, 2])
        self.assertEqual(self.remote.wait_reply(1), {"ok": True})
        # The status ran only after the enrolment had sealed its file.
        self.assertTrue(status["enrolled"])
        # A success is reported with empty code and message.
        self.assertEqual(self.reports(), [{"op": "enrol", "ok": True, "code": "", "message": ""}])


class BridgeRefusals(BridgeCase):
    """Messages the host must drop without a word. Each is followed by a status request from
    the engine's own page: the queue answers in order, so once that answer is in, an answer
    to anything posted before it would be in too.

    A page on http://localhost:<engine port> would be refused as well, but it cannot be
    shown in the window at all: the navigation rule sends every host other than 127.0.0.1
    to the browser. The unit tests of the message checks cover that origin."""

    def test_messages_without_an_answer(self):
        other = self.h.serve({"/frame.html": FRAME_PAGE, "/keeper.html": KEEPER_PAGE, "/blank.html": BLANK_PAGE})
        self.start()
        engine_frame = lambda id_, op: f"{self.origin}/frame.html?id={id_}&op={op}"
        keeper = other.url("/keeper.html?id=31&target=" + urllib.parse.quote(engine_frame(32, "fresh"), safe=""))

        # name, script run in the page, the frames that report having posted
        dropped = [
            ("id as text", "window.__post({id: '11', op: 'x'})", []),
            ("id with a fraction", "window.__post({id: 1.5, op: 'x'})", []),
            ("no id", "window.__post({op: 'x'})", []),
            ("id null", "window.__post({id: null, op: 'x'})", []),
            ("id true", "window.__post({id: true, op: 'x'})", []),
            ("id beyond 2^53", "window.__post({id: 1e300, op: 'x'})", []),
            ("iframe from another port", f"window.__addFrame({json.dumps(other.url('/frame.html?id=21&op=x'))})", [21]),
            ("sandboxed iframe of the engine", "window.__addFrame('/frame.html?id=22&op=x', 'allow-scripts')", [22]),
            ("kept function of a frame that moved to the engine", f"window.__addFrame({json.dumps(keeper)})", [31, 32]),
        ]
        for name, script, frames in dropped:
            with self.subTest(name):
                self.remote.eval(script)
                for frame in frames:
                    said = self.remote.wait_message(lambda d, f=frame: isinstance(d, dict) and d.get("frame") == f,
                                                    what=f"frame {frame} to post")
                    self.assertEqual(said["outcome"], "posted")

        # Controls: the same frame page on the engine's origin is answered, and so is the
        # moved frame's own new document.
        self.remote.eval("window.__addFrame('/frame.html?id=23&op=same-origin')")
        self.remote.wait_message(lambda d: isinstance(d, dict) and d.get("frame") == 23, what="frame 23")
        self.remote.post({"id": 99, "op": "status"})
        self.remote.wait_reply(99)

        self.assertEqual(sorted(self.remote.reply_ids()), [23, 32, 99])
        self.assertEqual(self.remote.wait_reply(23)["message"], "unknown op same-origin")
        self.assertEqual(self.remote.wait_reply(32)["message"], "unknown op fresh")
        self.assertEqual([r["op"] for r in self.reports()], ["fresh", "same-origin"])
        origins = {m["data"]["frame"]: m["data"].get("origin") for m in self.remote.of_kind("message")}
        self.assertEqual(origins[22], "null")
        self.assertEqual(origins[21], f"http://127.0.0.1:{other.port}")


class BridgeBadInput(BridgeCase):
    # name, script, the reply's message ("dropped": no answer at all)
    CASES = [
        ("no argument", "window.webkit.messageHandlers.biometric.postMessage()", "dropped"),
        ("undefined", "window.__post(undefined)", "dropped"),
        ("null", "window.__post(null)", "dropped"),
        ("number", "window.__post(7)", "dropped"),
        ("text", "window.__post('{\"id\": 7, \"op\": \"status\"}')", "dropped"),
        ("array", "window.__post([{id: 7, op: 'status'}])", "dropped"),
        ("symbol", "window.__post(Symbol('x'))", "dropped"),
        ("bigint id", "window.__post({id: 7n, op: 'x'})", "dropped"),
        ("function", "window.__post(function () { return 1; })", "dropped"),
        ("cyclic object", "(() => { const o = {id: 101, op: 'cycle'}; o.self = o; window.__post(o); })()", "dropped"),
        ("getter that throws", "window.__post({get id() { throw new Error('boom'); }, op: 'x'})", "dropped"),
        ("object with a method", "window.__post({id: 102, op: 'method', run() {}})", "unknown op method"),
        ("toJSON", "window.__post({toJSON() { return {id: 103, op: 'tojson'}; }})", "unknown op tojson"),
        ("body over a mebibyte", "window.__post({id: 104, op: 'x'.repeat(5 * 1024 * 1024)})", "dropped"),
        ("op of half a megabyte", "window.__post({id: 105, op: 'y'.repeat(500000)})", "unknown op " + "y" * 500000),
        ("NUL in the op", "window.__post({id: 106, op: 'a\\u0000b'})", "unknown op a\u0000b"),
        ("lone surrogate", "window.__post({id: 107, op: '\\ud800'})", "dropped"),
        ("op as object", "window.__post({id: 108, op: {op: 'status'}})", "unknown op "),
        ("nested 200 deep", "(() => { let o = {}; for (let i = 0; i < 200; i++) o = {a: o};"
                            " window.__post({id: 109, op: 'deep', o}); })()", "unknown op deep"),
        ("nested 20000 deep", "(() => { let o = {}; for (let i = 0; i < 20000; i++) o = {a: o};"
                              " window.__post({id: 110, op: 'deeper', o}); })()", "unknown op deeper"),
        ("nested a million deep", "(() => { let o = {}; for (let i = 0; i < 1000000; i++) o = {a: o};"
                                  " try { window.__post({id: 111, op: 'deepest', o}); } catch (e) {} })()", "dropped"),
        ("fifty thousand keys", "(() => { const o = {id: 112, op: 'wide'}; for (let i = 0; i < 50000; i++) o['k' + i] = i;"
                                " window.__post(o); })()", "unknown op wide"),
    ]

    def test_anything_a_page_posts_is_answered_or_dropped(self):
        self.start()
        for name, script, _ in self.CASES:
            with self.subTest(name):
                self.remote.eval(script + "; true")

        # Thousands more, back to back: every other one has a text id.
        count = 3000
        self.remote.eval(f"for (let i = 0; i < {count}; i++) window.__post({{id: i % 2 ? String(i) : 10000 + i,"
                         f" op: 'many'}}); true")

        self.remote.post({"id": 99999, "op": "status"})
        self.assertTrue(self.remote.wait_reply(99999, timeout=120)["ok"])
        self.assertTrue(self.host.running())

        replies = {}
        for event in self.remote.replies():
            self.assertNotIn(event["id"], replies, "answered twice")
            self.assertIsInstance(event["reply"], dict)
            self.assertIsInstance(event["reply"]["ok"], bool)
            replies[event["id"]] = event["reply"]
        for name, script, message in self.CASES:
            with self.subTest(name):
                ids = [int(i) for i in re.findall(r"id: (\d+)", script)]
                if message == "dropped":
                    self.assertFalse(set(ids) & set(replies), f"{name} was answered")
                else:
                    self.assertEqual(replies[ids[0]]["message"], message)
        self.assertEqual(sorted(i for i in replies if 10000 <= i < 10000 + count),
                         [10000 + i for i in range(0, count, 2)])

        # The window still follows the desktop: a new size reaches the page.
        window = self.window()
        self.h.x("xdotool", "windowsize", "--sync", window, "900", "640")
        self.remote.wait_for(lambda: self.remote.eval("window.innerWidth") == 900, what="the page to get the new size")
        self.remote.post({"id": 100000, "op": "status"})
        self.assertTrue(self.remote.wait_reply(100000)["ok"])


class FingerprintJourney(BridgeCase):
    """Turning the fingerprint unlock on, locking, unlocking with the finger and confirming
    a send, all from the stand-in engine's own page, clicked and typed into as a user would;
    the real fprintd with an enrolled finger, and the unlock service checking the match."""

    REAL_READER = True

    ADDRESS = "tsl1qjourneytestaddress0000"

    def element(self, selector: str) -> tuple[int, int]:
        """The element's centre in window coordinates: the page sits below the window's menubar."""
        x, y, inner_height = self.remote.eval(
            f"(() => {{ const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();"
            f" return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), window.innerHeight]; }})()")
        shell = self.h.x("xdotool", "getwindowgeometry", "--shell", self.window())
        window_height = int(dict(line.split("=", 1) for line in shell.split())["HEIGHT"])
        return x, y + window_height - inner_height

    def click(self, selector: str) -> None:
        self.h.click(self.window(), *self.element(selector))

    def type_into(self, selector: str, text: str) -> None:
        # Clicks and keys reach the page some time after xdotool returns: type only once the
        # field has the focus, and go on only once all of the text has arrived in it.
        self.click(selector)
        element = f"document.querySelector({json.dumps(selector)})"
        self.remote.wait_for(lambda: self.remote.eval(f"document.activeElement === {element}"),
                             what=f"{selector} to have the focus")
        self.h.x("xdotool", "type", "--delay", "20", text)
        self.remote.wait_for(lambda: self.remote.eval(f"{element}.value") == text, what=f"{text!r} in {selector}")

    def text(self, selector: str) -> str:
        return self.remote.eval(f"document.querySelector({json.dumps(selector)}).textContent")

    def shown(self, selector: str) -> bool:
        return self.remote.eval(f"!document.querySelector({json.dumps(selector)}).hidden")

    def wait_text(self, selector: str, predicate, what: str) -> str:
        return self.remote.wait_for(lambda: predicate(self.text(selector)) and self.text(selector), what=what)

    def test_turn_on_lock_unlock_and_confirm(self):
        self.start(real_page=True)
        window = self.window()
        self.remote.wait_for(lambda: self.shown("#view-lock"), what="the lock screen")
        self.wait_text("#fingerprint-state", lambda t: t == "Off.", "the host's status in the page")

        # The password, typed.
        self.type_into("#password", "tarsel-demo")
        self.h.key(window, "Return")
        self.remote.wait_for(lambda: self.shown("#view-home"), what="the wallet to open")

        # Turn on: one prompt, then the page says so.
        self.click("#fingerprint-on")
        self.touch()
        self.wait_text("#settings-message", lambda t: t == "Fingerprint unlock is on.", "fingerprint on")

        self.click("#lock")
        self.remote.wait_for(lambda: self.shown("#view-lock"), what="the wallet to lock")

        self.click("#unlock-fingerprint")
        self.touch()
        self.remote.wait_for(lambda: self.shown("#view-home"), what="the wallet to open by finger")
        self.assertEqual(self.text("#lock-message"), "Unlocked.")

        self.type_into("#send-to", self.ADDRESS)
        self.type_into("#send-amount", "0.5")
        self.click("#send")
        self.touch()
        self.wait_text("#send-message", lambda t: t.startswith("Sent."), "the send to be confirmed and signed")

        # What the engine heard from the host, each with the token it announced.
        host_paths = ["api/biometric/enrol/take", "api/biometric/enrolled", "api/unlock",
                      "api/biometric/challenge", "api/biometric/confirm", "api/biometric/report"]
        heard = [e for e in self.journal.requests() if e["path"].lstrip("/").split("?")[0] in host_paths]
        for entry in heard:
            self.assertEqual(header(entry, TOKEN_HEADER), self.token, entry["path"])
        order = [e["path"].lstrip("/").split("?")[0] for e in heard]
        self.assertEqual(order, [
            "api/biometric/enrol/take", "api/biometric/enrolled", "api/biometric/report",
            "api/unlock", "api/biometric/report",
            "api/biometric/challenge", "api/biometric/confirm", "api/biometric/report"])
        # The password came back out of the sealed file.
        unlock = next(e for e in heard if e["path"] == "/api/unlock")
        self.assertEqual(json.loads(unlock["body"]), {"password": "tarsel-demo"})
        success = {"ok": True, "code": "", "message": ""}
        self.assertEqual(self.reports(), [{"op": op, **success} for op in ("enrol", "unlock", "confirm")])
        self.assertEqual(self.bus.verify_starts(), 3)
        # The unlock service keeps the user's secret; the key in the sealed file needs it.
        self.assertEqual([p.name for p in self.bus.unlock_state.iterdir()], [f"uid-{os.getuid()}"])
        # The service alone used the TPM: the host has no TPM library loaded.
        with open(f"/proc/{self.host.pid}/maps") as maps:
            self.assertNotIn("libtss2", maps.read())


class SnapshotBeforeTheEnginePort(HarnessTestCase):
    """Snapshot mode takes the engine port from --url; a URL without one leaves it unknown,
    and then no message passes, even from that very page."""

    PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>early</title></head><body><script>
    window.__tarselBiometric = (id, reply) => fetch('/reply', {method: 'POST', body: JSON.stringify({id, reply})});
    window.webkit.messageHandlers.biometric.postMessage({id: 1, op: 'status'});
    fetch('/posted');
    </script></body></html>"""

    def test_answer_only_with_a_known_port(self):
        self.h.start_display()
        bus = self.h.fprint_bus()
        try:
            on_80 = self.h.serve({"/page.html": self.PAGE}, port=80)
        except OSError as taken:
            raise unittest.SkipTest(f"port 80 on 127.0.0.1 is not free or not ours to take: {taken}")
        on_any = self.h.serve({"/page.html": self.PAGE})
        cases = [
            ("no port in the url", on_80, "http://127.0.0.1/page.html", False),
            ("explicit port", on_any, on_any.url("/page.html"), True),
        ]
        for name, server, url, answered in cases:
            with self.subTest(name):
                host = self.h.run_host("--snapshot", str(self.h.root / "shot.png"), "--url", url, "--size", "400x300",
                                       timeout=30, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
                self.assertIn("wrote ", host.stdout)
                self.assertTrue(server.requests_for("/posted"), "the page did not post")
                replies = [json.loads(r.body) for r in server.requests_for("/reply")]
                if answered:
                    self.assertEqual(len(replies), 1)
                    self.assertEqual(replies[0]["id"], 1)
                    self.assertEqual(set(replies[0]["reply"]), STATUS_KEYS)
                else:
                    self.assertEqual(replies, [])


if __name__ == "__main__":
    unittest.main()
