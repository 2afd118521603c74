"""What a program's windows say, read through the accessibility bus (AT-SPI) as a screen
reader reads it: `texts(env, pid)` gives, window by window, the title and the names of
every label and button the process shows.

The program must run with its accessibility bridge on (the harness turns it off: start it
with NO_AT_BRIDGE=None) and on the session bus in `env`, which the accessibility bus is
started from. The reading runs in a child of its own, so this process never joins a
test's private bus. Use /usr/bin/python3 (gir1.2-atspi-2.0).
"""

from __future__ import annotations

import json
import subprocess
import sys

ROLES = ("label", "push button", "toggle button", "menu item", "check menu item")


def texts(env: dict[str, str], pid: int, timeout: float = 20.0) -> list[tuple[str, list[str]]]:
    """[(window title, [texts of its labels and buttons, in tree order])] for the process."""
    out = subprocess.run([sys.executable, __file__, str(pid)], env=env, capture_output=True, text=True,
                         timeout=timeout, check=True)
    return [(title, found) for title, found in json.loads(out.stdout)]


def _read(pid: int) -> list[tuple[str, list[str]]]:
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    def walk(node, found, depth=0):
        if node is None or depth > 40:
            return
        try:
            role = node.get_role_name()
            name = node.get_name()
        except Exception:  # a node that went away while we read
            return
        if role in ROLES and name:
            found.append(name)
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), found, depth + 1)

    windows: list[tuple[str, list[str]]] = []
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            found: list[str] = []
            walk(window, found)
            windows.append((window.get_name() or "", found))
    return windows


if __name__ == "__main__":
    print(json.dumps(_read(int(sys.argv[1]))))
