"""The program as a user gets it: `cmake --install` into a temporary root and the Debian
package, each checked with the desktop's own validators and then run from where it was
laid out (snapshot mode, under Xvfb)."""

import configparser
import contextlib
import io
import os
import re
import signal
import subprocess
import tarfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

from PIL import Image

from tarsel_harness import HarnessTestCase, wait_for

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TARSEL_BUNDLE", SOURCE / "build" / "Tarsel Wallet")).parent
APP_ID = "org.tarsel.Wallet"
BUNDLE = "lib/tarsel-wallet/Contents"

# The page tells its own server whether the bridge function exists: the web-process
# extension is then loaded from the installed PlugIns folder.
PAGE = """<!doctype html><title>installed</title>
<style>html,body{margin:0;height:100%;background:rgb(10,200,30)}</style>
<script>
const bridge = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.biometric);
fetch('/bridge?present=' + bridge);
</script>"""


UNLOCKD = "libexec/tarsel-wallet-unlockd"
UNLOCK_POLICY = "dbus-1/system.d/org.tarsel.WalletUnlock1.conf"
UNLOCK_ACTION = "polkit-1/actions/org.tarsel.wallet.unlock.policy"


def expected_files() -> set[str]:
    """Every file the install must lay out, relative to the prefix (the unlock service's bus
    policy and polkit action aside: their places depend on the prefix)."""
    files = {
        UNLOCKD,
        "share/dbus-1/system-services/org.tarsel.WalletUnlock1.service",
        "lib/systemd/system/tarsel-wallet-unlockd.service",
        f"{BUNDLE}/MacOS/tarsel-wallet",
        f"{BUNDLE}/MacOS/derevo-zizuva-zuvara",
        f"{BUNDLE}/MacOS/reveze-viziza",
        f"{BUNDLE}/PlugIns/libtarsel-page-bridge.so",
        f"share/applications/{APP_ID}.desktop",
        f"share/dbus-1/services/{APP_ID}.service",
        f"share/metainfo/{APP_ID}.metainfo.xml",
        "share/doc/tarsel-wallet/copyright",
        "share/doc/tarsel-wallet/changelog.gz",
        "share/man/man1/tarsel-wallet.1.gz",
        "share/man/man8/tarsel-wallet-unlockd.8.gz",
    }
    linguas = (SOURCE / "po" / "LINGUAS").read_text().split("\n")
    files |= {f"share/locale/{lang}/LC_MESSAGES/tarsel-wallet.mo" for lang in linguas if lang and lang[0] != "#"}
    ui = SOURCE / "standin" / "ui"
    files |= {f"{BUNDLE}/Resources/ui/{p.relative_to(ui)}" for p in ui.rglob("*") if p.is_file()}
    icons = SOURCE / "data" / "icons" / "hicolor"
    # The theme's index is the bundle's alone: the system's hicolor theme has its own.
    files |= {f"share/icons/hicolor/{p.relative_to(icons)}" for p in icons.rglob("*")
              if p.is_file() and p.name != "index.theme"}
    return files


def run(*cmd, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=600, **kw)


