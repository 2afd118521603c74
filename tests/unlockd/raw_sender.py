"""Sends the unlock service what no D-Bus library would build: one method call and one
unicast signal whose bodies are millions of empty byte arrays (`aay`, 4 bytes each on the
wire), then a Ping, and waits for its answer: by then the service has dispatched both.
Written on the socket by hand, so that nothing in this process parses the body either.

usage: raw_sender.py ADDRESS SERVICE_UNIQUE_NAME MEBIBYTES
prints "sent BYTES" once the Ping is answered."""

import os
import socket
import struct
import sys

NAME, PATH, IFACE = "org.tarsel.WalletUnlock1", "/org/tarsel/WalletUnlock1", "org.tarsel.WalletUnlock1"
METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
NO_REPLY_EXPECTED = 1


def pad(data: bytes, n: int) -> bytes:
    return data + b"\0" * ((-len(data)) % n)


def string(s: str) -> bytes:
    e = s.encode()
    return struct.pack("<I", len(e)) + e + b"\0"


def signature(s: str) -> bytes:
    e = s.encode()
    return bytes([len(e)]) + e + b"\0"


def message(kind: int, serial: int, body: bytes = b"", sig: str = "", flags: int = 0, **header) -> bytes:
    fields = b""
    for code, key, type_ in ((1, "path", "o"), (2, "interface", "s"), (3, "member", "s"), (6, "destination", "s")):
        if key in header:
            fields = pad(fields, 8) + bytes([code]) + signature(type_) + string(header[key])
    if sig:
        fields = pad(fields, 8) + bytes([8]) + signature("g") + signature(sig)
    head = struct.pack("<cBBBIII", b"l", kind, flags, 1, len(body), serial, len(fields)) + fields
    return pad(head, 8) + body


class Connection:
    def __init__(self, address: str):
        path = address.split("unix:path=")[1].split(",")[0]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        self.line()
        self.sock.sendall(b"BEGIN\r\n")
        self.serial = 0
        self.send(METHOD_CALL, path="/org/freedesktop/DBus", interface="org.freedesktop.DBus", member="Hello",
                  destination="org.freedesktop.DBus")

    def line(self) -> bytes:
        data = b""
        while not data.endswith(b"\r\n"):
            c = self.sock.recv(1)
            if not c:
                raise OSError("the bus closed the connection")
            data += c
        return data

    def send(self, kind: int, body: bytes = b"", sig: str = "", flags: int = 0, **header) -> int:
        self.serial += 1
        self.sock.sendall(message(kind, self.serial, body, sig, flags, **header))
        return self.serial

    def exactly(self, n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise OSError("the bus closed the connection")
            data += chunk
        return data

    def wait_reply(self, serial: int) -> int:
        """Reads messages until the answer to `serial`; its type."""
        while True:
            head = self.exactly(16)
            kind, body_length, fields_length = head[1], *struct.unpack("<I", head[4:8]), \
                struct.unpack("<I", head[12:16])[0]
            fields = self.exactly(fields_length + (-(16 + fields_length)) % 8)[:fields_length]
            self.exactly(body_length)
            at = 0
            while at < len(fields):
                at += (-at) % 8
                code, sig_length = fields[at], fields[at + 1]
                type_ = fields[at + 2:at + 2 + sig_length]
                at += 3 + sig_length
                if type_ in (b"s", b"o"):
                    at += (-at) % 4
                    at += 4 + struct.unpack("<I", fields[at:at + 4])[0] + 1
                elif type_ == b"g":
                    at += 1 + fields[at] + 1
                else:
                    at += (-at) % 4
                    if code == 5 and kind in (METHOD_RETURN, ERROR) and \
                            struct.unpack("<I", fields[at:at + 4])[0] == serial:
                        return kind
                    at += 4


def main() -> None:
    address, service, mib = sys.argv[1], sys.argv[2], float(sys.argv[3])
    count = int(mib * 1024 * 1024) // 4
    body = struct.pack("<I", 4 * count) + bytes(4 * count)
    conn = Connection(address)
    conn.send(METHOD_CALL, body, "aay", NO_REPLY_EXPECTED, path=PATH, interface=IFACE, member="Verify",
              destination=NAME)
    conn.send(SIGNAL, body, "aay", path="/x", interface="com.example.Any", member="Anything", destination=service)
    ping = conn.send(METHOD_CALL, path=PATH, interface="org.freedesktop.DBus.Peer", member="Ping", destination=NAME)
    conn.wait_reply(ping)
    print(f"sent {2 * len(body)}", flush=True)


if __name__ == "__main__":
    main()
