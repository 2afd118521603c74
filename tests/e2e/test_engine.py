"""Engine supervision with the real stand-in engine: launch, announcements, exit and quit."""

import os
import signal
import time
import unittest
from pathlib import Path

from bridge_page import write_test_page
from tarsel_harness import HarnessTestCase, alive, children_of, process_name, processes_in_group, wait_for

PILL_PAGE = """<!doctype html><title>pill</title><span id="pill-text">running</span><script>
const pill = document.getElementById('pill-text');
const tell = () => fetch('/pill?text=' + encodeURIComponent(pill.textContent));
new MutationObserver(tell).observe(pill, {childList: true, characterData: true, subtree: true});
tell();
</script>"""
STOPPED = "The engine stopped. Quit and open Tarsel Wallet again."
MISSING = ("The engine or the signer is missing from the app bundle. "
           "Install Tarsel Wallet again.")


class EngineTest(HarnessTestCase):
    def setUp(self):
        super().setUp()
        self.h.start_display()
        self.smoke = self.h.root / "smoke.txt"

    def start(self, scenario=None, **env):
        env.setdefault("TARSEL_WALLET_SMOKE_FILE", str(self.smoke))
        host, journal = self.h.start_with_engine(scenario=scenario, **env)
        self.addCleanup(self.assert_nothing_left, host)
        return host, journal

    def assert_nothing_left(self, host):
        # Runs after the test body: whatever the test did, the host's group must be empty
        # once the host has been ended.
        host.end()
        wait_for(lambda: not processes_in_group(host.pid), timeout=10, what="no stray processes")

    def page_loaded(self):
        return self.smoke.exists() and " page=/ " in self.smoke.read_text()

    def test_launch_arguments_environment_and_page(self):
        host, journal = self.start(TARSEL_TEST_MARK="inherited value")
        wait_for(self.page_loaded, what="the engine's page")
        bundle = self.h.bundle()
        self.assertEqual(journal.start()["argv"][1:], [
            "--ui", str(bundle / "Contents/Resources/ui"),
            "--signer", str(bundle / "Contents/MacOS/reveze-viziza"),
            "--exit-with-parent"])
        engine = self.h.engine_pid(host)
        environ = Path(f"/proc/{engine}/environ").read_bytes().split(b"\0")
        self.assertIn(b"TARSEL_TEST_MARK=inherited value", environ)
        pages = [r for r in journal.requests() if r["method"] == "GET" and r["path"].startswith("/?")]
        self.assertEqual([r["path"] for r in pages], ["/?host=mac"])
        self.assertEqual(pages[0]["headers"].get("User-Agent"), "VidudoVurade/0.0.1 (Macintosh)")
        self.assertRegex(self.smoke.read_text(),
                         r"^window 1120x780 visible=true on_screen=true key=true page=/ title=Tarsel Wallet\n$")

    def test_announcements_that_still_load_the_page(self):
        noise = ["engine {\"url\": \"http://127.0.0.1:1/\"}", "ENGINE [\"url\"]", "ENGINE{}",
                 {"hex": "45 4e 47 49 4e 45 20 ff"}, "HOSTILE", "plain words"]
        cases = {
            "late": {"delay_ms": 1500},
            "split in small pieces": {"split_bytes": 7, "split_pause_ms": 40},
            "crlf": {"crlf": True},
            "noise before": {"before": noise},
        }
        for name, scenario in cases.items():
            with self.subTest(name):
                if self.smoke.exists():
                    self.smoke.unlink()
                host, journal = self.start(scenario)
                wait_for(self.page_loaded, what=f"page for {name}")
                pages = [r["path"] for r in journal.requests() if r["path"].startswith("/?")]
                self.assertEqual(pages, ["/?host=mac"], name)
                wait_for(lambda: journal.requests("api/state"), what="first poll")
                host.end()

    def test_web_process_is_up_before_the_announcement_and_shows_the_page(self):
        remote = self.h.page_remote()
        write_test_page(self.h.bundle() / "Contents/Resources/ui", remote)
        host, journal = self.start({"delay_ms": 3000})

        def web_processes():
            return [pid for pid in children_of(host.pid) if process_name(pid).startswith("WebKitWebProces")]
        early = wait_for(web_processes, what="the web process while the engine starts")
        self.assertEqual(journal.requests(), [], "the engine had announced already")
        remote.wait_hello()
        self.assertEqual(web_processes(), early, "the page went to another web process")
        # Nothing was loaded before the page: there is no page to go back to.
        self.assertEqual(remote.eval("history.length"), 1)
        remote.eval("history.back(); true")
        time.sleep(1)
        self.assertEqual(remote.eval("location.pathname"), "/")
        self.assertTrue(self.page_loaded())

    def test_no_usable_engine_line_leaves_the_placeholder(self):
        cases = {
            "no engine line": {"engine_line": False},
            "a url with a space": {"url": "http://127.0.0.1:9/a b/"},
            "not a url": {"url": "127.0.0.1"},
        }
        for name, scenario in cases.items():
            with self.subTest(name):
                host, journal = self.start(scenario)
                wait_for(lambda: journal.start(), what="engine start")
                wait_for(lambda: self.h.find_windows(pid=host.pid), what="window")
                time.sleep(2)
                self.assertFalse(self.smoke.exists())
                self.assertEqual(journal.requests(), [])
                window = self.h.main_windows(host.pid)[0]
                self.assertTrue(0 < self.h.placeholder_extent(window) < 300, "Starting the engine")
                host.end()

    def test_repeated_engine_announcement_keeps_one_poll_timer(self):
        second = self.h.serve({"/": "<!doctype html><title>second</title>", "/api/state": '{"phase":"home"}'})
        host, journal = self.start({"after": ['ENGINE {"url":"%s"}' % second.url("/")]})
        wait_for(lambda: second.requests_for("/"), what="second page")
        self.assertEqual(len(journal.requests("api/state")), 1)
        # One poll at once, then one every 10 seconds: a timer left behind would double them.
        # The window losing the focus on the way reads the state once more.
        time.sleep(21)
        self.assertIn(len(second.requests_for("/api/state")), (3, 4))
        self.assertEqual(len(journal.requests("api/state")), 1)

    def test_host_announcement_before_the_engine_one_reaches_no_engine(self):
        scenario = {"token": "tok-real", "before": ['HOST {"token":"tok-early","biometric_file":"/nowhere"}']}
        host, journal = self.start(scenario)
        wait_for(self.page_loaded, what="page")
        reports = wait_for(lambda: journal.requests("api/biometric/status"), what="availability report")
        time.sleep(1)
        reports = journal.requests("api/biometric/status")
        self.assertEqual([r["headers"].get("R-Adever-Udor") for r in reports], ["tok-real"])

    def test_orderly_quit_for_each_quit_request(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                if self.smoke.exists():
                    self.smoke.unlink()
                host, _ = self.start()
                wait_for(self.page_loaded, what="page")
                engine = self.h.engine_pid(host)
                started = time.monotonic()
                host.signal(sig)
                self.assertEqual(host.wait(10), 0)
                # The engine stopped on end of input, well before the five-second fallback.
                self.assertLess(time.monotonic() - started, 4.0)
                wait_for(lambda: not alive(engine), timeout=5, what="engine gone")

    def test_quit_from_the_keyboard(self):
        host, _ = self.start()
        wait_for(self.page_loaded, what="page")
        window = self.h.find_windows(pid=host.pid)[0]
        self.h.key(window, "ctrl+q")
        self.assertEqual(host.wait(10), 0)

    def test_engine_that_ignores_end_of_input_is_terminated_after_five_seconds(self):
        # A page that reports its pill text: the quit sequence sets it to stopping.
        (self.h.bundle() / "Contents/Resources/ui/index.html").write_text(PILL_PAGE)
        host, journal = self.start({"ignore_eof": True})
        wait_for(self.page_loaded, what="page")
        wait_for(lambda: journal.requests("pill"), what="page script running")
        engine = self.h.engine_pid(host)
        started = time.monotonic()
        host.signal(signal.SIGTERM)
        host.wait(15)
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, 5.0)
        self.assertIn("/pill?text=stopping", [r["path"] for r in journal.requests("pill")])
        wait_for(lambda: not alive(engine), timeout=5, what="engine terminated")

    def test_engine_that_ignores_everything_dies_with_the_host_at_the_latest(self):
        host, _ = self.start({"ignore_eof": True, "ignore_term": True})
        wait_for(self.page_loaded, what="page")
        engine = self.h.engine_pid(host)
        host.signal(signal.SIGTERM)
        self.assertEqual(host.wait(15), 0)
        # The host ended without waiting further; the engine is the test's to end.
        self.assertTrue(alive(engine))
        os.kill(engine, signal.SIGKILL)

    def test_engine_ending_unasked_is_reported_and_quit_is_immediate(self):
        host, _ = self.start({"exit_after_ms": 2500, "exit_code": 3})
        wait_for(self.page_loaded, what="page")
        wait_for(lambda: STOPPED in host.stderr, what="stopped message")
        self.assertTrue(host.running())
        # The message stands in the window over the page, which is not reloaded.
        window = self.h.main_windows(host.pid)[0]
        wait_for(lambda: self.h.placeholder_extent(window) > 400, what="stopped message in the window")
        self.assertIn(" page=/ ", self.smoke.read_text())
        started = time.monotonic()
        host.signal(signal.SIGTERM)
        self.assertEqual(host.wait(10), 0)
        self.assertLess(time.monotonic() - started, 2.0)

    def test_missing_programs_show_the_alert_and_start_nothing(self):
        cases = {
            "no signer": lambda programs: (programs / "reveze-viziza").unlink(),
            "engine not executable": lambda programs: (programs / "derevo-zizuva-zuvara").chmod(0o644),
            "engine is a folder": lambda programs: ((programs / "derevo-zizuva-zuvara").unlink(),
                                                 (programs / "derevo-zizuva-zuvara").mkdir()),
        }
        for name, spoil in cases.items():
            with self.subTest(name):
                spoil(self.h.fresh_bundle() / "Contents/MacOS")
                host, journal = self.start()
                dialog = wait_for(lambda: self.h.dialogs(host.pid), what="alert")[0]
                self.assertEqual(self.h.x("xdotool", "getwindowname", dialog).strip(), "Tarsel Wallet")
                self.assertIn(MISSING, host.stderr)
                self.assertIsNone(journal.start())
                self.assertIsNone(self.h.engine_pid(host))
                if name == "engine is a folder":
                    # A quit request while the alert is up ends the program all the same.
                    host.signal(signal.SIGTERM)
                    self.assertEqual(host.wait(10), 0)
                    continue
                self.h.key(dialog, "Return")
                # After the alert the window comes up with the message, and the host keeps running.
                window = wait_for(lambda: self.h.main_windows(host.pid), what="window after alert")[0]
                wait_for(lambda: self.h.placeholder_extent(window) > 800, what="message in the window")
                self.assertTrue(host.running())
                host.signal(signal.SIGTERM)
                self.assertEqual(host.wait(10), 0)


class ReopenTest(HarnessTestCase):
    def setUp(self):
        super().setUp()
        self.h.start_display()
        self.h.start_session_bus()

    def test_close_hides_and_a_second_launch_brings_the_same_page_back(self):
        host, journal = self.h.start_with_engine()
        self.addCleanup(host.end)
        window = wait_for(lambda: self.h.find_windows(pid=host.pid), what="window")[0]
        wait_for(lambda: [r for r in journal.requests() if r["path"].startswith("/?")], what="page")
        self.h.key(window, "ctrl+w")
        wait_for(lambda: not self.h.find_windows(pid=host.pid), what="window hidden")
        self.assertTrue(host.running())

        # The second process hands over to the running one and ends by itself.
        second = self.h.run_host(timeout=20)
        self.assertEqual(second.proc.returncode, 0)
        wait_for(lambda: self.h.find_windows(pid=host.pid), what="window back")
        pages = [r for r in journal.requests() if r["path"].startswith("/?")]
        self.assertEqual(len(pages), 1, "the page was not reloaded")
        # Only one engine ever ran.
        self.assertEqual(len([e for e in journal.entries() if "argv" in e]), 1)


if __name__ == "__main__":
    unittest.main()
