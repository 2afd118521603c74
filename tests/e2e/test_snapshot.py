"""Snapshot mode: the real binary renders a page into a PNG and ends by itself."""

import threading
import time
import unittest

from PIL import Image

from tarsel_harness import HarnessTestCase, Reply

PAGE = """<!doctype html><html><head><title>T</title>
<style>html,body{margin:0;height:100%;background:rgb(10,200,30)}
#corner{position:fixed;right:0;bottom:0;width:100px;height:50px;background:rgb(200,20,220)}</style>
</head><body><div id="corner"></div></body></html>"""


# The page paints the wall clock (milliseconds, modulo 2**24) into its background every few
# milliseconds, so the picture tells the time at which it was taken; the corner box shows
# the page's script ran.
CLOCK_PAGE = """<!doctype html><html><head><title>clock</title>
<style>html,body{margin:0;height:100%}
#corner{position:fixed;right:0;bottom:0;width:100px;height:50px}</style>
</head><body><div id="corner"></div><script>
const paint = () => {
  const t = Date.now() % 16777216;
  document.body.style.background = `rgb(${t >> 16}, ${(t >> 8) & 255}, ${t & 255})`;
};
paint();
document.getElementById('corner').style.background = 'rgb(200, 20, 220)';
setInterval(paint, 5);
</script></body></html>"""


def clock_time(pixel: tuple[int, int, int], near: float) -> float:
    """The wall-clock time (seconds) that CLOCK_PAGE painted as `pixel`, the one nearest `near`."""
    painted = (pixel[0] << 16) | (pixel[1] << 8) | pixel[2]
    near_ms = int(near * 1000)
    base = near_ms - near_ms % (1 << 24)
    candidates = [base - (1 << 24) + painted, base + painted, base + (1 << 24) + painted]
    return min(candidates, key=lambda ms: abs(ms - near_ms)) / 1000


