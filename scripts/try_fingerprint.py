#!/usr/bin/python3
"""Try the fingerprint unlock without a fingerprint reader or a TPM.

    /usr/bin/python3 scripts/try_fingerprint.py "build/Tarsel Wallet/Contents/MacOS/tarsel-wallet"
    (or: make try-fingerprint)

Starts, each of its own and private to this run: a system bus with the test stand-in for
fprintd (one reader, a finger enrolled for you, every touch answered as a match after a
short pause), the polkit stand-in (your session counts as active) and the built unlock
service (tarsel-wallet-unlockd, started by the bus, with its state folder and a software TPM
(swtpm) of its own in the temporary folder). The bus denies by default, as a distribution's
system bus does, and takes the service's shipped policy files; its folder is closed to other
users. Beside it: a session bus, and, where there is no display, a virtual one (Xvfb). Then
it runs the host with the
stand-in engine, pointed at both. Type "no-match" or "match" and Enter to choose what the
next touches give. When the host quits (its Quit, Ctrl+Q, Ctrl+C here, or SIGTERM to this
script) everything it started is stopped and every folder it made is removed.

The wallet's home, settings and sealed password live in the temporary folder too: the
sealed password belongs to this run's TPM and would be useless after it.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "lib"))

from fprint_bus import UNLOCK_POLICY  # noqa: E402
from tarsel_harness import Harness, _end_group  # noqa: E402

FINGER = "right-index-finger"
RESULTS = {"match": "verify-match", "no-match": "verify-no-match"}
PAUSE_MS = int(os.environ.get("TARSEL_TRY_PAUSE_MS", "1500"))


def say(text: str) -> None:
    print(f"try-fingerprint: {text}", file=sys.stderr, flush=True)


def display_env() -> dict[str, str] | None:
    """What the host needs to reach the desktop's display, or None when there is none."""
    if os.environ.get("DISPLAY"):
        env = {"DISPLAY": os.environ["DISPLAY"]}
        # The private HOME has no .Xauthority: name the real one.
        xauthority = os.environ.get("XAUTHORITY") or str(Path.home() / ".Xauthority")
        if Path(xauthority).exists():
            env["XAUTHORITY"] = xauthority
        return env
    wayland = os.environ.get("WAYLAND_DISPLAY")
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if wayland and (os.path.isabs(wayland) or runtime):
        return {"GDK_BACKEND": "wayland", "WAYLAND_DISPLAY": wayland if os.path.isabs(wayland)
                else os.path.join(runtime, wayland)}
    return None


def control(bus, device: str) -> None:
    """Reads "match" / "no-match" lines from a terminal and sets the reader's answer."""
    for line in sys.stdin:
        word = line.strip().lower()
        if word in RESULTS:
            bus.set_default(device, f"{RESULTS[word]}@{PAUSE_MS}")
            say(f"every touch now gives: {word}")
        elif word:
            say("type match or no-match")


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = Path(argv[1]).resolve()
    if not binary.exists():
        say(f"no host at {binary}; build first (make build)")
        return 1
    first = os.environ.get("TARSEL_TRY_FINGER", "match")
    if first not in RESULTS:
        say("TARSEL_TRY_FINGER must be match or no-match")
        return 2

    # The unlock service built beside the host (build/src/unlockd); without it the
    # fingerprint unlock says it is not available.
    unlockd = binary.parents[3] / "src" / "unlockd" / "tarsel-wallet-unlockd"
    if "TARSEL_UNLOCKD" not in os.environ:
        if not unlockd.exists():
            say(f"no unlock service at {unlockd}; build first (make build)")
            return 1
        os.environ["TARSEL_UNLOCKD"] = str(unlockd)

    h = Harness()
    host: subprocess.Popen | None = None
    stop_requested = threading.Event()

    def on_signal(signum, frame):
        # The host quits in order (it stops the engine); everything else ends after it.
        stop_requested.set()
        if host is not None and host.poll() is None:
            os.kill(host.pid, signal.SIGTERM)

    try:
        # Helpers started from here on ignore the terminal's Ctrl+C: they are stopped after
        # the host, in order.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        extra = display_env()
        if extra is None:
            say("no display here: the window opens in a virtual display (Xvfb) that nobody sees")
            h.start_display()
            extra = {}
        h.start_session_bus()
        bus = h.fprint_bus(policy=UNLOCK_POLICY, private=True)
        device = bus.add_device("Demo fingerprint reader")
        bus.set_fingers(device, [FINGER])
        bus.set_default(device, f"{RESULTS[first]}@{PAUSE_MS}")

        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, on_signal)
        if stop_requested.is_set():
            return 0
        # The stand-in engine's own knobs pass through (tests journal what it hears).
        knobs = {k: v for k, v in os.environ.items() if k.startswith("TARSEL_STANDIN_")}
        env = h.env(DBUS_SYSTEM_BUS_ADDRESS=bus.address, **knobs, **extra)
        if "GDK_BACKEND" not in extra:
            env["GDK_BACKEND"] = "x11"
        host = subprocess.Popen([str(binary)], env=env, cwd=h.root, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        h.callback(_end_group, host)
        say(f"running (temporary folder {h.root}). In the window:")
        say("  1. unlock with the password tarsel-demo")
        say("  2. Settings, Fingerprint unlock: Turn on; the prompt passes by itself")
        say("  3. Lock, then Unlock with fingerprint")
        say("  4. Send some TSL to an address starting tsl1; the send waits for your finger")
        say(f"every touch gives: {first}. Type match or no-match and Enter to change it; "
            "quit the app or press Ctrl+C to end")
        if sys.stdin.isatty():
            threading.Thread(target=control, args=(bus, device), daemon=True).start()
        host.wait()
        return 0 if host.returncode == 0 or stop_requested.is_set() else host.returncode
    finally:
        if host is not None and host.poll() is None:
            host.send_signal(signal.SIGTERM)
            try:
                host.wait(10)
            except subprocess.TimeoutExpired:
                pass
        h.close()
        say("stopped; everything it started has ended and its folder is gone")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
