#!/usr/bin/python3
"""Makes docs/window.png with the host's own snapshot mode and the stand-in engine.

Starts the bundle's engine, unlocks its demo wallet so the picture shows the home view,
renders the engine's page at the window's size, and stops the engine again.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

root = Path(__file__).resolve().parents[1]
bundle = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "build" / "Tarsel Wallet"
target = Path(sys.argv[2]) if len(sys.argv) > 2 else root / "docs" / "window.png"
programs = bundle / "Contents" / "MacOS"

with tempfile.TemporaryDirectory(prefix="tarsel-docs-") as home:
    env = dict(os.environ, HOME=home, XDG_STATE_HOME=f"{home}/state", DBUS_SESSION_BUS_ADDRESS="disabled:",
               NO_AT_BRIDGE="1", GDK_BACKEND="x11")
    engine = subprocess.Popen([str(programs / "derevo-zizuva-zuvara"), "--ui", str(bundle / "Contents/Resources/ui"),
                               "--signer", str(programs / "reveze-viziza")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        line = engine.stdout.readline().decode()
        base = json.loads(line.split(" ", 1)[1])["url"]
        unlock = urllib.request.Request(base + "api/page/unlock", data=b'{"password":"tarsel-demo"}',
                                        headers={"Content-Type": "application/json"}, method="POST")
        urllib.request.urlopen(unlock, timeout=5).read()
        time.sleep(7)  # let the demo node make some progress
        target.parent.mkdir(parents=True, exist_ok=True)
        shot = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", str(programs / "tarsel-wallet"),
                               "--snapshot", str(target), "--url", base + "?host=mac", "--size", "1120x780"],
                              env=env, capture_output=True, text=True, timeout=60)
        sys.stdout.write(shot.stdout)
        sys.stderr.write(shot.stderr)
    finally:
        engine.stdin.close()
        engine.wait(10)
