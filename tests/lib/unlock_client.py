"""A caller of the unlock service, run as a process of its own (so a test can run it as
another uid with setpriv, or make it leave the bus). Prints one JSON object a line:

    {"id": N}                         Verify was accepted
    {"status": result, "done": bool}  a VerifyStatus addressed to this caller
    {"ended": error, "message": text} VerifyEnded ("" on a match)
    {"refused": error, "message": t}  Verify itself was refused
    {"secret": hex}                   what came through the pipe (also "" when nothing)

    unlock_client.py [--tries N] [--cancel-after-id] [--fd pipe|regular|read-end|socket|no-reader|full]

--fd no-reader hands over a pipe whose read end this caller closes at once; --fd full a
pipe it filled before the call and never reads (a blocking write end, as handed over).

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


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--cancel-after-id", action="store_true")
    parser.add_argument("--fd", default="pipe", choices=["pipe", "regular", "read-end", "socket", "no-reader", "full"])
    args = parser.parse_args()

    loop = GLib.MainLoop()
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"], mainloop=DBusGMainLoop())
    service = dbus.Interface(bus.get_object(NAME, PATH), IFACE)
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
        ident = service.Verify(dbus.types.UnixFd(handed), dbus.UInt32(args.tries), timeout=30)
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
