"""A software TPM (swtpm) of the test's own: its state and its two Unix sockets (commands and
control) in a private folder, so tests that run side by side never share or mix up TPMs.

    with Swtpm() as tpm:
        args.append(f"--tcti={tpm.tcti}")
        ...
        tpm.clear()        # new seeds at the same sockets: as after TPM2_Clear

The process ends and the folder is removed when the block ends (or on close()).
"""

from __future__ import annotations

import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path


def _accepts(path: Path) -> bool:
    try:
        with socket.socket(socket.AF_UNIX) as probe:
            probe.settimeout(0.5)
            probe.connect(str(path))
            return True
    except OSError:
        return False


class Swtpm:
    def __init__(self, new_session: bool = True):
        if shutil.which("swtpm") is None:
            raise FileNotFoundError("swtpm is not installed (scripts/install-deps.sh installs it)")
        # swtpm wants an absolute state folder, or it fails in confusing ways.
        self.state = Path(tempfile.mkdtemp(prefix="tarsel-swtpm-")).resolve()
        self.proc: subprocess.Popen | None = None
        self._new_session = new_session
        self.socket = self.state / "tpm"
        self._start()

    def _start(self) -> None:
        new_session = self._new_session
        try:
            self.proc = subprocess.Popen(
                ["swtpm", "socket", "--tpm2",
                 "--server", f"type=unixio,path={self.socket}",
                 "--ctrl", f"type=unixio,path={self.socket}.ctrl",
                 "--tpmstate", f"dir={self.state}",
                 "--flags", "not-need-init,startup-clear"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=new_session)
            deadline = time.monotonic() + 10
            while not (_accepts(self.socket) and _accepts(Path(f"{self.socket}.ctrl"))):
                if self.proc.poll() is not None:
                    raise RuntimeError(f"swtpm ended at start with status {self.proc.returncode}")
                if time.monotonic() > deadline:
                    raise RuntimeError("swtpm did not listen within 10 s")
                time.sleep(0.02)
        except BaseException:
            self.close()
            raise

    @property
    def tcti(self) -> str:
        # The TCTI finds the control socket at the path + ".ctrl".
        return f"swtpm:path={self.socket}"

    def clear(self) -> None:
        """Starts this TPM again with no state: new seeds, so that no key made before loads
        (what TPM2_Clear does to the storage hierarchy), at the same sockets."""
        self._stop()
        for entry in self.state.iterdir():
            if entry.is_file() and entry.name.startswith("tpm2-"):
                entry.unlink()
        self._start()

    def close(self) -> None:
        self._stop()
        shutil.rmtree(self.state, ignore_errors=True)

    def _stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None

    def __enter__(self) -> "Swtpm":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
