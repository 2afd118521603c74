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
    unlock_client.py --loop SECONDS [--tries N]
    unlock_client.py --flood SECONDS [--method verify|create|open] [--flood-fds N]

verify passes no channel. --channel closed hands over a socket whose other end this caller
closes at once; full one whose other end's queue is full of messages it never reads.

--loop: verification after verification for SECONDS, each started as soon as the last one
ended or was refused, with no finger ever; prints {"refused": ...} and {"ended": ...} as
they come, then {"looped": started}.

--flood: well-formed calls of --method sent for SECONDS as fast as the bus takes them, none
waited for, each carrying N descriptors (0: none at all; a channel's handle names the
first; Verify takes none); prints {"flooded": sent}.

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


def method_call(method: str, fd: int | None, tries: int, key: bytes = b"", point: bytes = b"") -> tuple[str, str, list]:
    """A method's name, signature and arguments: the one place that knows them."""
    if method == "verify":
        return "Verify", "u", [dbus.UInt32(tries)]
    if method == "create":
        return "CreateKey", "hu", [dbus.types.UnixFd(fd), dbus.UInt32(tries)]
    return "Open", "ayayhu", [dbus.ByteArray(key), dbus.ByteArray(point), dbus.types.UnixFd(fd), dbus.UInt32(tries)]


def flood(address: str, seconds: float, method: str, fds: int) -> int:
    """Sends well-formed calls of `method` without waiting for any answer, each carrying
    `fds` descriptors (a channel's handle names the first; Verify takes none); returns how
    many were sent. GDBus, not dbus-python: that one cannot send more descriptors than the
    arguments name."""
    import resource
    import time
    from gi.repository import Gio
    # Messages waiting in this process's own queue hold their duplicates of the descriptor.
    _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    name, signature, args = method_call(method, theirs.fileno(), 10, bytes(65), bytes(64))
    types = list(dbus.Signature(signature))
    values = tuple(0 if t == "h" else bytes(a) if t == "ay" else int(a) for t, a in zip(types, args))
    body = GLib.Variant("(" + signature + ")", values)
    sent = 0
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            message = Gio.DBusMessage.new_method_call(NAME, PATH, IFACE, name)
            message.set_body(body)
            if fds:
                descriptors = Gio.UnixFDList.new()
                for _ in range(fds):
                    descriptors.append(theirs.fileno())
                message.set_unix_fd_list(descriptors)
            conn.send_message(message, Gio.DBusSendMessageFlags.NONE)
            sent += 1
            if sent % 32 == 0:
                # Only written, never waited for: the bus takes them as fast as it can.
                conn.flush_sync(None)
        conn.flush_sync(None)
    except GLib.Error as e:
        # The kernel bounds the descriptors a user has in flight (ETOOMANYREFS): when the bus
        # reads slower than this writes, the write fails and GDBus closes the connection.
        # That ends the flood; the caller judges whether it was big enough.
        if not e.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CLOSED):
            raise
    mine.close()
    theirs.close()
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
        try:
            state["id"] = int(service.Verify(dbus.UInt32(tries), timeout=30))
            state["started"] += 1
        except dbus.exceptions.DBusException as e:
            say(refused=e.get_dbus_name())
            # Refused (busy, cooling down): ask again at once, as a flood would.
            GLib.timeout_add(50, start)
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
    parser.add_argument("--method", default="verify", choices=["verify", "create", "open"])
    parser.add_argument("--key", default="")
    parser.add_argument("--point", default="")
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--cancel-after-id", action="store_true")
    parser.add_argument("--channel", default="seqpacket",
                        choices=["seqpacket", "pipe", "regular", "stream", "unconnected", "closed", "full", "foreign"])
    # With --channel foreign: the abstract name of a SEQPACKET listener of another user.
    parser.add_argument("--listener", default="")
    parser.add_argument("--loop", type=float, default=0)
    parser.add_argument("--flood", type=float, default=0)
    parser.add_argument("--flood-fds", type=int, default=16)
    args = parser.parse_args()

    loop = GLib.MainLoop()
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"], mainloop=DBusGMainLoop())
    if args.flood:
        say(flooded=flood(os.environ["DBUS_SYSTEM_BUS_ADDRESS"], args.flood, args.method, args.flood_fds))
        return 0
    service = dbus.Interface(bus.get_object(NAME, PATH), IFACE)
    if args.loop:
        return verify_loop(bus, service, args.loop, args.tries)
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
    elif args.channel == "foreign":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.connect("\0" + args.listener)
        keep.append(s)
        handed = s.fileno()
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
        name, signature, values = method_call(args.method, handed, args.tries, bytes.fromhex(args.key),
                                              bytes.fromhex(args.point))
        ident = getattr(service, name)(*values, signature=signature, timeout=30)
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