class SnapshotTest(HarnessTestCase):
    def setUp(self):
        super().setUp()
        self.h.start_display()
        self.server = self.h.serve({"/": PAGE, "/ua": Reply(body="<title>ua</title>")})

    def snapshot(self, *extra_args, path=None, url=None, **env):
        target = path or str(self.h.root / "shot.png")
        args = ["--snapshot", target, "--url", url or self.server.url("/"), *extra_args]
        return self.h.run_host(*args, timeout=60, **env), target

    def test_writes_the_page_at_the_requested_size(self):
        host, path = self.snapshot("--size", "1600x1000")
        self.assertEqual(host.proc.returncode, 0, host.stderr)
        self.assertIn(f"wrote {path}\n", host.stdout_lines)
        with Image.open(path) as image:
            self.assertEqual(image.size, (1600, 1000))
            rgb = image.convert("RGB")
            self.assertEqual(rgb.getpixel((10, 10)), (10, 200, 30))
            self.assertEqual(rgb.getpixel((800, 500)), (10, 200, 30))
            # the page's own bottom-right box, so the picture is the whole view
            self.assertEqual(rgb.getpixel((1599 - 20, 999 - 20)), (200, 20, 220))
            self.assertEqual(rgb.getpixel((1599 - 120, 999 - 20)), (10, 200, 30))

    def test_unusable_sizes_fall_back_to_the_default_window(self):
        for size in ("0x0", "-5x-7", "infxnan"):
            with self.subTest(size=size):
                host, path = self.snapshot("--size", size, path=str(self.h.root / "s.png"))
                self.assertIn(f"wrote {path}\n", host.stdout_lines, host.stderr)
                with Image.open(path) as image:
                    self.assertEqual(image.size, (1120, 780))

    def test_probe_lines(self):
        cases = [("document.title", "probe: T \n"), ("void 0", "probe: nil \n"), ("1+1", "probe: 2 \n")]
        for script, line in cases:
            with self.subTest(script=script):
                host, _ = self.snapshot(TARSEL_PROBE=script)
                self.assertIn(line, host.stdout_lines)

    def test_probe_error_is_reported_and_the_snapshot_still_taken(self):
        host, path = self.snapshot(TARSEL_PROBE="throw new Error('boom')")
        probe = [l for l in host.stdout_lines if l.startswith("probe: ")]
        self.assertEqual(len(probe), 1)
        self.assertTrue(probe[0].startswith("probe: nil "), probe)
        self.assertIn("boom", probe[0])
        self.assertIn(f"wrote {path}\n", host.stdout_lines)

    def test_missing_folder_is_reported_and_the_process_still_ends(self):
        path = str(self.h.root / "no" / "such" / "dir" / "x.png")
        host, _ = self.snapshot(path=path)
        self.assertEqual(host.proc.returncode, 0)
        self.assertEqual([l for l in host.stdout_lines if "write" in l],
                         [f"could not write {path}: No such file or directory\n"])

    def test_user_agent_as_the_server_sees_it(self):
        host, _ = self.snapshot(url=self.server.url("/ua"), TARSEL_PROBE="navigator.userAgent")
        agents = {r.headers.get("User-Agent") for r in self.server.requests_for("/ua")}
        self.assertEqual(agents, {"VidudoVurade/0.0.1 (Macintosh)"})
        self.assertIn("probe: VidudoVurade/0.0.1 (Macintosh) \n", host.stdout_lines)

    def test_host_line_configures_the_fingerprint_side(self):
        # A configure sends the availability report to the engine URL (the page URL less
        # every "?host=mac"), with the line's token; without a usable object nothing is sent.
        self.server.set("/api/biometric/status", Reply(body='{"ok":true}', content_type="application/json"))
        cases = [('{"token":"tok","biometric_file":"/tmp/none"}', ["tok"]),
                 ('{"token":7}', [""]),
                 ('["tok"]', []),
                 ("not json", []),
                 (None, [])]
        for line, tokens in cases:
            with self.subTest(line=line):
                self.server.requests.clear()
                self.snapshot(url=self.server.url("/?host=mac"), TARSEL_HOST_LINE=line)
                reports = self.server.requests_for("/api/biometric/status")
                self.assertEqual([r.headers.get("R-Adever-Udor") for r in reports], tokens)
                for report in reports:
                    self.assertEqual(report.path, "/api/biometric/status")
                # The page itself is loaded unchanged, query included.
                self.assertEqual([r.path for r in self.server.requests_for("/")], ["/?host=mac"])

    def test_the_picture_is_taken_three_and_a_half_seconds_after_the_window_appears(self):
        # The window is shown just before the page is asked for, and the capture is due 3.5 s
        # after that. The page's clock in the picture against the X server's map event
        # bounds it from both sides: 3.0 s or 5.0 s would fall outside.
        self.server.set("/clock", CLOCK_PAGE)
        mapped = self.h.watch_first_map()
        host, path = self.snapshot(url=self.server.url("/clock"))
        self.assertIn(f"wrote {path}\n", host.stdout_lines, host.stderr)
        with Image.open(path) as image:
            rgb = image.convert("RGB")
            self.assertEqual(rgb.getpixel((image.size[0] - 20, image.size[1] - 20)), (200, 20, 220),
                             "the page's script had not run")
            taken = clock_time(rgb.getpixel((10, 10)), time.time())
        delay = taken - mapped.wait(0)
        self.assertGreater(delay, 3.25)
        self.assertLess(delay, 4.5)

    def test_delay_rules(self):
        # Each run reports when "wrote" arrived; timers never fire early, so lower bounds
        # are firm, and the unparsable values behave like no delay at all.
        delays = {"unset": None, "2": "2", "0.25": "0.25", "2s": "2s", " 2": " 2", "empty": ""}
        times = {}

        def one(name, value):
            path = str(self.h.root / f"d-{len(name)}-{abs(hash(name))}.png")
            env = {"TARSEL_SNAPSHOT_DELAY": value}
            host = self.h.start_host("--snapshot", path, "--url", self.server.url("/"), **env)
            host.wait(60)
            wrote = [t for line, t in zip(host.stdout_lines, host.stdout_times) if line.startswith("wrote ")]
            times[name] = wrote[0] if wrote else None

        self.h.bundle()  # copy once, before the runs start side by side
        threads = [threading.Thread(target=one, args=item) for item in delays.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(all(times.values()), times)
        self.assertGreaterEqual(times["unset"], 3.5)
        self.assertGreaterEqual(times["0.25"], 3.75)
        self.assertGreaterEqual(times["2"], 5.5)
        self.assertLess(times["0.25"], times["2"])
        for name in ("2s", " 2", "empty"):
            self.assertLess(times[name], times["unset"] + 1.5, (name, times))
            self.assertLess(times[name], times["2"], (name, times))


if __name__ == "__main__":
    unittest.main()
