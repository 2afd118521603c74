"""The fingerprint unlock: from the reader's match to the unlock request at the engine, with
the unlock service on swtpm.

The real host runs with the fprintd mock and the unlock service on a private system bus
(the service with a software TPM of its own) and a scripted engine whose page carries the
test remote. The page turns the unlock on once (enrol: a key in the TPM, a sealed file),
then asks for the unlock RUNS times, a matching finger each time. Each run is timed from
the daemon's VerifyStatus "verify-match" signal (net.reactivated.Fprint.Device, as a
dbus-monitor on that bus receives it; the service's own VerifyStatus to the host comes
later and is not counted) to the moment the engine takes the api/unlock request (its
journal); both are wall-clock times on this machine. In between, the service runs the key
agreement with the key it loaded while the finger was awaited, lets the reader go and
says the verification ended; the host takes the shared secret from its socket, derives
the box key, decrypts the sealed file and sends the request.

There is no outside program to set beside this; the reference shown is the first unlock
of the run, the one that pays for whatever is loaded on first use.
Target: at most 10 ms (median).

Environment: TARSEL_BUNDLE, TARSEL_BENCH_RUNS (default 7).
"""

import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from benchlib import Report, Series, runs
from bridge_page import write_test_page
from tarsel_harness import Harness, wait_for

TARGET_SECONDS = 0.010
FINGER = "right-index-finger"
ENGINE_ROUTES = {path: {"status": 200, "content_type": "application/json", "body": {}}
                 for path in ("/api/unlock", "/api/biometric/enrolled", "/api/biometric/report",
                              "/api/biometric/status", "/api/state")}


class MatchTimes:
    """Wall-clock times at which the daemon's VerifyStatus signals went over the fprint bus."""

    def __init__(self, h: Harness, address: str):
        self.proc = subprocess.Popen(["dbus-monitor", "--address", address, "--profile",
                                      "type='signal',interface='net.reactivated.Fprint.Device',member='VerifyStatus'"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     start_new_session=True)
        h.callback(self.proc.kill)
        self.times: list[float] = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        # --profile: type time serial sender destination path interface member
        for line in self.proc.stdout:
            fields = line.rstrip("\n").split("\t")
            if (len(fields) >= 8 and fields[0] == "sig" and fields[6] == "net.reactivated.Fprint.Device"
                    and fields[7] == "VerifyStatus"):
                self.times.append(float(fields[1]))


def main() -> int:
    count = runs(7)
    report = Report("fingerprint unlock, match to unlock request, service on swtpm")
    all_runs = Series("unlocks", "ms")
    first = Series("first  ", "ms")
    with Harness() as h:
        h.start_display()
        bus = h.fprint_bus()
        device = bus.add_device()
        bus.set_fingers(device, [FINGER])
        if bus.tpm is None:
            raise SystemExit("swtpm is not installed (scripts/install-deps.sh installs it)")
        remote = h.page_remote()
        matches = MatchTimes(h, bus.address)
        with tempfile.TemporaryDirectory() as folder:
            write_test_page(Path(folder), remote)
            page = (Path(folder) / "index.html").read_text()
        engine = h.fake_engine(routes=dict(ENGINE_ROUTES, **{"/": {"status": 200, "content_type": "text/html",
                                                                    "raw": page}}))
        host = h.start_host(**engine.env(), DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        remote.wait_hello()

        def touch(request_id: int, op: str) -> dict:
            signals_before = len(matches.times)
            remote.post({"id": request_id, "op": op})
            wait_for(lambda: h.dialogs(host.pid), what="the fingerprint prompt")
            bus.wait_for(lambda: bus.state(device)["verifying"], what="the reader to verify")
            bus.script(device, ["verify-match"])
            reply = remote.wait_reply(request_id, timeout=60)
            if reply.get("ok") is not True:
                raise SystemExit(f"{op} failed: {reply}")
            wait_for(lambda: len(matches.times) > signals_before, what="the match on the bus")
            # the prompt goes before the next one is asked for
            wait_for(lambda: not h.dialogs(host.pid), what="the prompt to close")
            return {"match": matches.times[signals_before]}

        touch(1, "enrol")
        for i in range(count):
            unlocks_before = len(engine.requests("/api/unlock"))
            match = touch(100 + i, "unlock")["match"]
            unlocks = engine.requests("/api/unlock")
            if len(unlocks) != unlocks_before + 1:
                raise SystemExit(f"the engine got {len(unlocks) - unlocks_before} unlock requests, not one")
            took = (unlocks[-1]["time"] - match) * 1000.0
            all_runs.add(took)
            if i == 0:
                first.add(took)
            time.sleep(0.2)

    report.limit("from verify-match to the unlock request at the engine", all_runs, TARGET_SECONDS * 1000.0,
                 reference=first, digits=1)
    report.note("each: " + ", ".join(f"{v:.1f}" for v in all_runs.samples) + " ms")
    return report.status()


if __name__ == "__main__":
    sys.exit(main())
