#!/usr/bin/python3
"""Runs a program with its own system journal: in a private mount namespace
(start this under `unshare -m --propagation private`, as root), an empty tmpfs
over /run with a datagram socket bound at /run/systemd/journal/socket, where
libsystemd sends its entries. Writes the entries it received as a JSON list of
objects to OUT and ends as the program ended. Nothing reaches this machine's
own journal.

    journal_receiver.py [--no-socket] OUT PROGRAM [ARG ...]
"""

import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys

SOCKET = "/run/systemd/journal/socket"


def parse(datagram):
    """The fields of one entry of the native protocol: KEY=VALUE lines, or KEY,
    a line end, a 64-bit little-endian size, the value and a line end."""
    fields = {}
    at = 0
    while at < len(datagram):
        end = datagram.index(b"\n", at)
        line = datagram[at:end]
        if b"=" in line:
            key, value = line.split(b"=", 1)
            at = end + 1
        else:
            key = line
            (size,) = struct.unpack("<Q", datagram[end + 1:end + 9])
            value = datagram[end + 9:end + 9 + size]
            at = end + 9 + size + 1
        fields[key.decode()] = value.decode(errors="replace")
    return fields


def main():
    args = sys.argv[1:]
    with_socket = True
    if args and args[0] == "--no-socket":
        with_socket = False
        args = args[1:]
    out, program = args[0], args[1:]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "vorex-test-run", "/run"], check=True)
    receiver = None
    if with_socket:
        os.makedirs(os.path.dirname(SOCKET))
        receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        receiver.bind(SOCKET)
    entries = []
    child = subprocess.Popen(program)
    while True:
        if receiver is not None:
            ready, _, _ = select.select([receiver], [], [], 0.05)
            if ready:
                entries.append(parse(receiver.recv(1 << 20)))
                continue
        if child.poll() is not None:
            break
        if receiver is None:
            child.wait()
            break
    while receiver is not None:
        ready, _, _ = select.select([receiver], [], [], 0)
        if not ready:
            break
        entries.append(parse(receiver.recv(1 << 20)))
    with open(out, "w") as stream:
        json.dump(entries, stream)
    if child.returncode < 0:
        signal.signal(-child.returncode, signal.SIG_DFL)
        os.kill(os.getpid(), -child.returncode)
    return child.returncode


if __name__ == "__main__":
    sys.exit(main())
