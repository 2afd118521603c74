"""The stand-in engine as the host meets it: its lines, its page, its endpoints, its stop."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from html.parser import HTMLParser

from standin_harness import PASSWORD, SIGNER, UI, Engine, process_gone, terminate, wait_until

TOKEN_ENDPOINTS = [
    ("POST", "api/biometric/status", {"available": True, "kind": "touchid", "message": ""}),
    ("POST", "api/biometric/report", {"op": "unlock", "ok": True, "code": "", "message": ""}),
    ("POST", "api/biometric/enrol/take", {"token": "x"}),
    ("POST", "api/biometric/enrolled", {"kind": "touchid"}),
    ("POST", "api/unlock", {"password": PASSWORD}),
    ("GET", "api/biometric/challenge?nonce=abc", None),
    ("POST", "api/biometric/confirm", {"nonce": "abc"}),
]


class AnnouncementTest(unittest.TestCase):
    def test_announces_url_then_token_and_sealed_file(self):
        engine = Engine(self).start()
        data = engine.output.wait_for(lambda d: d.count(b"\n") >= 2)
        lines = data.split(b"\n")
        self.assertEqual(len(lines), 3, data)  # two lines and nothing after them
        self.assertEqual(lines[2], b"")
        self.assertTrue(lines[0].startswith(b"ENGINE {"), lines[0])
        self.assertTrue(lines[1].startswith(b"HOST {"), lines[1])
        url = json.loads(lines[0][7:])["url"]
        self.assertRegex(url, r"^http://127\.0\.0\.1:[0-9]+/$")
        host = json.loads(lines[1][5:])
        self.assertRegex(host["token"], r"^[0-9a-f]{64}$")
        self.assertEqual(host["biometric_file"],
                         os.path.join(engine.state_home, "tarsel-wallet", "biometric.sealed"))
        # The url really is where it listens.
        engine.announce()
        self.assertEqual(engine.request("GET", "api/state")[0], 200)
        # The host writes the sealed file; the engine never makes it or its folder.
        self.assertEqual(os.listdir(engine.state_home), [])

    def test_sealed_file_falls_back_to_home(self):
        for value in (None, "", "relative/state"):
            with self.subTest(XDG_STATE_HOME=value):
                engine = Engine(self, env={"XDG_STATE_HOME": value}).start().announce()
                self.assertEqual(engine.biometric_file,
                                 os.path.join(engine.home, ".local", "state", "tarsel-wallet", "biometric.sealed"))

    def test_each_run_has_its_own_token_and_port(self):
        first = Engine(self).start().announce()
        second = Engine(self).start().announce()
        self.assertNotEqual(first.token, second.token)
        self.assertNotEqual(first.url, second.url)


class _Links(HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.ids, self.title = [], set(), ""
        self._in_title = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        for key in ("href", "src"):
            if attrs.get(key):
                self.links.append(attrs[key])
        self._in_title = tag == "title"

    def handle_data(self, data):
        if self._in_title:
            self.title += data

    def handle_endtag(self, tag):
        self._in_title = False


class PageTest(unittest.TestCase):
    def setUp(self):
        self.engine = Engine(self).start().announce()

    def tearDown(self):
        # A clean stop after the work; under the sanitizers a leak or fault would change it.
        self.assertEqual(self.engine.stop(), 0, self.engine.stderr())

    def test_page_and_everything_it_loads_are_served(self):
        status, body, headers = self.engine.request("GET", "?host=mac")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        page = _Links()
        page.feed(body.decode())
        self.assertEqual(page.title, "Tarsel Wallet")
        self.assertIn("pill-text", page.ids)
        self.assertTrue(page.links)
        types = {".css": "text/css", ".js": "text/javascript", ".html": "text/html"}
        for link in page.links:
            with self.subTest(link=link):
                self.assertNotRegex(link, r"^[a-z]+:|^//", "the page must not load anything from elsewhere")
                status, _, headers = self.engine.request("GET", link)
                self.assertEqual(status, 200)
                self.assertTrue(headers["Content-Type"].startswith(types[os.path.splitext(link)[1]]))

    def test_no_file_outside_the_folder(self):
        outside = os.path.join(self.engine.folder, "secret.txt")
        with open(outside, "w") as stream:
            stream.write("secret")
        ui = os.path.join(self.engine.folder, "ui")
        shutil.copytree(UI, ui)
        os.symlink(outside, os.path.join(ui, "escape.txt"))
        os.symlink(os.path.join(ui, "index.html"), os.path.join(ui, "alias.html"))
        engine = Engine(self, ui=ui).start().announce()
        self.assertEqual(engine.request("GET", "alias.html")[0], 200)  # a link inside stays usable
        for path in ("escape.txt", "../secret.txt", "%2e%2e/secret.txt", "..%2fsecret.txt",
                     "x/../../secret.txt", "ui/../../secret.txt", "nothing-here.html", "%00index.html"):
            with self.subTest(path=path):
                status, body, _ = engine.request("GET", path)
                self.assertIn(status, (400, 404))  # the HTTP layer refuses some of them itself
                self.assertNotIn(b"secret", body)

    def test_page_files_are_read_only(self):
        status, _, headers = self.engine.request("POST", "index.html", raw_body=b"x")
        self.assertEqual(status, 405)
        self.assertIn("GET", headers.get("Allow", ""))


class EndpointTest(unittest.TestCase):
    def setUp(self):
        self.engine = Engine(self).start().announce()

    def tearDown(self):
        self.assertEqual(self.engine.stop(), 0, self.engine.stderr())

    def test_host_endpoints_need_the_token(self):
        for method, path, body in TOKEN_ENDPOINTS:
            for token in (None, "", "0" * 64, self.engine.token[:-1]):
                with self.subTest(path=path, token=token):
                    status, data, _ = self.engine.request(method, path, body, token=token)
                    self.assertEqual(status, 403)
                    self.assertIs(data["ok"], False)
                    self.assertIsInstance(data["error"], str)
            with self.subTest(path=path, token="right"):
                status, data, _ = self.engine.request(method, path, body, token=self.engine.token)
                self.assertNotEqual(status, 403, data)

    def test_state_and_lock_need_no_token(self):
        self.assertEqual(self.engine.request("GET", "api/state")[0], 200)
        status, data, _ = self.engine.request("POST", "api/lock", raw_body=b"{}",
                                              headers={"Content-Type": "application/json"})
        self.assertEqual((status, data), (200, {"ok": True}))

    def test_state_has_the_fields_the_host_reads(self):
        state = self.engine.state()
        self.assertEqual(state["phase"], "home")
        self.assertIs(state["unlocked"], False)
        self.assertEqual(state["balance_tsl"], "")  # hidden while locked
        self.assertEqual(state["network"], {"name": "main"})
        self.assertEqual(state["node"]["source"], "peers")
        self.assertIsInstance(state["node"]["state"], str)
        self.assertIsInstance(state["node"]["block"], int)

    def test_unlock_and_lock(self):
        status, data = self.engine.host("POST", "api/unlock", {"password": "wrong"})
        self.assertEqual(status, 200)
        self.assertIs(data["ok"], False)
        self.assertTrue(data["error"])
        self.assertIs(self.engine.state()["unlocked"], False)

        self.assertEqual(self.engine.host("POST", "api/unlock", {"password": PASSWORD}), (200, {"ok": True}))
        state = self.engine.state()
        self.assertIs(state["unlocked"], True)
        self.assertEqual(state["balance_tsl"], "12.5")

        self.engine.request("POST", "api/lock", {})
        self.assertIs(self.engine.state()["unlocked"], False)

        # The page unlocks without the token, through its own endpoint.
        self.engine.unlock()
        self.assertIs(self.engine.state()["unlocked"], True)

    def test_malformed_bodies_are_refused(self):
        for raw in (b"", b"not json", b"[1, 2]", b'"text"', b'{"password": 5}'):
            with self.subTest(body=raw):
                status, data, _ = self.engine.request("POST", "api/unlock", raw_body=raw, token=self.engine.token)
                self.assertEqual(status, 400)
                self.assertIs(data["ok"], False)
        status, data = self.engine.host("POST", "api/biometric/status", {"available": "yes", "kind": "touchid",
                                                                           "message": ""})
        self.assertEqual(status, 400)
        status, data = self.engine.host("POST", "api/biometric/report", {"op": "unlock", "ok": True})
        self.assertEqual(status, 400)

    def test_unknown_paths_and_methods(self):
        self.assertEqual(self.engine.request("GET", "api/nothing")[0], 404)
        self.assertEqual(self.engine.request("POST", "api/state", {})[0], 405)
        self.assertEqual(self.engine.request("GET", "api/biometric/confirm", token=self.engine.token)[0], 405)

    def test_only_loopback_names_and_own_origin(self):
        status, _, _ = self.engine.request("GET", "api/state", headers={"Host": f"evil.example:{self.engine.port}"})
        self.assertEqual(status, 403)
        status, _, _ = self.engine.request("GET", "api/state", headers={"Host": f"localhost:{self.engine.port}"})
        self.assertEqual(status, 200)
        for origin in ("http://evil.example", "null", f"http://127.0.0.1:{self.engine.port + 1}"):
            with self.subTest(origin=origin):
                status, _, _ = self.engine.request("POST", "api/page/unlock", {"password": PASSWORD},
                                                   headers={"Origin": origin})
                self.assertEqual(status, 403)
        self.assertIs(self.engine.state()["unlocked"], False)

    def test_hand_over_token_gives_the_password_once(self):
        status, data = self.engine.page("POST", "api/page/enrol/begin", {})
        self.assertIs(data["ok"], False, "a locked wallet hands out nothing")
        self.engine.unlock()
        token = self.engine.page("POST", "api/page/enrol/begin", {})[1]["token"]
        self.assertEqual(self.engine.host("POST", "api/biometric/enrol/take", {"token": token}),
                         (200, {"ok": True, "secret": PASSWORD}))
        status, data = self.engine.host("POST", "api/biometric/enrol/take", {"token": token})
        self.assertIs(data["ok"], False)
        self.assertIsInstance(data["error"], str)
        status, data = self.engine.host("POST", "api/biometric/enrol/take", {"token": "made-up"})
        self.assertIs(data["ok"], False)

        # Locking withdraws tokens not yet taken.
        token = self.engine.page("POST", "api/page/enrol/begin", {})[1]["token"]
        self.engine.request("POST", "api/lock", {})
        self.assertIs(self.engine.host("POST", "api/biometric/enrol/take", {"token": token})[1]["ok"], False)

    def test_enrolled_status_and_reports_are_kept_for_the_page(self):
        self.assertEqual(self.engine.host("POST", "api/biometric/enrolled", {"kind": "touchid"}), (200, {"ok": True}))
        status = {"available": False, "kind": "touchid", "message": "No fingerprint reader was found."}
        self.assertEqual(self.engine.host("POST", "api/biometric/status", status), (200, {"ok": True}))
        for op in ("enrol", "unlock"):
            report = {"op": op, "ok": op == "enrol", "code": "" if op == "enrol" else "cancelled", "message": op}
            self.assertEqual(self.engine.host("POST", "api/biometric/report", report), (200, {"ok": True}))
        seen = self.engine.page("GET", "api/page/biometric")[1]
        self.assertIs(seen["enrolled"], True)
        self.assertEqual(seen["kind"], "touchid")
        self.assertEqual({k: seen["status"][k] for k in status}, status)
        self.assertEqual(seen["last_report"]["op"], "unlock")
        self.assertEqual(seen["last_report"]["code"], "cancelled")
        self.assertEqual([r["op"] for r in seen["reports"]], ["unlock", "enrol"])
        self.assertEqual(self.engine.page("POST", "api/page/enrol/forget", {}), (200, {"ok": True}))
        self.assertIs(self.engine.state()["biometric"]["enrolled"], False)

    def test_challenge_is_confirmed_once(self):
        reason = "Show the recovery words"
        nonce = self.engine.page("POST", "api/page/challenge", {"reason": reason})[1]["nonce"]
        self.assertEqual(self.engine.host("GET", f"api/biometric/challenge?nonce={nonce}"),
                         (200, {"ok": True, "reason": reason}))
        self.assertEqual(self.engine.page("GET", f"api/page/challenge?nonce={nonce}")[1]["state"], "pending")
        self.assertEqual(self.engine.host("POST", "api/biometric/confirm", {"nonce": nonce}), (200, {"ok": True}))
        self.assertEqual(self.engine.page("GET", f"api/page/challenge?nonce={nonce}")[1]["state"], "confirmed")
        # Spent: neither readable nor confirmable again.
        self.assertIs(self.engine.host("GET", f"api/biometric/challenge?nonce={nonce}")[1]["ok"], False)
        self.assertIs(self.engine.host("POST", "api/biometric/confirm", {"nonce": nonce})[1]["ok"], False)

    def test_unknown_or_missing_nonce(self):
        for path in ("api/biometric/challenge?nonce=unknown", "api/biometric/challenge?nonce=",
                     "api/biometric/challenge"):
            with self.subTest(path=path):
                status, data = self.engine.host("GET", path)
                self.assertIs(data["ok"], False)
                self.assertIsInstance(data["error"], str)
        self.assertIs(self.engine.host("POST", "api/biometric/confirm", {"nonce": "unknown"})[1]["ok"], False)

    def test_lock_cancels_pending_challenges(self):
        nonce = self.engine.page("POST", "api/page/challenge", {"reason": "r"})[1]["nonce"]
        self.engine.request("POST", "api/lock", {})
        self.assertIs(self.engine.host("POST", "api/biometric/confirm", {"nonce": nonce})[1]["ok"], False)

    def test_confirmed_send_spends_and_is_signed(self):
        to = "tsl1qexample0address0for0tests"
        self.assertIs(self.engine.page("POST", "api/page/send", {"to": to, "amount": "1"})[1]["ok"], False,
                      "a locked wallet sends nothing")
        self.engine.unlock()
        for amount in ("0", "-1", "1.123456789", "abc", "13"):
            with self.subTest(amount=amount):
                self.assertIs(self.engine.page("POST", "api/page/send", {"to": to, "amount": amount})[1]["ok"], False)
        self.assertIs(self.engine.page("POST", "api/page/send", {"to": "bc1nope", "amount": "1"})[1]["ok"], False)

        made = self.engine.page("POST", "api/page/send", {"to": to, "amount": "2.25"})[1]
        self.assertTrue(made["ok"])
        self.assertEqual(self.engine.host("GET", f"api/biometric/challenge?nonce={made['nonce']}")[1]["reason"],
                         made["reason"])
        self.assertIn("2.25 TSL", made["reason"])
        self.assertEqual(self.engine.state()["balance_tsl"], "12.5", "nothing is spent before the confirmation")

        self.assertEqual(self.engine.host("POST", "api/biometric/confirm", {"nonce": made["nonce"]}), (200, {"ok": True}))
        self.assertEqual(self.engine.state()["balance_tsl"], "10.25")

        def settled():
            tx = self.engine.page("GET", f"api/page/challenge?nonce={made['nonce']}")[1]["transaction"]
            return tx if tx["state"] != "signing" else None
        tx = wait_until(settled, 10)
        self.assertEqual(tx["state"], "sent", tx)
        text = json.dumps({"amount": 225_000_000, "nonce": made["nonce"], "to": to}, separators=(",", ":"),
                          sort_keys=True).encode()
        self.assertEqual(tx["txid"], hashlib.sha256(hashlib.sha256(text).digest()).hexdigest())
        self.assertEqual(self.engine.state()["transactions"][0]["txid"], tx["txid"])


class SigningTroubleTest(unittest.TestCase):
    """A send whose signer fails, or is still at work when the engine is told to stop."""

    def _send_with_signer(self, script):
        folder = tempfile.mkdtemp(prefix="tarsel-signer-")
        self.addCleanup(shutil.rmtree, folder, True)
        signer = os.path.join(folder, "signer")
        with open(signer, "w") as stream:
            stream.write("#!/bin/sh\n" + script + "\n")
        os.chmod(signer, 0o755)
        engine = Engine(self, signer=signer).start().announce()
        engine.unlock()
        made = engine.page("POST", "api/page/send", {"to": "tsl1qexample0address0for0tests", "amount": "5"})[1]
        self.assertEqual(engine.host("POST", "api/biometric/confirm", {"nonce": made["nonce"]}), (200, {"ok": True}))
        return engine, made["nonce"]

    def test_failed_signing_gives_the_amount_back(self):
        engine, nonce = self._send_with_signer("cat >/dev/null; echo 'no key' >&2; exit 1")
        tx = wait_until(lambda: (lambda t: t if t["state"] != "signing" else None)(
            engine.page("GET", f"api/page/challenge?nonce={nonce}")[1]["transaction"]), 10)
        self.assertEqual(tx["state"], "failed")
        self.assertIn("no key", tx["error"])
        self.assertEqual(engine.state()["balance_tsl"], "12.5")
        self.assertEqual(engine.stop(), 0, engine.stderr())

    def test_stops_while_signing(self):
        engine, _ = self._send_with_signer("exec sleep 30")
        self.assertEqual(engine.state()["transactions"][0]["state"], "signing")
        self.assertEqual(engine.stop(), 0, engine.stderr())


class NodeTest(unittest.TestCase):
    def test_node_catches_up_and_follows_new_blocks(self):
        engine = Engine(self, scenario={"block_interval_ms": 20}).start().announce()
        first = engine.state()["node"]
        self.assertEqual(first["state"], "looking")
        synced = wait_until(lambda: (lambda n: n if n["state"] == "ok" else None)(engine.state()["node"]), 10)
        self.assertTrue(synced, "the node never caught up")
        self.assertGreater(synced["block"], first["block"])
        later = wait_until(lambda: (lambda n: n if n["block"] > synced["block"] else None)(engine.state()["node"]), 10)
        self.assertTrue(later, "no new block after catching up")


class LifecycleTest(unittest.TestCase):
    def test_end_of_input_stops_it_cleanly(self):
        engine = Engine(self).start().announce()
        self.assertEqual(engine.stop(timeout=5), 0)
        self.assertEqual(os.listdir(engine.state_home), [])
        self.assertEqual(os.listdir(engine.home), [])

    def test_stop_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                engine = Engine(self).start().announce()
                engine.process.send_signal(sig)
                self.assertEqual(engine.wait(5), 0)

    def test_ends_with_its_parent_only_when_asked(self):
        # The test adopts orphans, so that it can see the engine end and reap it.
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_CHILD_SUBREAPER = 36
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            self.skipTest("cannot become a subreaper")
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0)

        parent_script = "import subprocess, sys, time; subprocess.Popen(sys.argv[1:]); time.sleep(60)"
        for flag, ends in ((True, True), (False, False)):
            with self.subTest(exit_with_parent=flag):
                engine = Engine(self, journal=True)
                args = engine.argv if flag else engine.argv[:-1]
                # The engine's stdin stays open through our end of this pipe, so that only the
                # parent's death can stop it.
                read_end, write_end = os.pipe()
                self.addCleanup(os.close, write_end)
                parent = subprocess.Popen([sys.executable, "-c", parent_script] + args, stdin=read_end,
                                          stdout=subprocess.DEVNULL, env=engine.env)
                os.close(read_end)
                self.addCleanup(lambda p=parent: (p.kill(), p.wait()))
                self.assertTrue(wait_until(lambda: engine.journal(), 10), "the engine did not start")
                pid = engine.journal()[0]["pid"]
                self.addCleanup(self._reap, pid)
                time.sleep(0.3)
                self.assertFalse(process_gone(pid), "the engine stopped by itself")
                parent.kill()
                parent.wait()
                self.assertEqual(wait_until(lambda: self._reaped(pid), 5), ends)

    @staticmethod
    def _reaped(pid):
        try:
            return os.waitpid(pid, os.WNOHANG)[0] == pid
        except ChildProcessError:
            return process_gone(pid)

    def _reap(self, pid):
        terminate(pid)
        wait_until(lambda: self._reaped(pid), 5)

    def test_refuses_to_start_without_what_it_needs(self):
        not_executable = tempfile.NamedTemporaryFile(prefix="tarsel-signer-")
        self.addCleanup(not_executable.close)
        cases = [
            ("no ui", ["--signer", SIGNER]),
            ("no signer", ["--ui", UI]),
            ("ui missing", ["--ui", "/nonexistent/ui", "--signer", SIGNER]),
            ("signer missing", ["--ui", UI, "--signer", "/nonexistent/signer"]),
            ("signer not executable", ["--ui", UI, "--signer", not_executable.name]),
            ("unknown argument", ["--ui", UI, "--signer", SIGNER, "--verbose"]),
            ("value missing", ["--ui", UI, "--signer"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                engine = Engine(self, args=args).start()
                self.assertEqual(engine.wait(5), 2)
                self.assertEqual(engine.output.wait_for(lambda d: False, 1), b"")
                self.assertIn("derevo-zizuva-zuvara:", engine.stderr())


class SignerTest(unittest.TestCase):
    def test_identifies_a_transaction(self):
        run = subprocess.run([SIGNER, "txid"], input=b"abc", capture_output=True, timeout=5)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout.decode(), hashlib.sha256(hashlib.sha256(b"abc").digest()).hexdigest() + "\n")

    def test_refuses_bad_use(self):
        for args, stdin, code in ((["txid"], b"", 1), ([], b"x", 2), (["sign"], b"x", 2)):
            with self.subTest(args=args):
                run = subprocess.run([SIGNER] + args, input=stdin, capture_output=True, timeout=5)
                self.assertEqual(run.returncode, code)
                self.assertEqual(run.stdout, b"")


class JournalTest(unittest.TestCase):
    def test_records_start_and_every_request_live(self):
        engine = Engine(self, journal=True).start().announce()
        first = engine.journal()[0]
        self.assertEqual(first, {"argv": engine.argv, "pid": engine.process.pid})

        engine.request("GET", "api/biometric/challenge?nonce=a%26b&x=1", token=engine.token)
        engine.request("POST", "api/unlock", raw_body=b'{"password": "p"}', token=engine.token,
                       headers={"Content-Type": "application/json", "X-Probe": "one"})
        engine.request("POST", "api/lock", raw_body=b"\xff\xfe{}")
        engine.request("GET", "?host=mac")
        entries = engine.journal()[1:]  # read while the engine still runs
        self.assertEqual([(e["method"], e["path"]) for e in entries], [
            ("GET", "/api/biometric/challenge?nonce=a%26b&x=1"),
            ("POST", "/api/unlock"),
            ("POST", "/api/lock"),
            ("GET", "/?host=mac"),
        ])
        self.assertEqual(entries[0]["headers"]["R-Adever-Udor"], engine.token)
        self.assertEqual(entries[0]["body"], "")
        self.assertEqual(entries[1]["body"], '{"password": "p"}')
        self.assertEqual(entries[1]["headers"]["X-Probe"], "one")
        self.assertEqual(entries[1]["headers"]["Content-Type"], "application/json")
        self.assertEqual(entries[2]["body"], "\ufffd\ufffd{}")
        self.assertNotIn("R-Adever-Udor", entries[2]["headers"])


if __name__ == "__main__":
    unittest.main()
