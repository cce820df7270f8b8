# SPDX-License-Identifier: BSD-2-Clause
"""A small HTTP/1.1 server for the network-boot scenarios: keep-alive connections (the
firmware sends HEAD, then GET, on one connection), files served from memory, and
scripted misbehaviour per path. It listens on 127.0.0.1 only, on a free port the
system picks, answers a bounded number of requests and stops by itself after its time
limit, whatever the client does.
"""

import socket
import threading
import time

OK, NOT_FOUND, SHORT_LENGTH, NO_LENGTH, CUT, STALL, TRICKLE, PACED = (
    "ok", "404", "short-length", "no-length", "cut", "stall", "trickle", "paced")
# SLOW: the body at SLOW_RATE, just above a client's minimum rate. EMPTY_404 and
# REDIRECT: answers with "Content-Length: 0" on a connection kept open. CONTINUE: an
# interim "100 Continue" before the 200 answer.
SLOW, EMPTY_404, REDIRECT, CONTINUE = "slow", "empty-404", "redirect", "continue"

TRICKLE_EVERY = 5.0          # seconds between two bytes of a trickling body
PACED_RATE = 1024 * 1024     # bytes a second of a paced body: an honest slow link
SLOW_RATE = 40 * 1024        # bytes a second of a slow body
CONTINUE_PAUSE = 0.5         # seconds between an interim answer and the final one

MAX_HEADER_BYTES = 16 * 1024
SEND_PIECE = 64 * 1024


