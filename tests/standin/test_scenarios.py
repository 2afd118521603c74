"""TARSEL_STANDIN_SCENARIO: the misbehaviour that tests of the host ask the engine for."""

import json
import signal
import time
import unittest

from standin_harness import PASSWORD, Engine, wait_until


def announced_lines(engine, count, timeout=10):
    return engine.lines(timeout, count)


class AnnouncementKnobsTest(unittest.TestCase):
    def test_late_announcement(self):
        engine = Engine(self, scenario={"delay_ms": 700}).start()
        started = time.monotonic()
        self.assertEqual(engine.output.wait_for(lambda d: False, 0.3), b"", "nothing before the delay")
        engine.announce()
        first_byte = engine.output.chunks[0][0]
        self.assertGreaterEqual(first_byte - started, 0.6)
        self.assertEqual(engine.request("GET", "api/state")[0], 200)

    def test_split_announcement_has_the_same_bytes(self):
        plain = Engine(self, scenario={"token": "t0", "biometric_file": "/f"}).start()
        expected = plain.output.wait_for(lambda d: d.count(b"\n") >= 2)
        split = Engine(self, scenario={"token": "t0", "biometric_file": "/f", "split_bytes": 9, "split_pause_ms": 40}).start()
        data = split.output.wait_for(lambda d: d.count(b"\n") >= 2)
        port = lambda d: json.loads(d.split(b"\n")[0][7:])["url"]
        self.assertEqual(data.replace(port(data).encode(), b"URL"), expected.replace(port(expected).encode(), b"URL"))
        self.assertGreater(len(split.output.chunks), 3, "the lines came in one piece")
        self.assertTrue(all(len(chunk) <= 9 for _, chunk in split.output.chunks))

    def test_crlf_line_ends(self):
        engine = Engine(self, scenario={"crlf": True}).start()
        lines = announced_lines(engine, 2)
        self.assertTrue(all(line.endswith(b"\r") for line in lines), lines)
        self.assertEqual(json.loads(lines[0][7:-1])["url"][:17], "http://127.0.0.1:")

    def test_lines_before_and_after(self):
        scenario = {
            "before": ["garbage", {"hex": "ff fe 45 4e"}, 'engine {"url": "http://127.0.0.1:1/"}', "ENGINE[]", ""],
            "after": ['HOST {"token": "second"}'],
        }
        engine = Engine(self, scenario=scenario).start()
        lines = announced_lines(engine, 8)
        self.assertEqual(lines[:5], [b"garbage", b"\xff\xfeEN", b'engine {"url": "http://127.0.0.1:1/"}',
                                     b"ENGINE[]", b""])
        self.assertTrue(lines[5].startswith(b"ENGINE {"))
        self.assertTrue(lines[6].startswith(b"HOST {"))
        self.assertEqual(lines[7], b'HOST {"token": "second"}')

    def test_leaving_out_a_line(self):
        for key, kept in (("engine_line", b"HOST "), ("host_line", b"ENGINE ")):
            with self.subTest(key=key):
                engine = Engine(self, scenario={key: False, "after": ["end"]}).start()
                lines = announced_lines(engine, 2)
                self.assertTrue(lines[0].startswith(kept), lines)
                self.assertEqual(lines[1], b"end")

    def test_chosen_url_token_and_file(self):
        scenario = {"url": "http://127.0.0.1:9/", "token": "fixed-token", "biometric_file": "/tmp/x.sealed"}
        engine = Engine(self, scenario=scenario, journal=True).start()
        lines = announced_lines(engine, 2)
        self.assertEqual(json.loads(lines[0][7:]), {"url": "http://127.0.0.1:9/"})
        self.assertEqual(json.loads(lines[1][5:]), {"token": "fixed-token", "biometric_file": "/tmp/x.sealed"})


