"""A caller of the unlock service, run as a process of its own (so a test can run it as
another uid with setpriv, or make it leave the bus). Prints one JSON object a line:

    {"id": N}                         the call was accepted
    {"status": result, "done": bool}  a VerifyStatus addressed to this caller
    {"ended": error, "message": text} VerifyEnded ("" on a match)
    {"refused": error, "message": t}  the call itself was refused
    {"received": hex, "eof": bool}    what came through the channel ("" when nothing), and
                                      whether the end of the stream followed it

    unlock_client.py [--method verify|create|open] [--key HEX] [--point HEX] [--tries N]
                     [--cancel-after-id] [--channel seqpacket|pipe|regular|stream|unconnected|closed|full]

verify passes no channel. --channel closed hands over a socket whose other end this caller
closes at once; full one whose other end's queue is full of messages it never reads.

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
    parser.add_argument("--method", default="verify", choices=["verify", "create", "open"])
    parser.add_argument("--key", default="")
    parser.add_argument("--point", default="")
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--cancel-after-id", action="store_true")
    parser.add_argument("--channel", default="seqpacket",
                        choices=["seqpacket", "pipe", "regular", "stream", "unconnected", "closed", "full"])
    args = parser.parse_args()

    loop = GLib.MainLoop()
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"], mainloop=DBusGMainLoop())
    service = dbus.Interface(bus.get_object(NAME, PATH), IFACE)
    mine = None      # the socket this caller reads from
    handed = None    # the descriptor passed
    keep = []
    if args.channel in ("seqpacket", "closed", "full"):
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        handed = theirs.fileno()
        keep.append(theirs)
        if args.channel == "full":
            # Our end's queue filled from the end handed over: the service's send must not wait.
            theirs.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                while True:
                    theirs.send(b"x" * 1024)
            theirs.setblocking(True)
    elif args.channel == "pipe":
        read_end, write_end = os.pipe()
        handed = write_end
        keep += [read_end, write_end]
    elif args.channel == "regular":
        f = tempfile.TemporaryFile()
        keep.append(f)
        handed = f.fileno()
    elif args.channel == "stream":
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        keep.append(theirs)
        handed = theirs.fileno()
    elif args.channel == "unconnected":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        keep.append(s)
        handed = s.fileno()
    state = {"id": None}

    def status(ident, result, done):
        if ident == state["id"]:
            say(status=str(result), done=bool(done))

    def ended(ident, error, message):
        if ident != state["id"]:
            return
        say(ended=str(error), message=str(message))
        data, eof = b"", False
        if mine is not None and args.channel not in ("closed", "full"):
            mine.setblocking(False)
            with contextlib.suppress(BlockingIOError, OSError):
                data = mine.recv(8192)
                eof = mine.recv(1) == b""
        say(received=data.hex(), eof=eof)
        loop.quit()

    bus.add_signal_receiver(status, "VerifyStatus", IFACE, None, PATH)
    bus.add_signal_receiver(ended, "VerifyEnded", IFACE, None, PATH)
    tries = dbus.UInt32(args.tries)
    try:
        if args.method == "verify":
            ident = service.Verify(tries, timeout=30)
        elif args.method == "create":
            ident = service.CreateKey(dbus.types.UnixFd(handed), tries, timeout=30)
        else:
            ident = service.Open(dbus.ByteArray(bytes.fromhex(args.key)), dbus.ByteArray(bytes.fromhex(args.point)),
                                 dbus.types.UnixFd(handed), tries, timeout=30)
    except dbus.exceptions.DBusException as e:
        say(refused=e.get_dbus_name(), message=e.get_dbus_message())
        return 0
    # Only this caller's own end stays open here.
    for k in keep:
        k.close() if hasattr(k, "close") else os.close(k)
    if args.channel == "closed":
        mine.close()
    state["id"] = int(ident)
    say(id=int(ident))
    if args.cancel_after_id:
        service.Cancel(dbus.UInt64(ident))
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