class InstalledLayoutChecks:
    """Checks shared by the DESTDIR install and the extracted package; `prefix` is set."""

    prefix: Path

    def check_every_file_in_place(self):
        missing = sorted(f for f in expected_files() if not (self.prefix / f).is_file())
        self.assertEqual(missing, [])
        self.assertFalse((self.prefix / "share/icons/hicolor/index.theme").exists())
        for program in ("tarsel-wallet", "derevo-zizuva-zuvara", "reveze-viziza"):
            self.assertTrue(os.access(self.prefix / BUNDLE / "MacOS" / program, os.X_OK), program)
        self.assertTrue(os.access(self.prefix / UNLOCKD, os.X_OK))
        link = self.prefix / "bin" / "tarsel-wallet"
        self.assertTrue(link.is_symlink())
        # Relative, so it holds wherever the tree is put (DESTDIR, dpkg -x).
        self.assertFalse(os.readlink(link).startswith("/"), os.readlink(link))
        self.assertEqual(link.resolve(), (self.prefix / BUNDLE / "MacOS" / "tarsel-wallet").resolve())

    def check_desktop_files(self, bin_path: str):
        desktop = self.prefix / "share/applications" / f"{APP_ID}.desktop"
        result = run("desktop-file-validate", desktop)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(desktop)
        section = entry["Desktop Entry"]
        self.assertEqual(section["DBusActivatable"], "true")
        self.assertEqual(section["StartupWMClass"], APP_ID)
        self.assertEqual(section["Icon"], APP_ID)
        self.assertEqual(section["Exec"].split()[0], "tarsel-wallet")
        self.assertTrue(section["Categories"] and section["Keywords"])
        # Translated from po/ (German here): the name, the summary and the search words.
        self.assertEqual((section["Name[de]"], section["Comment[de]"]),
                         ("Tarsel Wallet", "Coins mit dem eigenen Knoten aufbewahren und ausgeben"))
        self.assertIn("Knoten", section["Keywords[de]"].split(";"))

        # D-Bus activation starts the installed program as a GApplication service.
        service = configparser.ConfigParser(interpolation=None)
        service.optionxform = str
        service.read(self.prefix / "share/dbus-1/services" / f"{APP_ID}.service")
        self.assertEqual(service["D-BUS Service"]["Name"], APP_ID)
        self.assertEqual(service["D-BUS Service"]["Exec"], f"{bin_path} --gapplication-service")

        metainfo = self.prefix / "share/metainfo" / f"{APP_ID}.metainfo.xml"
        result = run("appstreamcli", "validate", "--no-net", metainfo)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        reported = [l for l in result.stdout.splitlines() if l[:2] in ("E:", "W:", "I:", "P:")]
        self.assertEqual(reported, [])
        root = ET.parse(metainfo).getroot()
        self.assertEqual(root.findtext("id"), APP_ID)
        self.assertEqual(root.findtext("launchable"), desktop.name)
        self.assertEqual(root.findtext("provides/binary"), "tarsel-wallet")
        self.assertEqual(root.findtext("provides/dbus"), APP_ID)
        self.assertIsNotNone(root.find("releases/release[@version]"))
        self.assertIsNotNone(root.find("content_rating[@type='oars-1.1']"))
        self.assertTrue(root.findtext("screenshots/screenshot/image", "").startswith("https://"))
        lang = "{http://www.w3.org/XML/1998/namespace}lang"
        german = {e.tag: e.text for e in root if e.get(lang) == "de"}
        self.assertEqual(german, {"name": "Tarsel Wallet", "developer_name": "Tarsel",
                                  "summary": "Coins mit dem eigenen Knoten aufbewahren und ausgeben"})
        self.assertEqual([e.tag for e in root.find("description").iter() if e.get(lang) == "de"],
                         ["p", "li", "li", "li"])

    def check_unlock_service_files(self, prefix: str, policy: Path, action: Path):
        """The system bus starts the installed unlock service (through systemd where it runs),
        and reads its policy from `policy`, one of the two folders it looks in; polkit reads
        its action from `action`, the one folder polkit looks in."""
        self.assertTrue(policy.is_file(), policy)
        self.assertTrue(action.is_file(), action)
        activation = configparser.ConfigParser(interpolation=None)
        activation.optionxform = str
        activation.read(self.prefix / "share/dbus-1/system-services/org.tarsel.WalletUnlock1.service")
        self.assertEqual(dict(activation["D-BUS Service"]),
                         {"Name": "org.tarsel.WalletUnlock1", "Exec": f"{prefix}/{UNLOCKD}", "User": "root",
                          "SystemdService": "tarsel-wallet-unlockd.service"})
        unit = (self.prefix / "lib/systemd/system/tarsel-wallet-unlockd.service").read_text()
        self.assertIn(f"\nExecStart={prefix}/{UNLOCKD}\n", unit)

    def check_runs_from_there(self):
        """Snapshot mode through bin/tarsel-wallet: the page drawn, the bridge loaded, the
        themed icon found in the installed hicolor theme."""
        self.h.start_display()
        server = self.h.serve({"/": PAGE})
        shot = self.h.root / "installed.png"
        smoke = self.h.root / "smoke"
        env = self.h.env(XDG_DATA_DIRS=f"{self.prefix / 'share'}:/usr/share", TARSEL_WALLET_SMOKE_FILE=str(smoke))
        from tarsel_harness import HostProcess
        host = HostProcess([str(self.prefix / "bin" / "tarsel-wallet"), "--snapshot", str(shot), "--url",
                            server.url("/")], env, self.h.root)
        self.h.callback(host.end)
        window = wait_for(lambda: self.h.main_windows(host.pid), what="window")[0]
        icon = self.h.x("xprop", "-id", window, "_NET_WM_ICON", check=False)
        self.assertIn("_NET_WM_ICON(CARDINAL)", icon)
        self.assertEqual(host.wait(60), 0, host.stderr)
        self.assertIn(f"wrote {shot}\n", host.stdout_lines)
        with Image.open(shot) as image:
            self.assertEqual(image.size, (1120, 780))
            self.assertEqual(image.convert("RGB").getpixel((560, 390)), (10, 200, 30))
        self.assertEqual([r.path for r in server.requests_for("/bridge")], ["/bridge?present=true"])
        self.assertRegex(smoke.read_text(), r"^window 1120x780 visible=true .* page=/ title=Tarsel Wallet\n$")