class LifeKnobsTest(unittest.TestCase):
    def test_exits_unasked_with_the_chosen_status(self):
        engine = Engine(self, scenario={"exit_after_ms": 300, "exit_code": 3}).start().announce()
        self.assertEqual(engine.wait(5), 3)

    def test_ignoring_end_of_input(self):
        engine = Engine(self, scenario={"ignore_eof": True}).start().announce()
        engine.close_stdin()
        self.assertIsNone(engine.wait(1))
        self.assertEqual(engine.request("GET", "api/state")[0], 200)
        engine.process.send_signal(signal.SIGTERM)
        self.assertEqual(engine.wait(5), 0)

    def test_ignoring_end_of_input_and_sigterm(self):
        engine = Engine(self, scenario={"ignore_eof": True, "ignore_term": True}).start().announce()
        engine.close_stdin()
        engine.process.send_signal(signal.SIGTERM)
        self.assertIsNone(engine.wait(1))
        self.assertEqual(engine.request("GET", "api/state")[0], 200)
        engine.process.kill()
        self.assertEqual(engine.wait(5), -signal.SIGKILL)

    def test_bad_scenarios_stop_it_at_start(self):
        for text in ("not json", "[]", '{"delay": 5}', '{"delay_ms": -1}', '{"crlf": "yes"}',
                     '{"before": [5]}', '{"before": [{"hex": "f"}]}', '{"endpoints": {"/api/state": {}}}',
                     '{"endpoints": {"api/state": {"status": 42}}}', '{"endpoints": {"api/state": {"x": 1}}}',
                     '{"exit_code": 256}'):
            with self.subTest(scenario=text):
                engine = Engine(self, scenario=text).start()
                self.assertEqual(engine.wait(5), 2)
                self.assertIn("TARSEL_STANDIN_SCENARIO", engine.stderr())


class EndpointKnobsTest(unittest.TestCase):
    def test_chosen_answers(self):
        scenario = {"endpoints": {
            "api/state": {"status": 500, "body": '{"ok": true, "phase": "home"}'},
            "api/biometric/enrol/take": {"body": "not json", "content_type": "text/plain"},
            "api/lock": {"status": 204},
            "api/unlock": {"method": "GET", "status": 418},
        }}
        engine = Engine(self, scenario=scenario, journal=True).start().announce()
        status, body, _ = engine.request("GET", "api/state")
        self.assertEqual((status, body), (500, {"ok": True, "phase": "home"}))
        # A chosen answer is given whatever the token; the request is still journaled.
        status, body, headers = engine.request("POST", "api/biometric/enrol/take", {"token": "t"})
        self.assertEqual((status, body, headers["Content-Type"]), (200, b"not json", "text/plain"))
        self.assertEqual(engine.request("POST", "api/lock", {})[:2], (204, b""))
        # The method limit leaves the POST alone.
        self.assertEqual(engine.host("POST", "api/unlock", {"password": PASSWORD}), (200, {"ok": True}))
        self.assertEqual([e["path"] for e in engine.journal()[1:]],
                         ["/api/state", "/api/biometric/enrol/take", "/api/lock", "/api/unlock"])

    def test_delays(self):
        scenario = {"endpoints": {
            "api/biometric/report": {"delay_ms": 800},
            "api/state": {"delay_ms": 600, "status": 503, "body": "{}"},
        }}
        engine = Engine(self, scenario=scenario).start().announce()
        report = {"op": "unlock", "ok": False, "code": "cancelled", "message": "m"}
        started = time.monotonic()
        self.assertEqual(engine.host("POST", "api/biometric/report", report), (200, {"ok": True}))
        self.assertGreaterEqual(time.monotonic() - started, 0.75)
        # A delay alone still answers for real: the token is still checked.
        self.assertEqual(engine.request("POST", "api/biometric/report", report)[0], 403)
        started = time.monotonic()
        self.assertEqual(engine.request("GET", "api/state")[:2], (503, {}))
        self.assertGreaterEqual(time.monotonic() - started, 0.55)
        # Other endpoints are not held up.
        started = time.monotonic()
        self.assertEqual(engine.request("POST", "api/lock", {})[0], 200)
        self.assertLess(time.monotonic() - started, 0.5)

    def test_a_client_that_gives_up_on_a_delay(self):
        engine = Engine(self, scenario={"endpoints": {"api/state": {"delay_ms": 1500}}}).start().announce()
        with self.assertRaises(TimeoutError):
            engine.request("GET", "api/state", timeout=0.2)
        time.sleep(1.6)  # the timer fires for a message whose client is gone
        self.assertEqual(engine.request("POST", "api/lock", {})[0], 200)
        self.assertEqual(engine.stop(), 0)

    def test_stops_while_an_answer_is_held(self):
        engine = Engine(self, scenario={"endpoints": {"api/state": {"delay_ms": 60000}}}).start().announce()
        import threading
        worker = threading.Thread(target=lambda: self.assertRaises(Exception, engine.request, "GET", "api/state"))
        worker.start()
        wait_until(lambda: False, 0.3)
        self.assertEqual(engine.stop(), 0)
        worker.join(10)


if __name__ == "__main__":
    unittest.main()
