"""A software TPM (swtpm) on two free loopback ports, its state in a private folder.

    with Swtpm() as tpm:
        env["TARSEL_TPM_TCTI"] = tpm.tcti
        ...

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


def _two_free_ports() -> int:
    """A port P such that P and P + 1 are both free on 127.0.0.1 right now."""
    for _ in range(50):
        with socket.socket() as first:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            if port >= 65535:
                continue
            with socket.socket() as second:
                try:
                    second.bind(("127.0.0.1", port + 1))
                except OSError:
                    continue
                return port
    raise RuntimeError("no two neighbouring free ports on 127.0.0.1")


def _accepts(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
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
        try:
            self.port = _two_free_ports()
            self.proc = subprocess.Popen(
                ["swtpm", "socket", "--tpm2",
                 "--server", f"type=tcp,port={self.port},bindaddr=127.0.0.1",
                 "--ctrl", f"type=tcp,port={self.port + 1},bindaddr=127.0.0.1",
                 "--tpmstate", f"dir={self.state}",
                 "--flags", "not-need-init,startup-clear"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=new_session)
            deadline = time.monotonic() + 10
            while not _accepts(self.port):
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
        return f"swtpm:host=127.0.0.1,port={self.port}"

    def close(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None
        shutil.rmtree(self.state, ignore_errors=True)

    def __enter__(self) -> "Swtpm":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