class Server:
    """Serves {path: (bytes, behaviour)}. Every request is recorded as (method, path,
    headers) in `requests`. Stops after `max_requests` requests or `lifetime` seconds."""

    def __init__(self, files, max_requests=32, lifetime=150, close_after=None):
        """close_after: None keeps every connection open; "error" answers every error
        with "Connection: close" and closes, as Python's own http.server does; "every"
        does so after every answer."""
        self.files = dict(files)
        self.close_after = close_after
        self.max_requests = max_requests
        self.lifetime = lifetime
        self.requests = []
        self.connection_of = []  # for each request, the number of its connection
        self._connections = 0
        self.served = {}  # path -> seconds the GET of the body took
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(4)
        self._sock.settimeout(0.5)
        self.port = self._sock.getsockname()[1]
        self._started = None
        self._threads = []

    def __enter__(self):
        self._started = time.monotonic()
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(5)
        self._sock.close()

    def _expired(self):
        return self._stop.is_set() or time.monotonic() - self._started > self.lifetime

    def _accept(self):
        while not self._expired():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _read_request(self, conn, pending):
        while b"\r\n\r\n" not in pending:
            if len(pending) > MAX_HEADER_BYTES or self._expired():
                return None, b""
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                return None, b""
            pending += chunk
        head, _, rest = pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            return None, b""
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return (parts[0], parts[1], headers), rest

    def _serve(self, conn):
        conn.settimeout(0.5)
        pending = b""
        with self._lock:
            self._connections += 1
            number = self._connections
        try:
            while not self._expired():
                request, pending = self._read_request(conn, pending)
                if request is None:
                    return
                with self._lock:
                    if len(self.requests) >= self.max_requests:
                        return
                    self.requests.append(request)
                    self.connection_of.append(number)
                if not self._answer(conn, *request):
                    return
        finally:
            conn.close()

    def _send(self, conn, data):
        view = memoryview(data)
        while view and not self._expired():
            try:
                sent = conn.send(view[:SEND_PIECE])
            except socket.timeout:
                continue
            except OSError:
                return False  # the client closed the connection
            view = view[sent:]
        return not view

    def _paced(self, conn, body, rate, piece):
        """Sends `body` in pieces of `piece` bytes at `rate` bytes a second."""
        started = time.monotonic()
        for at in range(0, len(body), piece):
            due = started + at / rate
            while time.monotonic() < due and not self._expired():
                # The clock moves on between the test and the sleep: never negative.
                time.sleep(max(0.0, min(0.05, due - time.monotonic())))
            if not self._send(conn, body[at:at + piece]):
                return False
        return True

    def _answer(self, conn, method, path, headers):
        """Answers one request; False when the connection is to be closed."""
        # The firmware joins directory and name with a doubled slash.
        key = "/" + "/".join(p for p in path.split("/") if p)
        entry = self.files.get(key)
        body, how = entry if entry else (b"not found\n", NOT_FOUND)
        if how in (EMPTY_404, REDIRECT):
            status = b"404 Not Found" if how == EMPTY_404 else b"302 Found\r\nLocation: /boot/elsewhere.efi"
            return self._send(conn, b"HTTP/1.1 %s\r\nContent-Length: 0\r\n\r\n" % status)
        if how == CONTINUE and method == "GET":
            # The interim answer on its own, the final one a moment later, as a
            # server sends them that tells the client it is working on the answer.
            if not self._send(conn, b"HTTP/1.1 100 Continue\r\n\r\n"):
                return False
            time.sleep(CONTINUE_PAUSE)
        if how == NOT_FOUND or entry is None:
            close = self.close_after in ("error", "every")
            sent = self._send(conn, b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n"
                              b"Content-Type: text/plain\r\n%s\r\n%s" % (
                                  len(body), b"Connection: close\r\n" if close else b"",
                                  body if method != "HEAD" else b""))
            return sent and not close
        head = [b"HTTP/1.1 200 OK", b"Content-Type: application/efi"]
        close_after_this = self.close_after == "every"
        if close_after_this:
            head.append(b"Connection: close")
        length = len(body)
        if method == "GET" and how == SHORT_LENGTH:
            length = len(body) - 4096
        if how != NO_LENGTH or method == "HEAD":
            head.append(b"Content-Length: %d" % length)
        if method == "GET" and how == NO_LENGTH:
            head.append(b"Connection: close")
        head.append(b"")
        head.append(b"")
        if not self._send(conn, b"\r\n".join(head)):
            return False
        if method == "HEAD":
            return not close_after_this
        started = time.monotonic()
        if how in (CUT, STALL):
            if not self._send(conn, body[:len(body) // 2]):
                return False
            if how == STALL:
                # Holds the connection open without sending more, until the scenario
                # ends the server.
                while not self._expired():
                    time.sleep(0.2)
            return False
        if how == TRICKLE:
            # The first piece at once, then one byte now and then: every byte comes
            # well within a client's wait for the next, yet the body never ends.
            if not self._send(conn, body[:4096]):
                return False
            for i in range(4096, len(body)):
                deadline = time.monotonic() + TRICKLE_EVERY
                while time.monotonic() < deadline:
                    if self._expired():
                        return False
                    time.sleep(0.2)
                if not self._send(conn, body[i:i + 1]):
                    return False
            return False
        if how == PACED:
            ok = self._paced(conn, body, PACED_RATE, SEND_PIECE)
        elif how == SLOW:
            ok = self._paced(conn, body, SLOW_RATE, 4096)
        else:
            ok = self._send(conn, body)
        self.served[key] = time.monotonic() - started
        # After a body without a length, or past its length, only a close ends it.
        return ok and how in (OK, PACED, SLOW, CONTINUE) and not close_after_this


def main(argv):
    """Serves the files below a directory (at /their/relative/path) on 127.0.0.1, for
    trying an HTTP boot by hand: python3 http_server.py DIR [PORT]."""
    import os
    import sys
    if len(argv) not in (1, 2):
        print("usage: http_server.py DIR [PORT]", file=sys.stderr)
        return 64
    root = argv[0]
    files = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                files["/" + os.path.relpath(path, root).replace(os.sep, "/")] = (f.read(), OK)
    server = Server(files, max_requests=64, lifetime=600)
    if len(argv) == 2:
        # A fixed port, for a QEMU command line written beforehand.
        server._sock.close()
        server._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server._sock.bind(("127.0.0.1", int(argv[1])))
        server._sock.listen(4)
        server._sock.settimeout(0.5)
        server.port = int(argv[1])
    with server:
        print(f"serving {len(files)} files of {root} on 127.0.0.1:{server.port} for "
              f"{server.lifetime} s (Ctrl-C ends it)", flush=True)
        try:
            while not server._expired():
                time.sleep(0.5)
        except KeyboardInterrupt:
            pass
        for method, path, _ in server.requests:
            print(method, path)
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv[1:]))
