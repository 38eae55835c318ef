#!/usr/bin/env python3
"""A plain-HTTP server that shows clients their own request bytes and misbehaves on demand.

Prints its port on the first line of standard output, then serves until killed:
  /echo             200, the body is the raw request (head and body) exactly as received
  /status/N         status N, body "status N"
  /redirect         302 to /echo (a client must report it, not follow it)
  /length/N         200 with a body of N bytes and a Content-Length
  /chunked/N        200 with a body of N bytes in chunks, without a length
  /announce/N       200 announcing Content-Length N, then nothing, then the connection closes
  /stall            reads the request and never answers
  /drip             200, then one body byte every 0.2 s for a minute
  /kept             200 on a kept connection (keep-alive); the body is the connection's number,
                    counted from 1 in the order connections came; a HEAD of any path is answered
                    405 on a kept connection
  /kept-once        as /kept, then the connection is closed as the next request comes in on it
                    (a server that dropped it while idle, just as the client sent)
"""
import itertools
import threading
import socket
import socketserver
import sys
import time

CHUNK = b"k" * (1 << 20)


def read_request(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(65536)
        if not part:
            return None
        data += part
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        part = sock.recv(65536)
        if not part:
            break
        body += part
    return head + b"\r\n\r\n" + body


def send_body_of(sock, n, chunked):
    while n > 0:
        piece = CHUNK[: min(n, len(CHUNK))]
        sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
        n -= len(piece)
    if chunked:
        sock.sendall(b"0\r\n\r\n")


CONNECTIONS = itertools.count(1)
COUNT_LOCK = threading.Lock()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        with COUNT_LOCK:
            number = next(CONNECTIONS)
        while True:
            request = read_request(sock)
            if request is None:
                return
            method, path = request.split(b" ", 2)[:2]
            path = path.decode()
            try:
                if method == b"HEAD":
                    sock.sendall(b"HTTP/1.1 405 X\r\nContent-Length: 0\r\n\r\n")
                    continue
                if path in ("/kept", "/kept-once"):
                    body = b"%d" % number
                    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                    if path == "/kept-once":
                        read_request(sock)
                        return
                    continue
                self.answer(sock, path, request)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return

    def answer(self, sock, path, request):
        def reply(status, body, extra=b""):
            sock.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n" % (status, len(body), extra) + body)

        if path == "/echo":
            reply(200, request)
        elif path.startswith("/status/"):
            code = int(path.rsplit("/", 1)[1])
            reply(code, b"status %d" % code)
        elif path == "/redirect":
            reply(302, b"moved", b"Location: /echo\r\n")
        elif path.startswith("/length/"):
            n = int(path.rsplit("/", 1)[1])
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % n)
            send_body_of(sock, n, chunked=False)
        elif path.startswith("/chunked/"):
            sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            send_body_of(sock, int(path.rsplit("/", 1)[1]), chunked=True)
        elif path.startswith("/announce/"):
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %s\r\nConnection: close\r\n\r\n" % path.rsplit("/", 1)[1].encode())
        elif path == "/stall":
            time.sleep(60)
        elif path == "/drip":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 300\r\nConnection: close\r\n\r\n")
            for _ in range(300):
                sock.sendall(b"d")
                time.sleep(0.2)
        else:
            reply(404, b"no such path")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    with Server(("127.0.0.1", 0), Handler) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