class DestdirInstallTest(InstalledLayoutChecks, HarnessTestCase):
    def setUp(self):
        super().setUp()
        self.destdir = self.h.root / "destdir"
        result = run("cmake", "--install", BUILD, "--prefix", "/usr", env=dict(os.environ, DESTDIR=str(self.destdir)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.prefix = self.destdir / "usr"

    def test_layout_validators_and_a_run_from_the_root(self):
        self.check_every_file_in_place()
        self.check_unlock_service_files("/usr", self.prefix / "share" / UNLOCK_POLICY,
                                        self.prefix / "share" / UNLOCK_ACTION)
        self.check_desktop_files("/usr/bin/tarsel-wallet")
        self.check_runs_from_there()

    def test_prefix_is_honoured(self):
        other = self.h.root / "other"
        result = run("cmake", "--install", BUILD, "--prefix", "/opt/tarsel", env=dict(os.environ, DESTDIR=str(other)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.prefix = other / "opt/tarsel"
        self.check_every_file_in_place()
        service = (self.prefix / "share/dbus-1/services" / f"{APP_ID}.service").read_text()
        self.assertIn("Exec=/opt/tarsel/bin/tarsel-wallet --gapplication-service\n", service)
        # The system bus reads no policy under /opt: that one file goes to /etc, in DESTDIR;
        # polkit reads actions from /usr/share alone: the action goes there.
        self.check_unlock_service_files("/opt/tarsel", other / "etc" / UNLOCK_POLICY,
                                        other / "usr/share" / UNLOCK_ACTION)
        self.assertEqual(sorted(p.name for p in other.iterdir()), ["etc", "opt", "usr"])
        self.assertEqual([p.name for p in (other / "etc").rglob("*") if p.is_file()], [Path(UNLOCK_POLICY).name])
        self.assertEqual([p.name for p in (other / "usr").rglob("*") if p.is_file()], [Path(UNLOCK_ACTION).name])


SESSION_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={sockets}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class DbusActivationTest(HarnessTestCase):
    """The launcher's way in: the desktop entry is D-Bus activatable, so `gio launch` asks
    the session bus, which starts the installed program as a GApplication service."""

    def gdbus(self, env, *args):
        return run("gdbus", "call", "--session", *args, env=env)

    def test_launching_the_entry_starts_the_installed_program(self):
        destdir = self.h.root / "destdir"
        result = run("cmake", "--install", BUILD, "--prefix", "/usr", env=dict(os.environ, DESTDIR=str(destdir)))
        self.assertEqual(result.returncode, 0, result.stderr)
        prefix = destdir / "usr"
        # The installed service file, with the program where DESTDIR put it.
        services = self.h.root / "services"
        services.mkdir()
        service = (prefix / "share/dbus-1/services" / f"{APP_ID}.service").read_text()
        (services / f"{APP_ID}.service").write_text(
            service.replace("/usr/bin/tarsel-wallet", str(prefix / "bin" / "tarsel-wallet")))
        (self.h.root / "sockets").mkdir()
        config = self.h.root / "session.conf"
        config.write_text(SESSION_BUS.format(sockets=self.h.root / "sockets", services=services))

        self.h.start_display()
        smoke = self.h.root / "smoke"
        # An activated service inherits the bus's environment.
        # The entry names the program as on PATH, where the install put it.
        daemon_env = self.h.env(TARSEL_WALLET_SMOKE_FILE=str(smoke))
        daemon_env["PATH"] = f"{prefix / 'bin'}:{daemon_env['PATH']}"
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                               env=daemon_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               start_new_session=True)
        address = bus.stdout.readline().decode().strip()
        bus.stdout.close()
        env = dict(daemon_env, DBUS_SESSION_BUS_ADDRESS=address)

        def owner_pid():
            out = self.gdbus(env, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                             "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", APP_ID)
            found = re.search(r"uint32 (\d+)", out.stdout)
            return int(found.group(1)) if out.returncode == 0 and found else None

        def end_all():
            pid = owner_pid()
            if pid:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGTERM)
            bus.terminate()
            bus.wait(10)
        self.h.callback(end_all)

        # As a launcher does: the entry found by its id in the data folders, then launched
        # (over D-Bus, since it is activatable); the call is flushed before the launcher ends.
        launch = ("import gi, time\n"
                  "from gi.repository import Gio, GLib\n"
                  f"info = Gio.DesktopAppInfo.new('{APP_ID}.desktop')\n"
                  "assert info is not None, 'no desktop entry'\n"
                  "info.launch([], None)\n"
                  "end = time.monotonic() + 2\n"
                  "while time.monotonic() < end: GLib.MainContext.default().iteration(False); time.sleep(0.01)\n")
        launcher = subprocess.run(["/usr/bin/python3", "-c", launch], env=dict(env, XDG_DATA_DIRS=str(prefix / "share")),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  timeout=60)
        self.assertEqual(launcher.returncode, 0, launcher.stderr)
        wait_for(lambda: smoke.exists() and " page=/ " in smoke.read_text(), what="the engine's page", timeout=60)
        self.assertRegex(smoke.read_text(), r"^window 1120x780 visible=true .* page=/ title=Tarsel Wallet\n$")
        pid = owner_pid()
        self.assertEqual(Path(f"/proc/{pid}/exe").resolve(), (prefix / BUNDLE / "MacOS" / "tarsel-wallet").resolve())
        self.assertIn(b"--gapplication-service", Path(f"/proc/{pid}/cmdline").read_bytes())

        # Quit as a desktop would, through the exported action; the program ends.
        result = self.gdbus(env, "--dest", APP_ID, "--object-path", "/org/tarsel/Wallet",
                            "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}")
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_for(lambda: not Path(f"/proc/{pid}").exists() or "zombie" in Path(f"/proc/{pid}/status").read_text(),
                 what="the program to end")


def ar_members(deb: Path):
    """(name, mtime, content) of each member of an ar archive, in order."""
    data = deb.read_bytes()
    assert data.startswith(b"!<arch>\n"), deb
    pos = 8
    while pos < len(data):
        header = data[pos:pos + 60]
        size = int(header[48:58])
        yield header[:16].decode().strip().rstrip("/"), int(header[16:28]), data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)


class DebianPackageTest(InstalledLayoutChecks, HarnessTestCase):
    def setUp(self):
        super().setUp()
        out = self.h.root / "package"
        result = run("cpack", "-G", "DEB", "-B", out, "--config", BUILD / "CPackConfig.cmake", cwd=BUILD)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        debs = sorted(out.glob("tarsel-wallet_*.deb"))
        self.assertEqual(len(debs), 1, result.stdout)
        self.deb = debs[0]
        self.root = self.h.root / "extracted"
        result = run("dpkg", "-x", self.deb, self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.prefix = self.root / "usr"

    def field(self, name: str) -> str:
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_package_lints_installs_its_files_and_runs_extracted(self):
        lintian = run("lintian", "--tag-display-limit", "0", self.deb)
        errors = [l for l in lintian.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [], lintian.stdout)
        self.assertIn(lintian.returncode, (0, 1), lintian.stderr)

        depends = self.field("Depends")
        for library in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0", "libssl3", "libtss2-esys", "tpm-udev"):
            self.assertIn(library, depends)
        recommends = self.field("Recommends")
        for package in ("fprintd", "polkitd", "libtss2-tcti-device0"):
            self.assertIn(package, recommends)

        self.check_every_file_in_place()
        self.check_unlock_service_files("/usr", self.prefix / "share" / UNLOCK_POLICY,
                                        self.prefix / "share" / UNLOCK_ACTION)
        self.check_desktop_files("/usr/bin/tarsel-wallet")
        self.check_same_bytes_from_every_build()
        self.check_runs_from_there()

    def check_same_bytes_from_every_build(self):
        """Nothing of the build's clock, user or umask in the package: every time is the last
        commit's, every owner root, every mode one of the fixed ones (`make reproduce` builds
        it twice elsewhere and compares)."""
        epoch = os.environ.get("SOURCE_DATE_EPOCH") or run("git", "-C", SOURCE, "log", "-1", "--format=%ct").stdout
        if not epoch.strip():
            return  # Not a git checkout: the times are the clock's, and cpack said so.
        epoch = int(epoch)
        members = list(ar_members(self.deb))
        self.assertEqual([m[0] for m in members], ["debian-binary", "control.tar.gz", "data.tar.gz"])
        for name, mtime, content in members:
            self.assertEqual(mtime, epoch, name)
            if not name.endswith(".tar.gz"):
                continue
            with tarfile.open(fileobj=io.BytesIO(content)) as tar:
                entries = tar.getmembers()
            for entry in entries:
                self.assertEqual((entry.mtime, entry.uid, entry.gid), (epoch, 0, 0), f"{name}: {entry.name}")
                if entry.isdir():
                    self.assertEqual(entry.mode, 0o755, f"{name}: {entry.name}")
                elif entry.isfile():
                    self.assertIn(entry.mode, (0o644, 0o755), f"{name}: {entry.name}")


if __name__ == "__main__":
    unittest.main()
