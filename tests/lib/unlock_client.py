"""A caller of the unlock service, run as a process of its own (so a test can run it as
another uid with setpriv, or make it leave the bus). Prints one JSON object a line:

    {"id": N}                         Verify was accepted
    {"status": result, "done": bool}  a VerifyStatus addressed to this caller
    {"ended": error, "message": text} VerifyEnded ("" on a match)
    {"refused": error, "message": t}  Verify itself was refused
    {"secret": hex}                   what came through the pipe (also "" when nothing)

    unlock_client.py [--tries N] [--cancel-after-id] [--fd pipe|regular|read-end|socket|no-reader|full]
    unlock_client.py --loop SECONDS [--tries N]
    unlock_client.py --flood SECONDS [--flood-fds N]

--fd no-reader hands over a pipe whose read end this caller closes at once; --fd full a
pipe it filled before the call and never reads (a blocking write end, as handed over).

--loop: verification after verification for SECONDS, each started as soon as the last one
ended or was refused, with no finger ever; prints {"refused": ...} and {"ended": ...} as
they come, then {"looped": started}.

--flood: well-formed Verify calls sent for SECONDS as fast as the bus takes them, none
waited for, each carrying N descriptors (its handle names the first; 0: none at all);
prints {"flooded": sent}.

A test that wants the caller to leave kills it after the id. The bus is
DBUS_SYSTEM_BUS_ADDRESS.
"""

import argparse
import contextlib
import json
import os
import socket
import sys
import tempfile

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = IFACE = "org.tarsel.WalletUnlock1"
PATH = "/org/tarsel/WalletUnlock1"


def say(**fields):
    print(json.dumps(fields), flush=True)


def verify_call(fd: int, tries: int) -> tuple[str, list]:
    """Verify's signature and arguments: the one place that knows them."""
    return "hu", [dbus.types.UnixFd(fd), dbus.UInt32(tries)]


def flood(address: str, seconds: float, fds: int) -> int:
    """Sends well-formed Verify calls without waiting for any answer, each carrying `fds`
    descriptors (its own handle names the first); returns how many were sent. GDBus, not
    dbus-python: that one cannot send more descriptors than the arguments name."""
    import resource
    import time
    from gi.repository import Gio
    # Messages waiting in this process's own queue hold their duplicates of the descriptor.
    _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    read_end, write_end = os.pipe()
    signature, args = verify_call(write_end, 10)
    types = list(dbus.Signature(signature))
    values = tuple(0 if t == "h" else bytes(a) if t == "ay" else int(a) for t, a in zip(types, args))
    body = GLib.Variant("(" + signature + ")", values)
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        message = Gio.DBusMessage.new_method_call(NAME, PATH, IFACE, "Verify")
        message.set_body(body)
        if fds:
            descriptors = Gio.UnixFDList.new()
            for _ in range(fds):
                descriptors.append(write_end)
            message.set_unix_fd_list(descriptors)
        conn.send_message(message, Gio.DBusSendMessageFlags.NONE)
        sent += 1
        if sent % 32 == 0:
            # Only written, never waited for: the bus takes them as fast as it can.
            conn.flush_sync(None)
    conn.flush_sync(None)
    os.close(read_end)
    os.close(write_end)
    return sent


def verify_loop(bus, service, seconds: float, tries: int) -> int:
    """Verification after verification, none ever touched, until the time is up."""
    import time
    loop = GLib.MainLoop()
    end = time.monotonic() + seconds
    state = {"id": None, "started": 0}

    def start():
        if time.monotonic() >= end:
            loop.quit()
            return False
        read_end, write_end = os.pipe()
        try:
            state["id"] = int(service.Verify(*verify_call(write_end, tries)[1], timeout=30))
            state["started"] += 1
        except dbus.exceptions.DBusException as e:
            say(refused=e.get_dbus_name())
            # Refused (busy, cooling down): ask again at once, as a flood would.
            GLib.timeout_add(50, start)
        finally:
            os.close(read_end)
            os.close(write_end)
        return False

    def ended(ident, error, message):
        if ident == state["id"]:
            say(ended=str(error))
            GLib.idle_add(start)

    bus.add_signal_receiver(ended, "VerifyEnded", IFACE, None, PATH)
    GLib.idle_add(start)
    GLib.timeout_add(int(seconds * 1000) + 100, loop.quit)
    loop.run()
    say(looped=state["started"])
    return 0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--cancel-after-id", action="store_true")
    parser.add_argument("--fd", default="pipe", choices=["pipe", "regular", "read-end", "socket", "no-reader", "full"])
    parser.add_argument("--loop", type=float, default=0)
    parser.add_argument("--flood", type=float, default=0)
    parser.add_argument("--flood-fds", type=int, default=16)
    args = parser.parse_args()

    loop = GLib.MainLoop()
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"], mainloop=DBusGMainLoop())
    if args.flood:
        say(flooded=flood(os.environ["DBUS_SYSTEM_BUS_ADDRESS"], args.flood, args.flood_fds))
        return 0
    service = dbus.Interface(bus.get_object(NAME, PATH), IFACE)
    if args.loop:
        return verify_loop(bus, service, args.loop, args.tries)
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    handed = write_end
    keep = None
    if args.fd == "regular":
        keep = tempfile.TemporaryFile()
        handed = keep.fileno()
    elif args.fd == "read-end":
        handed = read_end
    elif args.fd == "socket":
        keep = socket.socketpair()
        handed = keep[0].fileno()
    elif args.fd == "full":
        os.set_blocking(write_end, False)
        with contextlib.suppress(BlockingIOError):
            while True:
                os.write(write_end, b"x" * 4096)
        os.set_blocking(write_end, True)
    state = {"id": None}

    def status(ident, result, done):
        if ident == state["id"]:
            say(status=str(result), done=bool(done))

    def ended(ident, error, message):
        if ident != state["id"]:
            return
        say(ended=str(error), message=str(message))
        try:
            data = os.read(read_end, 4096) if args.fd != "full" else b""
        except (BlockingIOError, OSError):
            data = b""
        say(secret=data.hex())
        loop.quit()

    bus.add_signal_receiver(status, "VerifyStatus", IFACE, None, PATH)
    bus.add_signal_receiver(ended, "VerifyEnded", IFACE, None, PATH)
    try:
        ident = service.Verify(*verify_call(handed, args.tries)[1], timeout=30)
    except dbus.exceptions.DBusException as e:
        say(refused=e.get_dbus_name(), message=e.get_dbus_message())
        return 0
    os.close(write_end)
    if args.fd == "no-reader":
        os.close(read_end)
    state["id"] = int(ident)
    say(id=int(ident))
    if args.cancel_after_id:
        service.Cancel(dbus.UInt64(ident))
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
