"""Window chrome in the real window: clipboard commands, the drag strip, minimise."""

import time
import unittest
import urllib.parse

from tarsel_harness import HarnessTestCase, wait_for

# The page reports what it sees through requests to its own server.
PAGE = """<!doctype html><title>chrome</title>
<style>body{margin:0;background:#222} input{position:fixed;width:200px;height:30px}</style>
<input id="a" value="hello from a" style="left:100px;top:300px">
<input id="b" value="" style="left:100px;top:400px">
<script>
const tell = (path) => fetch(path);
document.addEventListener('mousedown', (e) => tell(`/down?x=${e.clientX}&y=${e.clientY}`));
document.getElementById('b').addEventListener('input', (e) => tell('/pasted?value=' + encodeURIComponent(e.target.value)));
window.addEventListener('load', () => { document.getElementById('a').focus(); tell('/ready'); });
</script>"""


class WindowChromeTest(HarnessTestCase):
    def setUp(self):
        super().setUp()
        self.h.start_display(window_manager=True)
        self.server = self.h.serve({"/": PAGE})
        self.host = self.h.start_host("--snapshot", str(self.h.root / "s.png"), "--url", self.server.url("/"),
                                      TARSEL_SNAPSHOT_DELAY="120")
        self.window = wait_for(lambda: self.h.main_windows(self.host.pid), what="window")[0]
        wait_for(lambda: self.server.requests_for("/ready"), what="page")
        time.sleep(0.5)

    def queries(self, path):
        return [urllib.parse.parse_qs(urllib.parse.urlsplit(r.path).query) for r in self.server.requests_for(path)]

    def test_select_all_copy_and_paste_reach_the_page(self):
        self.h.key(self.window, "ctrl+a", "ctrl+c")
        self.h.click(self.window, 200, 415)
        self.h.key(self.window, "ctrl+v")
        pasted = wait_for(lambda: self.queries("/pasted"), what="paste")
        self.assertEqual(pasted[-1]["value"], ["hello from a"])

    def test_the_drag_strip_keeps_presses_from_the_page(self):
        cases = [
            ((100, 30), False),    # inside the strip: the window's, not the page's
            ((1120 - 150, 30), True),  # the 300-point gap at the top right
            ((100, 200), True),    # below the strip
        ]
        for (x, y), reaches in cases:
            with self.subTest(x=x, y=y):
                before = len(self.queries("/down"))
                self.h.click(self.window, x, y)
                # A press that reaches the page is reported; wait for it, or long enough.
                if reaches:
                    wait_for(lambda: len(self.queries("/down")) > before, what="press in the page")
                    self.assertEqual(self.queries("/down")[-1], {"x": [str(x)], "y": [str(y)]})
                else:
                    time.sleep(1.0)
                    self.assertEqual(len(self.queries("/down")), before)

    def test_dragging_the_strip_moves_the_window(self):
        def position():
            shell = self.h.x("xdotool", "getwindowgeometry", "--shell", self.window)
            geometry = dict(line.split("=", 1) for line in shell.split())
            return int(geometry["X"]), int(geometry["Y"])

        start = position()
        self.h.x("xdotool", "mousemove", "--sync", "--window", self.window, "100", "30")
        self.h.x("xdotool", "mousedown", "1")
        for _ in range(10):
            self.h.x("xdotool", "mousemove_relative", "--sync", "--", "-8", "-6")
        self.h.x("xdotool", "mouseup", "1")
        wait_for(lambda: position() != start, what="the window to move")
        self.assertEqual(self.queries("/down"), [])

    def test_minimise_from_the_keyboard(self):
        self.h.key(self.window, "ctrl+m")
        wait_for(lambda: "Iconic" in self.h.x("xprop", "-id", self.window, "WM_STATE", check=False),
                 what="iconified window")
        self.assertTrue(self.host.running())


if __name__ == "__main__":
    unittest.main()
