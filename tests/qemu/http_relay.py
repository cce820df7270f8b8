# SPDX-License-Identifier: BSD-2-Clause
"""One guest connection to the scenarios' HTTP server: QEMU's user network starts this
program for every TCP connection the guest opens to the forwarded address (guestfwd
with cmd:), with the connection on its standard input and output. It connects to the
server on 127.0.0.1 and copies bytes both ways until either side closes, so that every
connection of the guest is its own connection at the server, and a server that closes
one closes only that one. It ends by itself after its time limit.

usage: http_relay.py PORT [LIFETIME]
"""

import os
import select
import socket
import sys
import time


def main(argv):
    port = int(argv[0])
    lifetime = float(argv[1]) if len(argv) > 1 else 300.0
    deadline = time.monotonic() + lifetime
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setblocking(False)
    guest_in, guest_out = sys.stdin.fileno(), sys.stdout.fileno()
    open_in = True
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([guest_in, sock] if open_in else [sock], [], [], 0.5)
            if guest_in in ready:
                data = os.read(guest_in, 65536)
                if not data:
                    # The guest closed its side: tell the server, go on reading its answer.
                    open_in = False
                    sock.shutdown(socket.SHUT_WR)
                else:
                    sock.setblocking(True)
                    sock.sendall(data)
                    sock.setblocking(False)
            if sock in ready:
                try:
                    data = sock.recv(65536)
                except BlockingIOError:
                    continue
                if not data:
                    return 0
                view = memoryview(data)
                while view:
                    view = view[os.write(guest_out, view):]
    except (ConnectionError, OSError):
        return 0
    finally:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
